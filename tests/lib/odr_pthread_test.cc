/*
 * Tests of the magic-checked thread, mutex and condition handles: thread
 * start and join, mutual exclusion, recursive mutexes, signalled and timed
 * waits, and the magic checks that catch a wrong or destroyed handle. The
 * tests start their own threads and join every one.
 */
#include "odr_pthread.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <string>

#include "odr_child.h"

namespace {

// The number travels inside the pointer itself, so there is no storage to own or free: 41 comes
// back as 42.
void *add_one(void *arg) { return reinterpret_cast<void *>(reinterpret_cast<intptr_t>(arg) + 1); }

// Join collects the result but the handle still has to be given to ODR_pthread_free, which also
// sets it to null.
TEST(OdrPthread, CreateJoinReturnsTheThreadResultAndFreeNullsTheHandle) {
  odr_pthread t = nullptr;
  ASSERT_EQ(ODR_pthread_create(&t, nullptr, add_one, reinterpret_cast<void *>(41)), 0);
  ASSERT_NE(t, nullptr);
  void *result = nullptr;
  ASSERT_EQ(ODR_pthread_join(&t, &result), 0);
  EXPECT_EQ(reinterpret_cast<intptr_t>(result), 42);
  ODR_pthread_free(&t);
  EXPECT_EQ(t, nullptr);
}

struct self_probe {
  // Written by the thread and read by the test after the join, which orders the two accesses
  // without a lock.
  pthread_t seen;
  int detach_self_result = -1;
};

void *record_self(void *arg) {
  auto *probe = static_cast<self_probe *>(arg);
  probe->seen = ODR_pthread_self();
  return nullptr;
}

// The last check compares the wrapper's id with that of plain pthread_self, so both must name the
// calling thread in the same form.
TEST(OdrPthread, SelfAndEqualTellThreadsApart) {
  self_probe probe;
  odr_pthread t = nullptr;
  ASSERT_EQ(ODR_pthread_create(&t, nullptr, record_self, &probe), 0);
  ASSERT_EQ(ODR_pthread_join(&t, nullptr), 0);
  ODR_pthread_free(&t);
  EXPECT_FALSE(ODR_pthread_equal(probe.seen, ODR_pthread_self()));
  EXPECT_TRUE(ODR_pthread_equal(ODR_pthread_self(), pthread_self()));
}

// A detached thread cannot be joined, so done and cond tell the test that it has reported. Both
// result and done are guarded by mtx.
struct detach_probe {
  odr_pthread_mutex mtx = nullptr;
  odr_pthread_cond cond = nullptr;
  bool done = false;
  int result = -1;
};

void *detach_and_report(void *arg) {
  auto *probe = static_cast<detach_probe *>(arg);
  // Detaches before taking the mutex, so the lock covers only the handing over of the result.
  int r = ODR_pthread_detach_self();
  ODR_pthread_mutex_lock(&probe->mtx);
  probe->result = r;
  probe->done = true;
  ODR_pthread_cond_signal(&probe->cond);
  ODR_pthread_mutex_unlock(&probe->mtx);
  return nullptr;
}

// Gives an absolute time on the realtime clock, which is what a timed wait expects by default, not
// a duration. A negative argument yields a moment already past.
struct timespec deadline_in(int seconds) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  ts.tv_sec += seconds;
  return ts;
}

TEST(OdrPthread, DetachedThreadsNeedNoJoin) {
  detach_probe probe;
  ASSERT_EQ(ODR_pthread_mutex_init(&probe.mtx, nullptr), 0);
  ASSERT_EQ(ODR_pthread_cond_init(&probe.cond, nullptr), 0);
  odr_pthread t = nullptr;
  ASSERT_EQ(ODR_pthread_create(&t, nullptr, detach_and_report, &probe), 0);
  ODR_pthread_free(&t);  // the handle is not the thread
  // Computed once, ahead of the loop, so that spurious wakeups cannot stretch the total wait
  // beyond ten seconds.
  struct timespec deadline = deadline_in(10);
  ODR_pthread_mutex_lock(&probe.mtx);
  int wait = 0;
  // Testing done first covers a thread that signalled before this wait began. A nonzero result,
  // such as a timeout, ends the loop and makes the check of done fail rather than hang.
  while (!probe.done && wait == 0)
    wait = ODR_pthread_cond_timedwait(&probe.cond, &probe.mtx, &deadline);
  ODR_pthread_mutex_unlock(&probe.mtx);
  EXPECT_TRUE(probe.done);
  EXPECT_EQ(probe.result, 0);
  // A thread that has ended without being joined can still be detached.
  odr_pthread t2 = nullptr;
  ASSERT_EQ(ODR_pthread_create(&t2, nullptr, add_one, nullptr), 0);
  // Nothing waits for the thread first, so it may be running or already finished; detach must
  // return 0 in both cases.
  EXPECT_EQ(ODR_pthread_detach(&t2), 0);
  ODR_pthread_free(&t2);
  ODR_pthread_cond_destroy(&probe.cond);
  ODR_pthread_mutex_destroy(&probe.mtx);
}

