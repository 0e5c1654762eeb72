/*
 * Tests of the probe and give-up rule: a timeline of looks, each with the
 * time the exit node was last heard, and the verdict expected.
 */
#include "zark_liveness.h"

#include <gtest/gtest.h>

namespace vel {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;
using verdict = zark_liveness::verdict;

// Drives zark_liveness with made-up times, so minutes of silence are tested without waiting. A row
// is one look, and its verdict depends on the rows before it as well as on its own silence: at
// 1500 ms with nothing heard since 0 the answer is fine, because the probe at 1000 is only 500 ms
// old.
struct look_case {
  int at_ms;     // since the connection stood
  int heard_ms;  // last datagram, since the connection stood
  verdict want;
};

struct timeline {
  const char *name;
  std::vector<look_case> looks;
};

// In both timelines that end dead, the verdict comes 2900 ms after the first unanswered probe:
// 1000 to 3900, and 120900 to 123800 after the sleep.
TEST(ZarkLiveness, timelines) {
  const timeline cases[] = {
      {"a busy tunnel is never probed",
       {{200, 150, verdict::fine}, {900, 850, verdict::fine}, {5000, 4990, verdict::fine}}},
      {"quiet for a second: one probe a second, then dead",
       {{500, 0, verdict::fine},
        {1000, 0, verdict::probe},
        {1500, 0, verdict::fine},
        {2000, 0, verdict::probe},
        {3000, 0, verdict::probe},
        {3899, 0, verdict::fine},
        {3900, 0, verdict::dead}}},
      {"an answer ends the probing",
       {{1000, 0, verdict::probe}, {1100, 1050, verdict::fine}, {2100, 1050, verdict::probe}}},
      {"after a sleep the exit node is probed at once and has ~3 s",
       {{900, 800, verdict::fine},
        {120900, 800, verdict::probe},
        {121500, 800, verdict::fine},
        {121900, 800, verdict::probe},
        {123800, 800, verdict::dead}}},
      {"after a sleep an answer keeps the connection",
       {{900, 800, verdict::fine}, {120900, 800, verdict::probe}, {121000, 120950, verdict::fine}}},
  };
  for (const timeline &t : cases) {
    SCOPED_TRACE(t.name);
    const auto t0 = clock::now();
    // A fresh object for each timeline, since probes remembered from one would change the verdicts
    // of the next.
    zark_liveness live(t0);
    for (const look_case &l : t.looks) {
      SCOPED_TRACE(l.at_ms);
      EXPECT_EQ(live.look(t0 + std::chrono::milliseconds(l.at_ms),
                          t0 + std::chrono::milliseconds(l.heard_ms)),
                l.want);
    }
  }
}

// The last-heard time stays at t0, so silence only grows; woke() still turns false at 61 s,
// because it follows the gap between looks: 1 s, 59 s, then 1 s.
TEST(ZarkLiveness, woke_says_the_process_slept) {
  const auto t0 = clock::now();
  zark_liveness live(t0);
  (void)live.look(t0 + 1s, t0);
  EXPECT_FALSE(live.woke());
  (void)live.look(t0 + 60s, t0);
  EXPECT_TRUE(live.woke());
  (void)live.look(t0 + 61s, t0);
  EXPECT_FALSE(live.woke());
}

}  // namespace
}  // namespace vel
