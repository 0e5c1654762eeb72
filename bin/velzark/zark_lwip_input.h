/*
 * zark_lwip_input: how packets from peers enter the exit node's stack, the
 * counterpart of zark_lwip_peers (how the stack's packets leave). The stack
 * glue (zark_lwip) implements it; the peer servers feed the stack only
 * through it.
 *
 * Threads: input() on any thread. input_held() and input_run_end() on the
 * thread that receives packets in runs and ends each run, the ICE library's
 * (g_role_ice): input_run_end() takes the stack's core lock when it feeds
 * the stack itself, so the caller holds neither it nor a lock that comes
 * after it.
 */
#ifndef ZARK_LWIP_INPUT_H
#define ZARK_LWIP_INPUT_H

#include <stdint.h>

#include "zark_lwip_core.h"
#include "zark_thread_roles.h"

namespace vel {

class zark_lwip_input {
 public:
  // One whole IP packet, IP header first, at most one tunnel MTU long: copied
  // and queued for the stack thread without waiting for the stack. A full
  // queue drops it (counted and logged); a longer packet is dropped with a
  // (throttled) warning.
  virtual void input(const void *data, int32_t length) = 0;
  // The same, but nothing is posted: true when the caller must end its run
  // with input_run_end() (or the function of deferred_run_end()) before it
  // waits for more packets.
  virtual bool input_held(const void *data, int32_t length) REQUIRES(g_role_ice) = 0;
  // Feeds the queued packets to the stack, on this thread or posted to the
  // stack thread as zark_lwip_runs_here (zark_lwip_place.h) decides.
  virtual void input_run_end() REQUIRES(g_role_ice) EXCLUDES(g_lwip_core) = 0;
  // input_run_end() as a plain function for a call put off to the end of a
  // receive run: the queue and the stack are process-wide, so it stays safe
  // to call after this object is gone. Its argument is ignored.
  using run_end_fn = void (*)(void *);
  virtual run_end_fn deferred_run_end() const = 0;

 protected:
  ~zark_lwip_input() = default;
};

}  // namespace vel

#endif
