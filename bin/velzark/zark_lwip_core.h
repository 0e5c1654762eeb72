/*
 * zark_lwip_core: the stack's core lock as a lock the thread-safety analysis
 * knows (vlck.h). The stack thread holds it while it runs stack work (input
 * packets, timers, posted records, callbacks), and lwIP's own functions
 * check it. The glue's stack-thread state is GUARDED_BY(g_lwip_core), and
 * functions that must run under it say REQUIRES(g_lwip_core).
 *
 * Stack callbacks are entered from lwIP's C code, which the analysis does
 * not see: each begins with LWIP_ASSERT_CORE_LOCKED(), which in C++ is
 * g_lwip_core.assert_held() (lwipopts.h): lwIP's run-time check that this
 * thread holds the lock, and the point from which the analysis counts it as
 * held.
 *
 * It is the first lock of the order (docs/locking.md): code under it may take
 * the proxies' session locks and the locks after them, never the reverse.
 */
#ifndef ZARK_LWIP_CORE_H
#define ZARK_LWIP_CORE_H

#include "vlck.h"

extern "C" {
void sys_check_core_locking(void);
void sys_lock_tcpip_core(void);
void sys_unlock_tcpip_core(void);
}

namespace vel {

class CAPABILITY("mutex") zark_lwip_core_mutex {
 public:
  // For a thread other than the stack thread that must touch the stack
  // directly (the stack thread already holds the lock while it runs work).
  void lock() ACQUIRE() { sys_lock_tcpip_core(); }
  void unlock() RELEASE() { sys_unlock_tcpip_core(); }
  // Asserts (fatally) that this thread holds the lock once the stack runs.
  void assert_held() const ASSERT_CAPABILITY(this) { sys_check_core_locking(); }
};

// The one core lock of the process-wide stack.
inline zark_lwip_core_mutex g_lwip_core;

// Holds the stack's core lock for its scope, on a thread other than the
// stack thread (which holds it already while it runs stack work).
class SCOPED_CAPABILITY zark_lwip_core_lock {
 public:
  zark_lwip_core_lock() ACQUIRE(g_lwip_core) { g_lwip_core.lock(); }
  ~zark_lwip_core_lock() RELEASE() { g_lwip_core.unlock(); }
  zark_lwip_core_lock(const zark_lwip_core_lock &) = delete;
  zark_lwip_core_lock &operator=(const zark_lwip_core_lock &) = delete;
};

}  // namespace vel

#endif
