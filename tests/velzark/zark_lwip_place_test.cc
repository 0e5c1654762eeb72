/*
 * Tests of where stack work runs: on the thread that has it in hand, or
 * posted to the stack thread, at each kind's limit and for a bulk transfer.
 * Threads: the test thread alone.
 */
#include "zark_lwip_place.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vel
