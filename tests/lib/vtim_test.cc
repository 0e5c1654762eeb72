/*
 * Tests of the time functions: UTC formatting whatever the local zone, the
 * three clocks agreeing with the system's, and fractional sleeps.
 * Single-threaded.
 */
#include "vtim.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>

#include <string>

#include "odr.h"
#include "odr_child.h"

namespace {

// Sets TZ for one test and restores it afterwards.
class local_zone {
 public:
  // The old value is copied into a string before setenv runs, because the pointer from getenv may
  // no longer be valid once the environment changes.
  explicit local_zone(const char *tz) {
    const char *old = getenv("TZ");
    if (old != nullptr) m_saved = old;
    m_had = old != nullptr;
    setenv("TZ", tz, 1);
    // Makes the C library reread TZ now; conversions such as localtime_r need not do so by
    // themselves.
    tzset();
  }
  ~local_zone() {
    // Unset and empty are different states: an unset TZ means the system's zone, an empty one UTC.
    // m_had keeps them apart.
    if (m_had)
      setenv("TZ", m_saved.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::string m_saved;
  bool m_had = false;
};

TEST(VtimFormat, FormatsInUtcWhateverTheLocalZone) {
  // POSIX signs run backwards: KST-9 is nine hours ahead of UTC. Formatting in local time would
  // turn the first case into 19700101-090000.
  local_zone zone("KST-9");
  struct format_case {
    const char *fmt;
    double t;
    const char *want;
  };
  // The .999 case shows that the fraction is cut, not rounded: the seconds stay 20 and do not
  // become 21.
  const format_case cases[] = {
      {"%Y%m%d-%H%M%S", 0, "19700101-000000"},
      {"%Y%m%d-%H%M%S", 1700000000.999, "20231114-221320"},
      {"%a, %d %b %Y %T GMT", 1700000000, "Tue, 14 Nov 2023 22:13:20 GMT"},
      {"%Y%m%d", 1709251199, "20240229"},  // last second of a leap day
  };
  for (const format_case &c : cases) {
    char buf[VTIM_FORMAT_SIZE];
    VTIM_format(buf, c.fmt, c.t);
    EXPECT_STREQ(buf, c.want) << c.fmt << " " << c.t;
  }
}

TEST(VtimFormat, RotationStampIsFifteenCharacters) {
  char buf[VTIM_FORMAT_SIZE];
  VTIM_format(buf, "%Y%m%d-%H%M%S", VTIM_now());
  // Eight date digits, the dash at index 8 and six time digits make 15.
  ASSERT_EQ(strlen(buf), 15u);
  for (int i = 0; i < 15; i++) {
    if (i == 8)
      EXPECT_EQ(buf[i], '-');
    else
      EXPECT_TRUE(isdigit(static_cast<unsigned char>(buf[i]))) << buf;
  }
}

TEST(VtimFormatDeathTest, ResultTooLongForTheBufferIsAProgrammingError) {
  // The statement runs in a child process, so the abort does not end the test program. The text
  // would expand to 36 characters.
  EXPECT_EXIT(
      {
        odr_test::no_core_files();
        char buf[VTIM_FORMAT_SIZE];
        VTIM_format(buf, "%Y-%m-%d %H:%M:%S plus a long tail", 0);
      },
      testing::KilledBySignal(SIGABRT), "");
}

TEST(VtimClocks, AgreeWithTheSystemClocks) {
  struct timespec real, mono;
  clock_gettime(CLOCK_REALTIME, &real);
  clock_gettime(CLOCK_MONOTONIC, &mono);
  EXPECT_NEAR(VTIM_now(), static_cast<double>(real.tv_sec), 2.0);
  EXPECT_NEAR(VTIM_real(), static_cast<double>(real.tv_sec), 2.0);
  EXPECT_NEAR(ODR_real(), static_cast<double>(real.tv_sec), 2.0);
  EXPECT_NEAR(VTIM_mono(), static_cast<double>(mono.tv_sec), 2.0);
  // Sub-second parts are kept, not cut to whole seconds.
  bool fraction_seen = false;
  // A single reading could fall exactly on a whole second, so up to 100 are tried.
  for (int i = 0; i < 100 && !fraction_seen; i++) {
    double t = VTIM_real();
    fraction_seen = t != static_cast<double>(static_cast<long long>(t));
  }
  EXPECT_TRUE(fraction_seen);
}

TEST(VtimClocks, MonotonicNeverGoesBack) {
  double last = VTIM_mono();
  for (int i = 0; i < 1000; i++) {
    double now = VTIM_mono();
    ASSERT_GE(now, last);
    last = now;
  }
}

TEST(VtimSleep, SleepsAtLeastTheGivenTime) {
  struct sleep_case {
    double seconds;
  };
  // 1.02 needs both its parts: whole seconds alone would sleep 1.0, the fraction alone 0.02.
  for (const sleep_case &c : {sleep_case{0.05}, sleep_case{1.02}}) {
    double start = VTIM_mono();
    VTIM_sleep(c.seconds);
    EXPECT_GE(VTIM_mono() - start, c.seconds - 0.001) << c.seconds;
  }
  double start = VTIM_mono();
  ODR_msleep(30);
  EXPECT_GE(VTIM_mono() - start, 0.029);
}

}  // namespace