struct counter {
  odr_pthread_mutex mtx = nullptr;
  // A plain long, neither atomic nor volatile, so the mutex alone keeps the count right.
  long value = 0;
};

void *count_up(void *arg) {
  auto *c = static_cast<counter *>(arg);
  for (int i = 0; i < 20000; i++) {
    ODR_pthread_mutex_lock(&c->mtx);
    // Read and write are separate statements, so two threads inside the section together could
    // both store the same v + 1 and lose a count.
    long v = c->value;
    c->value = v + 1;
    ODR_pthread_mutex_unlock(&c->mtx);
  }
  return nullptr;
}

TEST(OdrPthread, MutexMakesIncrementsExclusive) {
  counter c;
  ASSERT_EQ(ODR_pthread_mutex_init(&c.mtx, nullptr), 0);
  odr_pthread threads[4] = {};
  for (auto &t : threads) ASSERT_EQ(ODR_pthread_create(&t, nullptr, count_up, &c), 0);
  for (auto &t : threads) {
    EXPECT_EQ(ODR_pthread_join(&t, nullptr), 0);
    ODR_pthread_free(&t);
  }
  // Read without the lock because all four threads have been joined. The sum is 80000, and a lost
  // update would leave it lower.
  EXPECT_EQ(c.value, 4 * 20000);
  ASSERT_EQ(ODR_pthread_mutex_destroy(&c.mtx), 0);
  EXPECT_EQ(c.mtx, nullptr);
}

// Passes the trylock code back through the thread result. A lock it obtains is released at once,
// so the mutex is left as it was found.
void *try_lock(void *arg) {
  auto *mtx = static_cast<odr_pthread_mutex *>(arg);
  int r = ODR_pthread_mutex_trylock(mtx);
  if (r == 0) ODR_pthread_mutex_unlock(mtx);
  return reinterpret_cast<void *>(static_cast<intptr_t>(r));
}

// Asks from a second thread because the owner of a recursive mutex would simply get it again.
// Returns 0 if the mutex was free and EBUSY if it was held.
int trylock_from_other_thread(odr_pthread_mutex *mtx) {
  odr_pthread t = nullptr;
  // Non-fatal checks are required here: the fatal ASSERT macros return without a value and do not
  // compile in a function returning int.
  EXPECT_EQ(ODR_pthread_create(&t, nullptr, try_lock, mtx), 0);
  void *r = nullptr;
  EXPECT_EQ(ODR_pthread_join(&t, &r), 0);
  ODR_pthread_free(&t);
  return static_cast<int>(reinterpret_cast<intptr_t>(r));
}

TEST(OdrPthread, TrylockFailsWhileAnotherThreadHoldsTheMutex) {
  odr_pthread_mutex mtx = nullptr;
  ASSERT_EQ(ODR_pthread_mutex_init(&mtx, nullptr), 0);
  ASSERT_EQ(ODR_pthread_mutex_lock(&mtx), 0);
  EXPECT_EQ(trylock_from_other_thread(&mtx), EBUSY);
  EXPECT_EQ(ODR_pthread_mutex_trylock(&mtx), EBUSY);  // not recursive by default
  ASSERT_EQ(ODR_pthread_mutex_unlock(&mtx), 0);
  EXPECT_EQ(trylock_from_other_thread(&mtx), 0);
  ODR_pthread_mutex_destroy(&mtx);
}

