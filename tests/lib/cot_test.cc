// Timer wheel: scripted scenarios over an injected clock (scheduling, moving,
// stopping, turns of the wheel, clock jumps, callouts that reschedule or stop
// entries from inside the run), bucket sizing and the default times(2) clock.
#include "cot.h"

#include <gtest/gtest.h>
#include <sys/times.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The time the wheel sees while a Wheel object exists. The constructor of Wheel puts it back to
// kStart and only Advance moves it, so no test inherits the time of an earlier one.
int64_t fake_clock;
int64_t read_fake_clock() { return fake_clock; }

// Tick 1000 falls in bucket 8 of 16 (1000 & 15), so bucket 0 comes up at +8, +24 and +40. Changing
// this value moves the wrap points that the longer scenarios rely on.
constexpr int64_t kStart = 1000;
constexpr int kEntries = 4;
// The values index entries, slots and the letters in PrintTo, so they must run from 0 to kEntries
// - 1.
enum { A, B, C, D };

struct Fired {
  int entry;
  int64_t tick;  // ticks after kStart
  bool operator==(const Fired &o) const { return entry == o.entry && tick == o.tick; }
};

// GoogleTest finds this overload through the argument's namespace and uses it when two firing
// lists differ. The entry must be 0 to 3, as it indexes the letters directly.
void PrintTo(const Fired &f, std::ostream *os) {
  *os << "{"
      << "ABCD"[f.entry] << " at +" << f.tick << "}";
}

// What a callout does when it fires, besides being recorded.
enum class Then { Nothing, RescheduleSelf, StopOther, RescheduleOther };

// Slot points to a Wheel and Wheel holds Slots by value, so one of them has to be declared ahead.
struct Wheel;
// The single void pointer a callout receives. It leads back to the owning Wheel and says which
// entry fired, which a plain callback could not learn otherwise.
struct Slot {
  Wheel *wheel;
  int id;
  Then then = Then::Nothing;
  int other = 0;
  int delay = 0;
  // Schedule and stop are expected to return 0 or 1 here, so -1 shows that the action has not run.
  int result = -1;  // what the action inside the callout returned
};

// A wheel with its entries and a record of what fired. Slots keep the address of this object and
// buckets link the entries in place, so a Wheel must not be copied or moved after construction.
struct Wheel {
  cot_wheel wheel{};
  cot_entry entries[kEntries];
  Slot slots[kEntries];
  std::vector<Fired> fired;

  Wheel() {
    fake_clock = kStart;
    // Must come before cot_wheel_init, which takes its starting tick from the clock source. In the
    // other order the wheel would start at the real clock and not at kStart.
    cot_set_clock_source(read_fake_clock);
    cot_wheel_init(&wheel);
    for (int i = 0; i < kEntries; i++) {
      cot_entry_init(&entries[i], 0);
      slots[i] = Slot{this, i};
    }
  }
  ~Wheel() {
    cot_wheel_release(&wheel);
    // A null source brings back the default clock, so the fake one does not leak into later tests.
    cot_set_clock_source(nullptr);
  }

  static void Fire(void *arg) {
    Slot *s = static_cast<Slot *>(arg);
    Wheel *w = s->wheel;
    // Recorded before the action runs, so the list keeps firing order. The tick is the one being
    // processed, not the sampled clock: in a jump to +250, an entry due at +10 is recorded with
    // 10.
    w->fired.push_back({s->id, w->wheel.processed - kStart});
    switch (s->then) {
      case Then::Nothing:
        break;
      case Then::RescheduleSelf:
        // The same slot is passed again, so the action stays armed and repeats at each firing.
        // With delay 1, firing at +1 in a run up to +5 gives +6, since the delay counts from the
        // sampled clock.
        s->result = w->Schedule(s->id, s->delay);
        break;
      case Then::StopOther:
        s->result = cot_stop(&w->wheel, &w->entries[s->other]);
        break;
      case Then::RescheduleOther:
        s->result = w->Schedule(s->other, s->delay);
        break;
    }
  }

  // Returns 1 if the entry was still pending and has been moved, 0 if it was idle.
  int Schedule(int id, int delay) {
    return cot_schedule(&wheel, &entries[id], delay, Fire, &slots[id], "test", id);
  }

  // The owner's loop: sample the clock, then run.
  void Advance(int ticks) {
    // The whole distance is added at once, so one run has to work through every tick in between.
    // With 0 the clock stands still and nothing may fire.
    fake_clock += ticks;
    cot_sample_clock(&wheel);
    cot_run(&wheel);
  }
};

