// The GLib clock: periodic and one-shot timers, stopped by dropping the handle,
// also from inside their own callback.
#include "ui_timer.h"

#include <gtest/gtest.h>

#include "ui_fakes.h"

namespace vel::ui {
namespace {

using namespace test;

TEST(glib_clock, PeriodicTimerStopsWhenItsCallbackDropsIt) {
  glib_clock clock;
  int ticks = 0;
  std::unique_ptr<ui_timer> poll;
  poll = clock.every(std::chrono::milliseconds(5), [&] {
    if (++ticks == 3) poll.reset();
  });
  ASSERT_TRUE(pump_until([&] { return ticks == 3; }));
  pump_until([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(ticks, 3);
}

TEST(glib_clock, OneShotRunsOnceAndNotAtAllWhenDroppedFirst) {
  glib_clock clock;
  int fired = 0, dropped = 0;
  auto once = clock.after(std::chrono::milliseconds(5), [&] { ++fired; });
  auto never = clock.after(std::chrono::milliseconds(5), [&] { ++dropped; });
  never.reset();
  ASSERT_TRUE(pump_until([&] { return fired == 1; }));
  pump_until([] { return false; }, std::chrono::milliseconds(30));
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(dropped, 0);
  once.reset();  // dropping a handle whose timer already ran is harmless
}

TEST(glib_clock, RunSoonWaitsForTheMainLoop) {
  bool ran = false;
  glib_run_soon([&] { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_TRUE(pump_until([&] { return ran; }));
}

}  // namespace
}  // namespace vel::ui
