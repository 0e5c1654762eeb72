// Worker threads of the signalling server: one per waiting job up to the
// ceiling, then jobs queue; shutdown still runs what was queued.
#include "worker_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vel {
namespace {

using namespace std::chrono_literals;

// Jobs that hold their worker until released, like slow connections.
class held_jobs {
 public:
  std::function<void()> job() {
    return [this] {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_started++;
      m_changed.notify_all();
      m_changed.wait_for(lock, 20s, [this] { return m_released; });
      m_finished++;
      m_changed.notify_all();
    };
  }
  // Waits up to 10 s for `count` jobs to have started.
  bool started(int count) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, 10s, [&] { return m_started >= count; });
  }
  bool finished(int count) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, 10s, [&] { return m_finished >= count; });
  }
  int started_now() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_started;
  }
  void release() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_released = true;
    m_changed.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  int m_started = 0;
  int m_finished = 0;
  bool m_released = false;
};

// The fault this guards against: a fixed pool where held jobs keep the
// next one from starting at all.
TEST(WorkerPool, EveryHeldJobGetsAWorkerOfItsOwnBelowTheCeiling) {
  held_jobs held;
  worker_pool pool(64);
  constexpr int kHeld = 40;
  for (int i = 0; i < kHeld; i++) pool.enqueue(held.job());
  EXPECT_TRUE(held.started(kHeld));
  EXPECT_EQ(pool.worker_count(), static_cast<std::size_t>(kHeld));
  held.release();
  EXPECT_TRUE(held.finished(kHeld));
}

TEST(WorkerPool, PastTheCeilingJobsWaitForAFreeWorker) {
  held_jobs held;
  worker_pool pool(3);
  for (int i = 0; i < 6; i++) pool.enqueue(held.job());
  ASSERT_TRUE(held.started(3));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(held.started_now(), 3);
  EXPECT_EQ(pool.worker_count(), 3u);
  held.release();
  EXPECT_TRUE(held.finished(6));
  EXPECT_EQ(pool.worker_count(), 3u);
}

TEST(WorkerPool, ShutdownRunsQueuedJobsAndLaterOnesInPlace) {
  held_jobs held;
  auto pool = std::make_unique<worker_pool>(1);
  pool->enqueue(held.job());
  pool->enqueue(held.job());
  ASSERT_TRUE(held.started(1));
  held.release();
  pool->shutdown();  // joins after both ran
  EXPECT_TRUE(held.finished(2));
  bool ran = false;
  pool->enqueue([&ran] { ran = true; });
  EXPECT_TRUE(ran);
  pool.reset();  // a second shutdown is harmless
}

}  // namespace
}  // namespace vel
