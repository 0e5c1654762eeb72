/*
 * zark_thread_roles: the daemon's data-path threads as capabilities that
 * clang's thread-safety analysis checks, the way it checks the locks
 * (vlck.h). A role is held by the thread that plays it, for that thread's
 * whole life:
 *
 *   g_role_ice         the ICE library's thread (zark_ice_loop): libnice's
 *                      receive callback, the loop's GLib sources, the batch
 *                      end, the receive path of the peer connections
 *   g_role_stack       lwIP's own thread (tcpip_thread): posted records,
 *                      stack timers. Stack work as such needs the core lock
 *                      (g_lwip_core), which two more threads take for short
 *                      runs; this role is the thread itself, the one that
 *                      must never wait for its own mailbox
 *   g_role_backend     the stack glue's back-end thread (zark_lwip): the
 *                      proxies' poll loop, the timer wheel, the access log
 *   g_role_tun_reader  client mode's manager thread, which reads the TUN
 *                      device and sends to the exit node
 *   g_role_control     the main thread once it runs control commands
 *                      (zark_opaque, the control queue's pops)
 *
 * What may run only on one of them says REQUIRES(g_role_x), what only that
 * thread touches is GUARDED_BY(g_role_x), and what must not run there (a
 * blocking wait for that very thread) says EXCLUDES(g_role_x). The analysis
 * cannot follow a thread into the C libraries that call us, so the code
 * that a role's thread enters says so once: the thread's entry function
 * calls become(), and a callback the library runs on that thread (libnice's
 * receive callback, a GSource's, a record posted to the stack) calls
 * assert_held(). From there on the analysis counts the role as held.
 *
 * Cost: none in a release build (NDEBUG), where both calls are empty. A
 * debug build marks the thread in a thread-local word at become() and
 * checks the mark at assert_held(), so a callback that the library runs on
 * another thread than documented stops the process at once.
 *
 * Threads: any; become() and assert_held() look at the calling thread only.
 */
#ifndef ZARK_THREAD_ROLES_H
#define ZARK_THREAD_ROLES_H

#include "vas.h"
#include "vlck.h"

namespace vel {

class CAPABILITY("role") zark_thread_role {
 public:
  constexpr zark_thread_role(unsigned bit, const char *name) : m_bit(1u << bit), m_name(name) {}
  zark_thread_role(const zark_thread_role &) = delete;
  zark_thread_role &operator=(const zark_thread_role &) = delete;

  // The calling thread plays this role from now until it ends. Only at the
  // start of the thread's own entry function.
  void become() ASSERT_CAPABILITY(this) {
#ifndef NDEBUG
    t_roles |= m_bit;
#endif
  }
  // The calling thread plays this role: a callback entered from C code on
  // that thread. Debug builds check it.
  void assert_held() const ASSERT_CAPABILITY(this) {
#ifndef NDEBUG
    if ((t_roles & m_bit) == 0) VAS_Fail(m_name, __FILE__, __LINE__, "thread plays the role", 0);
#endif
  }
  const char *name() const { return m_name; }

  // For its scope the calling thread stands in for the role's thread, which
  // does not run (yet or any more): the work would otherwise have nowhere to
  // go. The callee still asserts the role; in a release build this is empty.
  class stand_in {
   public:
    explicit stand_in(const zark_thread_role &role) {
#ifndef NDEBUG
      m_saved = t_roles;
      t_roles |= role.m_bit;
#else
      (void)role;
#endif
    }
    ~stand_in() {
#ifndef NDEBUG
      t_roles = m_saved;
#endif
    }
    stand_in(const stand_in &) = delete;
    stand_in &operator=(const stand_in &) = delete;

#ifndef NDEBUG
   private:
    unsigned m_saved;
#endif
  };

 private:
#ifndef NDEBUG
  static inline thread_local unsigned t_roles = 0;
#endif
  // Read only by debug builds.
  [[maybe_unused]] const unsigned m_bit;
  const char *const m_name;
};

inline zark_thread_role g_role_ice{0, "ice"};
inline zark_thread_role g_role_stack{1, "stack"};
inline zark_thread_role g_role_backend{2, "back-end"};
inline zark_thread_role g_role_tun_reader{3, "TUN reader"};
inline zark_thread_role g_role_control{4, "control"};

}  // namespace vel

#endif
