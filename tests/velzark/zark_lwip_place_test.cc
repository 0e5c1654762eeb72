/*
 * Tests of where stack work runs: on the thread that has it in hand, or
 * posted to the stack thread, at each kind's limit and for a bulk transfer;
 * and of when a receive run's packets go in while it is being read.
 * Threads: the test thread alone.
 */
#include "zark_lwip_place.h"

#include <gtest/gtest.h>

#include <vector>

namespace vel {
namespace {

TEST(ZarkLwipPlace, LittleWorkRunsHereMuchAndBulkArePosted) {
  struct {
    const char *name;
    zark_lwip_work kind;
    size_t count;
    bool bulk;
    bool here;
  } cases[] = {
      {"an empty input run", zark_lwip_work::input_run, 0, false, true},
      {"a lone request", zark_lwip_work::input_run, 1, false, true},
      {"a client's burst of a full window", zark_lwip_work::input_run, 35, false, true},
      {"input at the limit", zark_lwip_work::input_run, 64, false, true},
      {"input past the limit", zark_lwip_work::input_run, 65, false, false},
      {"a long input run", zark_lwip_work::input_run, 256, false, false},
      {"TCP writes at the limit", zark_lwip_work::tcp_writes, 4, false, true},
      {"TCP writes past the limit", zark_lwip_work::tcp_writes, 5, false, false},
      {"one write of a bulk transfer", zark_lwip_work::tcp_writes, 1, true, false},
      {"UDP replies at the limit", zark_lwip_work::udp_replies, 16, false, true},
      {"UDP replies past the limit", zark_lwip_work::udp_replies, 17, false, false},
      {"no UDP reply", zark_lwip_work::udp_replies, 0, false, true},
  };
  for (const auto &c : cases)
    EXPECT_EQ(zark_lwip_runs_here(c.kind, c.count, c.bulk), c.here) << c.name;
}

// Successive receive runs through one feed, as the ICE thread sees them:
// the queue is marked from the first packet held until a feed empties it
// (a feed now runs here and empties it; the batch-end call at the run's
// end does too), unless the stack thread drains it, which it does not
// finish within a run. A burst's batches go in as they are complete, up
// to the burst's limit; whatever is held after the last feed has the
// run's end due; a new run starts afresh.
TEST(ZarkLwipPlace, ARunGoesInAtItsFirstPacketAndBatchByBatchWhileABurst) {
  struct {
    const char *name;
    size_t packets;
    bool stack_thread_drains;
    std::vector<size_t> fed_now;  // 1-based packets at which the queue goes in
  } runs[] = {
      {"a lone request", 1, false, {1}},
      {"a window's burst", 35, false, {1, 17, 33}},
      {"a burst at the limit", 64, false, {1, 17, 33, 49}},
      {"a long run: its rest goes in at its end", 200, false, {1, 17, 33, 49}},
      {"a queue the stack thread drains", 40, true, {}},
      {"a lone request after it", 1, false, {1}},
  };
  zark_lwip_run_feed feed;
  uint64_t round = 7;
  for (const auto &run : runs) {
    SCOPED_TRACE(run.name);
    round++;
    bool marked = run.stack_thread_drains;
    bool end_due = false;
    std::vector<size_t> fed_now;
    for (size_t i = 1; i <= run.packets; i++) {
      const bool must_end = !marked;
      marked = true;
      switch (feed.held(must_end, round)) {
        case zark_lwip_run_feed::step::now:
          fed_now.push_back(i);
          marked = run.stack_thread_drains;
          end_due = false;
          break;
        case zark_lwip_run_feed::step::at_run_end:
          end_due = true;
          break;
        case zark_lwip_run_feed::step::none:
          break;
      }
      EXPECT_TRUE(!marked || run.stack_thread_drains || end_due)
          << "packet " << i << " is held with no feed due";
    }
    EXPECT_EQ(fed_now, run.fed_now);
  }
}

}  // namespace
}  // namespace vel