enum class Op { Schedule, Stop, Advance, ExpectPending, ExpectIdle, OnFire };

// One instruction of a scenario. Which fields matter depends on op; the helper functions below
// fill them, and the unused ones keep their defaults.
struct Step {
  Op op;
  int entry = 0;
  int value = 0;   // delay, ticks, or for OnFire the delay used by the action
  int expect = 0;  // expected result of Schedule / Stop
  Then then = Then::Nothing;
  int other = 0;
};

struct Case {
  // Becomes part of the GoogleTest name, so it must be unique and made of letters, digits and
  // underscores.
  std::string name;
  std::vector<Step> steps;
  std::vector<Fired> fired;  // in firing order
};

// The default of 0 fits an idle entry; moving a pending one needs an explicit 1.
Step Sched(int e, int delay, int expect = 0) { return {Op::Schedule, e, delay, expect}; }
Step Stop(int e, int expect) { return {Op::Stop, e, 0, expect}; }
Step Adv(int ticks) { return {Op::Advance, 0, ticks}; }
Step Pending(int e) { return {Op::ExpectPending, e}; }
Step Idle(int e) { return {Op::ExpectIdle, e}; }
// The parameters are not in the field order of Step: delay goes into value, and the 0 after it
// fills expect, which this step does not use.
Step OnFire(int e, Then then, int other = 0, int delay = 0) {
  return {Op::OnFire, e, delay, 0, then, other};
}

class WheelScenario : public testing::TestWithParam<Case> {};

// Plays the steps in order on a fresh wheel. The checks are non-fatal, so a failed step still lets
// the rest run and the full firing list be compared.
TEST_P(WheelScenario, Fires) {
  const Case &tc = GetParam();
  Wheel w;
  for (size_t i = 0; i < tc.steps.size(); i++) {
    const Step &s = tc.steps[i];
    // All steps share the same source lines, so the index is what identifies the failing one.
    SCOPED_TRACE("step " + std::to_string(i));
    switch (s.op) {
      case Op::Schedule:
        EXPECT_EQ(w.Schedule(s.entry, s.value), s.expect);
        break;
      case Op::Stop:
        EXPECT_EQ(cot_stop(&w.wheel, &w.entries[s.entry]), s.expect);
        break;
      case Op::Advance:
        w.Advance(s.value);
        // However large the jump, a run must catch up with the sampled clock completely.
        EXPECT_EQ(w.wheel.processed, w.wheel.clock);
        break;
      case Op::ExpectPending:
        EXPECT_TRUE(cot_pending(&w.entries[s.entry]));
        EXPECT_TRUE(cot_active(&w.entries[s.entry]));
        break;
      case Op::ExpectIdle:
        EXPECT_FALSE(cot_pending(&w.entries[s.entry]));
        break;
      // Only arms the slot, so it has to precede the Advance in which the entry fires. It stays in
      // force until another OnFire step replaces it.
      case Op::OnFire:
        w.slots[s.entry].then = s.then;
        w.slots[s.entry].other = s.other;
        w.slots[s.entry].delay = s.value;
        break;
    }
  }
  // Compares order as well as content, so an extra, missing or early firing fails here even if
  // every step passed.
  EXPECT_EQ(w.fired, tc.fired);
}

