// Connections per address of the signalling server: which connections are
// admitted, and when a refusal is logged.
#include "origin_cap.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace vel {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kInterval = 10s;

// One step: a connection starts (admit) or ends (release) at t, and what
// admit must answer.
struct step {
  enum { start, end } what;
  const char *origin;
  std::chrono::milliseconds at;
  bool admitted;
  bool log;
  std::size_t held_back;
};

TEST(OriginCap, EachAddressHoldsItsShareAndRefusalsAreThrottled) {
  const std::vector<step> steps = {
      {step::start, "192.0.2.1", 0s, true, false, 0},
      {step::start, "192.0.2.1", 0s, true, false, 0},
      // Full: the first refusal is logged at once, later ones are held back.
      {step::start, "192.0.2.1", 1s, false, true, 0},
      {step::start, "192.0.2.1", 2s, false, false, 0},
      {step::start, "192.0.2.1", 3s, false, false, 0},
      // Another address is not affected.
      {step::start, "198.51.100.9", 3s, true, false, 0},
      // The interval passed: one line, with the count held back.
      {step::start, "192.0.2.1", 11s, false, true, 2},
      {step::start, "192.0.2.1", 12s, false, false, 0},
      // One ends: its place is free again, once.
      {step::end, "192.0.2.1", 13s, false, false, 0},
      {step::start, "192.0.2.1", 13s, true, false, 0},
      {step::start, "192.0.2.1", 14s, false, false, 0},
      {step::start, "192.0.2.1", 22s, false, true, 2},
  };
  origin_cap cap(2, kInterval);
  const origin_cap::clock::time_point t0{};
  for (std::size_t i = 0; i < steps.size(); i++) {
    const step &s = steps[i];
    SCOPED_TRACE("step " + std::to_string(i) + " " + s.origin);
    if (s.what == step::end) {
      cap.release(s.origin);
      continue;
    }
    origin_cap::decision d = cap.admit(s.origin, t0 + s.at);
    EXPECT_EQ(d.admitted, s.admitted);
    EXPECT_EQ(d.log, s.log);
    EXPECT_EQ(d.held_back, s.held_back);
  }
  EXPECT_EQ(cap.connections("192.0.2.1"), 2u);
  EXPECT_EQ(cap.connections("198.51.100.9"), 1u);
}

// The table keeps only addresses that hold connections, so refused or
// departed addresses cost nothing; a release without an admit is ignored.
TEST(OriginCap, AddressesWithoutConnectionsAreForgotten) {
  origin_cap cap(1, kInterval);
  const origin_cap::clock::time_point t0{};
  ASSERT_TRUE(cap.admit("192.0.2.1", t0).admitted);
  EXPECT_FALSE(cap.admit("192.0.2.1", t0).admitted);
  ASSERT_TRUE(cap.admit("192.0.2.2", t0).admitted);
  EXPECT_EQ(cap.origins(), 2u);
  cap.release("192.0.2.1");
  cap.release("192.0.2.2");
  EXPECT_EQ(cap.origins(), 0u);
  cap.release("192.0.2.3");
  cap.release("192.0.2.1");
  EXPECT_EQ(cap.origins(), 0u);
  // Forgotten with its throttle: its next refusal is logged at once.
  ASSERT_TRUE(cap.admit("192.0.2.1", t0 + 1s).admitted);
  origin_cap::decision d = cap.admit("192.0.2.1", t0 + 1s);
  EXPECT_FALSE(d.admitted);
  EXPECT_TRUE(d.log);
  EXPECT_EQ(d.held_back, 0u);
}

}  // namespace
}  // namespace vel