TEST(OdrPthread, RecursiveAttributeLetsTheOwnerLockAgain) {
  odr_pthread_mutex_attr attr = nullptr;
  ASSERT_EQ(ODR_pthread_mutexattr_init(&attr), 0);
  ASSERT_EQ(ODR_pthread_mutexattr_settype(&attr, ODR_PTHREAD_MUTEX_RECURSIVE), 0);
  odr_pthread_mutex mtx = nullptr;
  ASSERT_EQ(ODR_pthread_mutex_init(&mtx, &attr), 0);
  // The attribute is destroyed before the mutex is first locked, so the mutex must have taken on
  // its type during init.
  ASSERT_EQ(ODR_pthread_mutexattr_destroy(&attr), 0);
  EXPECT_EQ(attr, nullptr);

  ASSERT_EQ(ODR_pthread_mutex_lock(&mtx), 0);
  ASSERT_EQ(ODR_pthread_mutex_lock(&mtx), 0);
  EXPECT_EQ(ODR_pthread_mutex_trylock(&mtx), 0);
  EXPECT_EQ(trylock_from_other_thread(&mtx), EBUSY);
  // Two locks and one successful trylock make three levels, so three unlocks are needed. After
  // only two, the other thread would still get EBUSY.
  for (int i = 0; i < 3; i++) ASSERT_EQ(ODR_pthread_mutex_unlock(&mtx), 0);
  EXPECT_EQ(trylock_from_other_thread(&mtx), 0);
  ODR_pthread_mutex_destroy(&mtx);
}

TEST(OdrPthread, TimedwaitWithPastDeadlineTimesOut) {
  odr_pthread_mutex mtx = nullptr;
  odr_pthread_cond cond = nullptr;
  ASSERT_EQ(ODR_pthread_mutex_init(&mtx, nullptr), 0);
  ASSERT_EQ(ODR_pthread_cond_init(&cond, nullptr), 0);
  struct timespec past = deadline_in(-1);
  // A condition wait requires the caller to hold the mutex, even when the deadline has already
  // passed.
  ODR_pthread_mutex_lock(&mtx);
  EXPECT_EQ(ODR_pthread_cond_timedwait(&cond, &mtx, &past), ODR_ETIMEDOUT);
  // Pins the wrapper's own timeout code. Callers must compare with ODR_ETIMEDOUT and not with
  // ETIMEDOUT from errno.h.
  EXPECT_EQ(ODR_ETIMEDOUT, 10000);
  // The mutex is held again after the wait.
  EXPECT_EQ(trylock_from_other_thread(&mtx), EBUSY);
  ODR_pthread_mutex_unlock(&mtx);
  ASSERT_EQ(ODR_pthread_cond_destroy(&cond), 0);
  EXPECT_EQ(cond, nullptr);
  ODR_pthread_mutex_destroy(&mtx);
}

// State shared by a waiting and a signalling thread. The flag ready is guarded by mtx and is what
// the waiter really waits for; the condition only tells it to look again.
struct handoff {
  odr_pthread_mutex mtx = nullptr;
  odr_pthread_cond cond = nullptr;
  bool ready = false;
  // Holds the code of the latest wait, and stays -1 if the thread finds ready already set and
  // never waits.
  int wait_result = -1;
};

void *wait_for_ready(void *arg) {
  auto *h = static_cast<handoff *>(arg);
  // The wait gives up this mutex while sleeping, which lets the other side set ready, and holds it
  // again when the flag is retested.
  ODR_pthread_mutex_lock(&h->mtx);
  while (!h->ready) h->wait_result = ODR_pthread_cond_wait(&h->cond, &h->mtx);
  ODR_pthread_mutex_unlock(&h->mtx);
  return nullptr;
}

// Passes in either order of events. If the test locks first, the thread sees ready and skips the
// wait; if the thread is already waiting, the signal wakes it.
TEST(OdrPthread, SignalWakesAWaiter) {
  handoff h;
  ASSERT_EQ(ODR_pthread_mutex_init(&h.mtx, nullptr), 0);
  ASSERT_EQ(ODR_pthread_cond_init(&h.cond, nullptr), 0);
  odr_pthread t = nullptr;
  ASSERT_EQ(ODR_pthread_create(&t, nullptr, wait_for_ready, &h), 0);
  ODR_pthread_mutex_lock(&h.mtx);
  // Set under the mutex, so the change cannot fall between the waiter's test of the flag and its
  // going to sleep, where the signal would be lost.
  h.ready = true;
  ASSERT_EQ(ODR_pthread_cond_signal(&h.cond), 0);
  ODR_pthread_mutex_unlock(&h.mtx);
  // The thread uses h, which lives on this stack, so it must have ended before the condition and
  // mutex are destroyed.
  ASSERT_EQ(ODR_pthread_join(&t, nullptr), 0);
  ODR_pthread_free(&t);
  ODR_pthread_cond_destroy(&h.cond);
  ODR_pthread_mutex_destroy(&h.mtx);
}