// Delays of 0 or less land on the next tick. Entries at +3, +19 and +35 share bucket 11 (1003,
// 1019 and 1035 & 15), so firing must depend on the expiry and not on the bucket alone.
const Case kCases[] = {
    {"DelayZeroFiresAfterOneTick", {Sched(A, 0), Adv(0), Adv(1), Idle(A)}, {{A, 1}}},
    {"NegativeDelayFiresAfterOneTick", {Sched(A, -5), Adv(1), Adv(5)}, {{A, 1}}},
    {"NotDueBeforeItsTick", {Sched(A, 10), Adv(9), Pending(A), Adv(1), Idle(A)}, {{A, 10}}},
    {"MovingAPendingEntryReturnsOneAndDropsTheOldExpiry",
     {Sched(A, 5), Sched(A, 10, 1), Adv(5), Pending(A), Adv(5), Adv(20)},
     {{A, 10}}},
    {"MovingEarlierFiresOnlyAtTheNewExpiry", {Sched(A, 30), Sched(A, 3, 1), Adv(40)}, {{A, 3}}},
    {"LaterTurnOfTheWheelStaysInItsBucket",
     // 40 ticks ahead on 16 buckets: its bucket is visited at +8 and +24.
     {Sched(A, 40), Adv(8), Pending(A), Adv(16), Pending(A), Adv(15), Pending(A), Adv(1)},
     {{A, 40}}},
    {"LaterTurnSurvivesTickByTickRuns",
     {Sched(A, 40), Adv(1), Adv(1), Adv(1), Adv(1), Adv(1), Adv(1), Adv(1), Adv(1), Adv(8), Adv(8),
      Adv(8), Adv(4), Adv(1), Adv(1), Adv(1), Adv(1)},
     {{A, 40}}},
    {"ClockJumpVisitsEveryTickInOrder",
     // B and D share tick 10 and bucket: scheduling order holds. C (251) is
     // beyond the jump and stays pending.
     {Sched(A, 200), Sched(B, 10), Sched(C, 251), Sched(D, 10), Adv(250), Pending(C), Adv(1)},
     {{B, 10}, {D, 10}, {A, 200}, {C, 251}}},
    {"SameBucketDifferentTurnsFireInTheirOwnTicks",
     {Sched(A, 3), Sched(B, 19), Sched(C, 35), Adv(100)},
     {{A, 3}, {B, 19}, {C, 35}}},
    {"StopPendingReturnsOneAndPreventsFiring",
     {Sched(A, 5), Stop(A, 1), Idle(A), Adv(10), Stop(A, 0)},
     {}},
    {"StopAfterFiringReturnsZero", {Sched(A, 2), Adv(2), Stop(A, 0)}, {{A, 2}}},
    {"StopNeverScheduledReturnsZero", {Stop(A, 0), Adv(3)}, {}},
    {"StopKeepsOtherEntriesOfTheBucket",
     {Sched(A, 4), Sched(B, 4), Sched(C, 4), Stop(B, 1), Adv(4)},
     {{A, 4}, {C, 4}}},
    {"RescheduleAfterFiringFiresAgain",
     {Sched(A, 2), Adv(2), Sched(A, 2, 0), Adv(2)},
     {{A, 2}, {A, 4}}},
    {"SelfRescheduleCountsFromTheSampledClock",
     // Fires at +1 during a run up to +5 and lands at +6: once per run.
     {OnFire(A, Then::RescheduleSelf, 0, 1), Sched(A, 1), Adv(5), Adv(1)},
     {{A, 1}, {A, 6}}},
    {"PeriodicJobFiresOncePerPeriod",
     {OnFire(A, Then::RescheduleSelf, 0, 16), Sched(A, 16), Adv(16), Adv(16), Adv(16)},
     {{A, 16}, {A, 32}, {A, 48}}},
    {"CalloutStopsTheNextEntryOfTheSameTick",
     {OnFire(A, Then::StopOther, B), Sched(A, 7), Sched(B, 7), Sched(C, 7), Adv(7), Idle(B)},
     {{A, 7}, {C, 7}}},
    {"CalloutMovesTheNextEntryOfTheSameTick",
     {OnFire(A, Then::RescheduleOther, B, 3), Sched(A, 7), Sched(B, 7), Sched(C, 7), Adv(7),
      Pending(B), Adv(3)},
     {{A, 7}, {C, 7}, {B, 10}}},
    {"CalloutStopsAnEntryAlreadyFiredReturnsZero",
     {OnFire(B, Then::StopOther, A), Sched(A, 7), Sched(B, 7), Adv(7)},
     {{A, 7}, {B, 7}}},
    {"ClockStandingStillRunsNothing", {Sched(A, 1), Adv(0), Adv(0), Pending(A)}, {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, WheelScenario, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> &info) { return info.param.name; });

TEST(CotWheel, ActionResultsInsideCallouts) {
  Wheel w;
  // Replaces the whole slot, so the wheel pointer and id have to be given again. A is scheduled
  // before B for the same tick and therefore fires first, while B is still pending.
  w.slots[A] = Slot{&w, A, Then::StopOther, B};
  w.Schedule(A, 7);
  w.Schedule(B, 7);
  w.Advance(7);
  EXPECT_EQ(w.slots[A].result, 1) << "B was pending when A stopped it";

  // Runs from +7, so C fires at +8 and puts itself back for +9. It is still pending when the wheel
  // is released.
  w.slots[C] = Slot{&w, C, Then::RescheduleSelf, 0, 1};
  w.Schedule(C, 1);
  w.Advance(1);
  EXPECT_EQ(w.slots[C].result, 0) << "an entry is no longer pending while its callout runs";
}

TEST(CotWheel, EntriesSitInTheBucketOfTheirExpiry) {
  Wheel w;
  w.Schedule(A, 40);
  const cot_entry &e = w.entries[A];
  EXPECT_EQ(e.expiry, static_cast<uint64_t>(kStart + 40));
  EXPECT_EQ(e.magic, COT_ENTRY_MAGIC);
  EXPECT_STREQ(e.name, "test");
  // 1040 & 15 is 0, so the entry belongs in bucket 0 although it is more than two turns ahead.
  const cot_bucket &b = w.wheel.callwheel[(kStart + 40) & w.wheel.mask];
  EXPECT_EQ(b.first, &e);
  // The tail is the address of the last next pointer, which allows appending without walking the
  // list.
  EXPECT_EQ(b.last, &w.entries[A].link.next);
  cot_stop(&w.wheel, &w.entries[A]);
  EXPECT_EQ(b.first, nullptr);
  EXPECT_EQ(b.last, &b.first) << "an empty bucket points at its own first";
}

TEST(CotWheel, InitSetsSixteenBucketsAndStartsAtTheClock) {
  Wheel w;
  EXPECT_EQ(w.wheel.requested, 16);
  EXPECT_EQ(w.wheel.nbuckets, 16);
  // 1 << 4 is 16 buckets, and the mask of 15 picks the bucket from the low four bits of a tick.
  EXPECT_EQ(w.wheel.bits, 4);
  EXPECT_EQ(w.wheel.mask, 15);
  EXPECT_EQ(w.wheel.clock, kStart);
  EXPECT_EQ(w.wheel.processed, kStart);
  EXPECT_EQ(w.wheel.next_check, nullptr);
  for (int i = 0; i < w.wheel.nbuckets; i++) {
    EXPECT_EQ(w.wheel.callwheel[i].first, nullptr);
    EXPECT_EQ(w.wheel.callwheel[i].last, &w.wheel.callwheel[i].first);
  }
}

// A request of 17 rounds up to 32 with 5 bits and mask 31, while 16 stays as it is. A request of 1
// gives mask 0, which puts every tick in the same bucket.
TEST(CotWheel, BucketCountIsThePowerOfTwoNotBelowTheRequest) {
  struct {
    int requested, nbuckets, bits;
  } const cases[] = {{1, 1, 0}, {2, 2, 1}, {3, 4, 2}, {16, 16, 4}, {17, 32, 5}, {100, 128, 7}};
  for (const auto &c : cases) {
    cot_wheel w{};
    w.requested = c.requested;
    // Called without cot_wheel_init, so that each round sets its own request.
    cot_callwhell_alloc(&w);
    EXPECT_EQ(w.nbuckets, c.nbuckets) << c.requested;
    EXPECT_EQ(w.bits, c.bits) << c.requested;
    EXPECT_EQ(w.mask, c.nbuckets - 1) << c.requested;
    EXPECT_NE(w.callwheel, nullptr);
    cot_wheel_release(&w);
    EXPECT_EQ(w.callwheel, nullptr);
  }
}

TEST(CotWheel, EntryInitZeroesAndRecordsTheFlag) {
  cot_entry e;
  // Filled with a nonzero pattern, so a field that the init leaves untouched cannot pass for a
  // zeroed one.
  memset(&e, 0xa5, sizeof e);
  cot_entry_init(&e, 1);
  EXPECT_EQ(e.magic, COT_ENTRY_MAGIC);
  EXPECT_EQ(e.mpsafe, 1u);
  EXPECT_EQ(e.flags, 0u);
  EXPECT_EQ(e.link.next, nullptr);
  EXPECT_EQ(e.func, nullptr);
}

TEST(CotWheel, DefaultClockIsTimes) {
  cot_set_clock_source(nullptr);
  cot_wheel w;
  // The tick may change between calls, so the wheel's clock is held between two readings and not
  // compared with one.
  int64_t before = static_cast<int64_t>(times(nullptr));
  cot_wheel_init(&w);
  int64_t after = static_cast<int64_t>(times(nullptr));
  EXPECT_GE(w.clock, before);
  EXPECT_LE(w.clock, after);
  EXPECT_EQ(w.processed, w.clock);
  cot_wheel_release(&w);
}

}  // namespace
