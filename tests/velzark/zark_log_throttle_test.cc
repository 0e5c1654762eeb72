/*
 * Tests of the warning throttle: the per-key decision against a clock the
 * test moves, the summary of what was held back, the bound on the table, and
 * the lines that reach a log handle.
 * Threads: the test thread only.
 */
#include "zark_log_throttle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "vtc_log.h"

namespace vel {
namespace {

constexpr unsigned k_code = 177;
constexpr uint32_t k_a = 0x0a259b0a;
constexpr uint32_t k_b = 0x0b259b0a;

TEST(zark_throttle, one_line_per_second_per_key_carrying_the_count_held_back) {
  double now = 100.0;
  zark_throttle t([&] { return now; });
  struct step {
    double t;
    unsigned code;
    uint32_t client;
    bool write;
    uint64_t suppressed;
  };
  const step steps[] = {
      {100.0, k_code, k_a, true, 0},     // first line of a key: at once
      {100.0, k_code, k_a, false, 0},    // same instant: held back
      {100.5, k_code, k_a, false, 0},    // within the second
      {100.5, k_code, k_b, true, 0},     // another client is not held back by a's flood
      {100.5, 178, k_a, true, 0},        // nor is another message about a
      {100.999, k_code, k_a, false, 0},  // just short of the interval
      {101.0, k_code, k_a, true, 3},     // a second later: written, with the three held back
      {101.2, k_code, k_a, false, 0},
      {103.0, k_code, k_a, true, 1},  // a pause does not lose the count
      {103.0, k_code, k_b, true, 0},  // b wrote long ago and held nothing back
  };
  for (const step &s : steps) {
    SCOPED_TRACE(testing::Message()
                 << "t=" << s.t << " code=" << s.code << " client=" << std::hex << s.client);
    now = s.t;
    zark_throttle::verdict v = t.admit(s.code, s.client, 1);
    EXPECT_EQ(v.write, s.write);
    EXPECT_EQ(v.suppressed, s.suppressed);
  }
}

TEST(zark_throttle, held_back_lines_summed_at_interval_end_then_forgotten) {
  double now = 10.0;
  zark_throttle t([&] { return now; });
  ASSERT_TRUE(t.admit(k_code, k_a, 1).write);
  for (int i = 0; i < 5; i++) EXPECT_FALSE(t.admit(k_code, k_a, 0).write);
  ASSERT_TRUE(t.admit(k_code, k_b, 1).write);  // nothing held back for b

  now = 10.9;
  EXPECT_TRUE(t.take_pending().empty()) << "the interval has not ended";
  now = 11.0;
  auto pending = t.take_pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].code, k_code);
  EXPECT_EQ(pending[0].client, k_a);
  EXPECT_EQ(pending[0].suppressed, 5u);
  EXPECT_EQ(pending[0].level, 0) << "the level of the lines held back";
  EXPECT_EQ(t.keys(), 1u) << "b is quiet and forgotten; a's summary counts as its line";

  // The summary counts as a line: the next one waits for the interval.
  EXPECT_FALSE(t.admit(k_code, k_a, 1).write);
  now = 12.0;
  EXPECT_EQ(t.take_pending().size(), 1u);
  now = 13.0;
  EXPECT_TRUE(t.take_pending().empty());
  EXPECT_EQ(t.keys(), 0u);
  EXPECT_TRUE(t.admit(k_code, k_a, 1).write);
}

TEST(zark_throttle, a_full_table_forgets_quiet_keys_and_never_grows_past_its_bound) {
  double now = 0.0;
  zark_throttle t([&] { return now; });
  for (uint32_t c = 0; c < k_zark_throttle_keys_max; c++) ASSERT_TRUE(t.admit(1, c, 1).write);
  EXPECT_EQ(t.keys(), k_zark_throttle_keys_max);
  // Every key is busy: a new one is held back rather than added.
  EXPECT_FALSE(t.admit(1, 0xffffffff, 1).write);
  EXPECT_EQ(t.keys(), k_zark_throttle_keys_max);
  // Once they are quiet, they make room.
  now = 1.0;
  EXPECT_TRUE(t.admit(1, 0xffffffff, 1).write);
  EXPECT_EQ(t.keys(), 1u);
}

TEST(zark_log_throttle, lines_keep_their_text_and_say_how_many_were_held_back) {
  double now = 50.0;
  zark_log_throttle warn([&] { return now; });
  struct vtc_handle *vl = vtc_logopen("throttle_test", nullptr);
  testing::internal::CaptureStdout();
  for (int i = 0; i < 1000; i++)
    warn.log(vl, 1, k_code, k_a, "VELEC_00177: Creating UDP session from %#x throttled.", k_a);
  now = 51.0;
  warn.log(vl, 1, k_code, k_a, "VELEC_00177: Creating UDP session from %#x throttled.", k_a);
  warn.log(vl, 1, k_code, k_a, "VELEC_00177: Creating UDP session from %#x throttled.", k_a);
  warn.flush(vl);  // within the interval: nothing yet
  now = 52.5;
  warn.flush(vl);
  warn.flush(vl);  // nothing left
  std::string out = testing::internal::GetCapturedStdout();
  vtc_logclose(vl);

  const std::string lines[] = {
      "VELEC_00177: Creating UDP session from 0xa259b0a throttled.\n",
      "VELEC_00177: Creating UDP session from 0xa259b0a throttled. [999 more suppressed]\n",
      "VELEC_00290: Suppressed 1 more VELEC_00177 lines about 0xa259b0a.\n",
  };
  size_t at = 0;
  for (const std::string &l : lines) {
    size_t found = out.find(l, at);
    ASSERT_NE(found, std::string::npos) << "missing, in order: " << l << out;
    at = found + l.size();
  }
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3) << out;
}

}  // namespace
}  // namespace vel
