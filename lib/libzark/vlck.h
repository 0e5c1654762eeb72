/*
 * Locks the compiler can check: Clang's thread-safety attributes as macros,
 * a mutex, a scoped guard, a guard that can unlock and lock again, and a
 * condition variable whose waits say which mutex they need.
 *
 * Put GUARDED_BY(mutex) on every member a mutex guards, PT_GUARDED_BY on a
 * pointer whose target it guards, and REQUIRES(mutex) on every function
 * whose caller must hold it (such functions are named ...Locked/..._locked).
 * A Clang build with -Wthread-safety then rejects any access without the
 * lock. The analysis takes a lambda for a function of its own: one that a
 * locked function runs on the spot (std::find_if's test) and that touches
 * guarded members says REQUIRES(mutex) as well. Under gcc the macros expand to nothing and the
 * types are thin wrappers over std::mutex and std::condition_variable.
 *
 * Lock order: docs/locking.md lists every lock from the stack's core lock
 * outward, which may be taken while holding which, and the rule for
 * callbacks.
 *
 * Threads: any; the types are as thread-safe as their std counterparts.
 */
#ifndef VLCK_H
#define VLCK_H

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define VLCK_ATTR(x) __attribute__((x))
#else
#define VLCK_ATTR(x)
#endif

/* A type whose objects are locks ("mutex" in the analysis's messages). */
#define CAPABILITY(name) VLCK_ATTR(capability(name))
/* An RAII type that holds a lock from construction to destruction. */
#define SCOPED_CAPABILITY VLCK_ATTR(scoped_lockable)
/* A member read or written only with the lock held. */
#define GUARDED_BY(lock) VLCK_ATTR(guarded_by(lock))
/* A pointer member whose target is read or written only with the lock held. */
#define PT_GUARDED_BY(lock) VLCK_ATTR(pt_guarded_by(lock))
/* The caller must hold the lock(s), and still holds them on return. */
#define REQUIRES(...) VLCK_ATTR(requires_capability(__VA_ARGS__))
/* The caller must not hold the lock(s): the function takes them itself. */
#define EXCLUDES(...) VLCK_ATTR(locks_excluded(__VA_ARGS__))
/* The function takes the lock(s) (on return the caller holds them). */
#define ACQUIRE(...) VLCK_ATTR(acquire_capability(__VA_ARGS__))
/* The function gives the lock(s) up (the caller held them). */
#define RELEASE(...) VLCK_ATTR(release_capability(__VA_ARGS__))
/* The function takes the lock(s) when it returns the given value. */
#define TRY_ACQUIRE(...) VLCK_ATTR(try_acquire_capability(__VA_ARGS__))
/* A run-time check that the lock is held; the analysis trusts it from there. */
#define ASSERT_CAPABILITY(lock) VLCK_ATTR(assert_capability(lock))
/* The function returns (a reference to) the given lock. */
#define RETURN_CAPABILITY(lock) VLCK_ATTR(lock_returned(lock))
/* Lock order between locks, checked with -Wthread-safety-beta. */
#define ACQUIRED_AFTER(...) VLCK_ATTR(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) VLCK_ATTR(acquired_before(__VA_ARGS__))
/* Turns the analysis off for one function. Every use says beside it why the
 * analysis cannot follow that function's locking. */
#define NO_THREAD_SAFETY_ANALYSIS VLCK_ATTR(no_thread_safety_analysis)

namespace vel {

class vlck_cond;

// A non-recursive mutex (vlck_mutex) that the analysis knows as a lock.
class CAPABILITY("mutex") vlck_mutex {
 public:
  vlck_mutex() = default;
  vlck_mutex(const vlck_mutex &) = delete;
  vlck_mutex &operator=(const vlck_mutex &) = delete;

  void lock() ACQUIRE() { m_native.lock(); }
  void unlock() RELEASE() { m_native.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_native.try_lock(); }

 private:
  friend class vlck_cond;
  std::mutex m_native;
};

// Holds a mutex for its own lifetime (std::lock_guard).
class SCOPED_CAPABILITY vlck_guard {
 public:
  explicit vlck_guard(vlck_mutex &mutex) ACQUIRE(mutex) : m_mutex(mutex) { m_mutex.lock(); }
  ~vlck_guard() RELEASE() { m_mutex.unlock(); }
  vlck_guard(const vlck_guard &) = delete;
  vlck_guard &operator=(const vlck_guard &) = delete;

 private:
  vlck_mutex &m_mutex;
};

// Holds a mutex from construction, may give it up and take it again in
// between, and gives it up at destruction if it then holds it.
class SCOPED_CAPABILITY vlck_unique {
 public:
  explicit vlck_unique(vlck_mutex &mutex) ACQUIRE(mutex) : m_mutex(mutex) { m_mutex.lock(); }
  ~vlck_unique() RELEASE() {
    if (m_held) m_mutex.unlock();
  }
  vlck_unique(const vlck_unique &) = delete;
  vlck_unique &operator=(const vlck_unique &) = delete;

  void lock() ACQUIRE() {
    m_mutex.lock();
    m_held = true;
  }
  void unlock() RELEASE() {
    m_held = false;
    m_mutex.unlock();
  }

 private:
  vlck_mutex &m_mutex;
  bool m_held = true;
};

// A condition variable over vlck_mutex. Each wait needs the mutex held (by
// any guard), gives it up while it sleeps and holds it again on return.
// Waits may return without a notification, so callers loop over their
// condition, which the analysis then checks like any other guarded access:
//
//   vlck_guard hold(m_mutex);
//   while (m_queue.empty()) m_cond.wait(m_mutex);
class vlck_cond {
 public:
  using clock = std::chrono::steady_clock;

  vlck_cond() = default;
  vlck_cond(const vlck_cond &) = delete;
  vlck_cond &operator=(const vlck_cond &) = delete;

  void notify_one() noexcept { m_cond.notify_one(); }
  void notify_all() noexcept { m_cond.notify_all(); }

  void wait(vlck_mutex &mutex) REQUIRES(mutex) {
    std::unique_lock<std::mutex> native(mutex.m_native, std::adopt_lock);
    m_cond.wait(native);
    native.release();  // the caller's guard still owns the mutex
  }

  // False once the deadline has passed (the mutex is held again either way).
  bool wait_until(vlck_mutex &mutex, clock::time_point deadline) REQUIRES(mutex) {
    std::unique_lock<std::mutex> native(mutex.m_native, std::adopt_lock);
    std::cv_status status = m_cond.wait_until(native, deadline);
    native.release();
    return status == std::cv_status::no_timeout;
  }

 private:
  std::condition_variable m_cond;
};

}  // namespace vel

#endif
