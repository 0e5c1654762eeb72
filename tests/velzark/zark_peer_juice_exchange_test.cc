/*
 * Tests of the candidate exchange loop: its counters and bounds for scripted
 * fetch results (pauses injected, so no test waits), the stop test, and that
 * the exchange object runs the loop and its finish step on a thread of its
 * own.
 * Threads: the test's thread; the exchange thread in the last tests.
 */
#include "zark_peer_juice_exchange.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vel {
namespace {

// Fetch results in order; once they run out, the last one repeats.
struct scripted_exchange {
  std::vector<int> results;
  int stop_after_fetches = -1;  // stopping() turns true after this many fetches
  int fetches = 0;
  std::vector<int> pauses;  // ms, in order

  zark_exchange_hooks hooks() {
    zark_exchange_hooks h;
    h.stopping = [this] { return stop_after_fetches >= 0 && fetches >= stop_after_fetches; };
    h.fetch = [this] {
      int r = results[std::min<size_t>(fetches, results.size() - 1)];
      fetches++;
      return r;
    };
    h.pause = [this](std::chrono::milliseconds pause) { pauses.push_back(int(pause.count())); };
    return h;
  }
};

struct exchange_case {
  const char *name;
  std::vector<int> results;
  int stop_after_fetches;
  // expected
  int fetches, tries, zero, done;
  bool stopped;
  std::vector<int> pauses;  // ms; empty: not checked
};

TEST(ZarkExchangePoll, CountersAndBounds) {
  const std::vector<exchange_case> cases = {
      // Two candidates and "done" in one reply: -2 from the first fetch.
      {"done at once", {-2}, -1, 1, 0, 0, 1, false, {}},
      {"done after candidates", {2, 1, -2}, -1, 3, 2, 0, 1, false, {100, 100}},
      // Empty replies back off to two seconds and end the exchange once
      // six seconds brought nothing.
      {"empty replies", {0}, -1, 7, 6, 7, 0, false, {200, 400, 800, 1600, 2000, 2000}},
      {"failed fetches count as empty", {-1}, -1, 7, 6, 7, 0, false, {}},
      {"failures and empty replies mixed", {0, -1, 0, -1}, -1, 7, 6, 7, 0, false, {}},
      {"a candidate resets the back-off and the quiet time",
       {0, 0, 1, 0},
       -1,
       10,
       9,
       7,
       0,
       false,
       {200, 400, 100, 200, 400, 800, 1600, 2000, 2000}},
      {"done after three empty replies", {0, 0, 0, -2}, -1, 4, 3, 3, 1, false, {200, 400, 800}},
      // A steady trickle polls 41 times, 100 ms apart.
      {"never ending", {1}, -1, 41, 41, 0, 0, false, std::vector<int>(41, 100)},
      {"stopped before the first poll", {1}, 0, 0, 0, 0, 0, true, {}},
      {"stopped after two polls", {0, 1}, 2, 2, 2, 0, 0, true, {200, 100}},
  };
  for (const exchange_case &c : cases) {
    scripted_exchange s{c.results, c.stop_after_fetches};
    zark_exchange_counters got = zark_exchange_poll(s.hooks());
    EXPECT_EQ(s.fetches, c.fetches) << c.name;
    EXPECT_EQ(got.tries, c.tries) << c.name;
    EXPECT_EQ(int(s.pauses.size()), got.tries) << c.name;  // one pause per try
    if (!c.pauses.empty()) {
      EXPECT_EQ(s.pauses, c.pauses) << c.name;
    }
    EXPECT_EQ(got.zero, c.zero) << c.name;
    EXPECT_EQ(got.done, c.done) << c.name;
    EXPECT_EQ(got.stopped, c.stopped) << c.name;
  }
}

TEST(ZarkExchangePoll, PauseDoublesFromTheFirstUpToTheLongest) {
  const struct {
    int zero;
    int ms;
  } cases[] = {{0, 100}, {1, 200}, {3, 800}, {4, 1600}, {5, 2000}, {31, 2000}, {1000, 2000}};
  for (const auto &c : cases) EXPECT_EQ(zark_exchange_pause(c.zero).count(), c.ms) << c.zero;
}

TEST(ZarkCandidateExchange, RunsLoopAndFinishOnItsOwnThread) {
  scripted_exchange s{{3, -2}};
  std::thread::id test_thread = std::this_thread::get_id();
  std::thread::id fetch_thread;
  std::thread::id finish_thread;
  zark_exchange_counters seen;
  int finishes = 0;
  zark_exchange_hooks hooks = s.hooks();
  auto fetch = hooks.fetch;
  hooks.fetch = [&] {
    fetch_thread = std::this_thread::get_id();
    return fetch();
  };
  {
    zark_candidate_exchange exchange(std::move(hooks), [&](const zark_exchange_counters &c) {
      finish_thread = std::this_thread::get_id();
      seen = c;
      finishes++;
    });
    exchange.join();
    exchange.join();  // a second join is harmless
  }
  EXPECT_EQ(finishes, 1);
  EXPECT_NE(fetch_thread, test_thread);
  EXPECT_EQ(finish_thread, fetch_thread);
  EXPECT_EQ(seen.done, 1);
  EXPECT_EQ(seen.tries, 1);
}

TEST(ZarkCandidateExchange, DestructorJoins) {
  std::atomic<bool> finished{false};
  {
    scripted_exchange s{{0}};
    zark_exchange_hooks hooks = s.hooks();
    hooks.pause = [](std::chrono::milliseconds) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    zark_candidate_exchange exchange(std::move(hooks),
                                     [&](const zark_exchange_counters &) { finished = true; });
  }
  EXPECT_TRUE(finished.load());
}

}  // namespace
}  // namespace vel