void *signal_after_flag(void *arg) {
  auto *h = static_cast<handoff *>(arg);
  ODR_pthread_mutex_lock(&h->mtx);
  h->ready = true;
  ODR_pthread_cond_signal(&h->cond);
  ODR_pthread_mutex_unlock(&h->mtx);
  return nullptr;
}

TEST(OdrPthread, TimedwaitReturnsZeroWhenSignalledBeforeTheDeadline) {
  handoff h;
  ASSERT_EQ(ODR_pthread_mutex_init(&h.mtx, nullptr), 0);
  ASSERT_EQ(ODR_pthread_cond_init(&h.cond, nullptr), 0);
  // Taken before the thread exists, so the signaller blocks until the timed wait releases the
  // mutex. This ensures that the wait is really entered and the signal cannot come too early.
  ODR_pthread_mutex_lock(&h.mtx);
  odr_pthread t = nullptr;
  ASSERT_EQ(ODR_pthread_create(&t, nullptr, signal_after_flag, &h), 0);
  struct timespec deadline = deadline_in(10);
  int r = 0;
  while (!h.ready && r == 0) r = ODR_pthread_cond_timedwait(&h.cond, &h.mtx, &deadline);
  ODR_pthread_mutex_unlock(&h.mtx);
  // Zero means the loop ended through the flag. A timeout would have left ODR_ETIMEDOUT here.
  EXPECT_EQ(r, 0);
  EXPECT_TRUE(h.ready);
  ASSERT_EQ(ODR_pthread_join(&t, nullptr), 0);
  ODR_pthread_free(&t);
  ODR_pthread_cond_destroy(&h.cond);
  ODR_pthread_mutex_destroy(&h.mtx);
}

// Programming errors end the process through VAS_Fail.
TEST(OdrPthreadDeathTest, WrongOrDestroyedHandlesAndBadArgumentsAbort) {
  // Threads of earlier tests may still be ending; re-executing the binary
  // for each death test is safe with threads around.
  const std::string saved_style = GTEST_FLAG_GET(death_test_style);
  // The flag applies to the whole process, so the saved style is put back at the end for tests
  // that run later.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto aborts = testing::KilledBySignal(SIGABRT);
  // A live mutex handle passed as a condition: the pointer is valid, so only the magic check can
  // tell the types apart. Each block runs in a child process, where the lowered core limit and the
  // abort do not touch the test itself.
  EXPECT_EXIT(
      {
        odr_test::no_core_files();
        odr_pthread_mutex mtx = nullptr;
        ODR_pthread_mutex_init(&mtx, nullptr);
        auto *as_cond = reinterpret_cast<odr_pthread_cond *>(&mtx);
        ODR_pthread_cond_signal(as_cond);
      },
      aborts, "");
  // Destroy sets the handle to null, so the lock that follows meets a null handle and must abort
  // instead of using it.
  EXPECT_EXIT(
      {
        odr_test::no_core_files();
        odr_pthread_mutex mtx = nullptr;
        ODR_pthread_mutex_init(&mtx, nullptr);
        ODR_pthread_mutex_destroy(&mtx);
        ODR_pthread_mutex_lock(&mtx);
      },
      aborts, "");
  // The attribute itself is valid here; it is the type value 0 that must be refused.
  EXPECT_EXIT(
      {
        odr_test::no_core_files();
        odr_pthread_mutex_attr attr = nullptr;
        ODR_pthread_mutexattr_init(&attr);
        ODR_pthread_mutexattr_settype(&attr, 0);
      },
      aborts, "");
  // Thread attributes are not accepted, so any non-null pointer must abort. The address of an int
  // is enough to show it.
  EXPECT_EXIT(
      {
        odr_test::no_core_files();
        odr_pthread t = nullptr;
        int not_null = 0;
        ODR_pthread_create(&t, &not_null, add_one, nullptr);
      },
      aborts, "");
  EXPECT_EXIT(
      {
        odr_test::no_core_files();
        odr_pthread_cond cond = nullptr;
        int not_null = 0;
        ODR_pthread_cond_init(&cond, &not_null);
      },
      aborts, "");
  // Unlike a null attribute pointer, which selects the defaults, this is a valid pointer to a
  // handle that was never initialised, and it must abort.
  EXPECT_EXIT(
      {
        odr_test::no_core_files();
        odr_pthread_mutex_attr missing = nullptr;
        odr_pthread_mutex mtx = nullptr;
        ODR_pthread_mutex_init(&mtx, &missing);
      },
      aborts, "");
  GTEST_FLAG_SET(death_test_style, saved_style);
}

}  // namespace
