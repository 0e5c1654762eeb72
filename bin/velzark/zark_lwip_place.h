/*
 * zark_lwip_place: the one decision where stack work runs that a thread
 * other than the stack thread has in hand (the ICE library's thread with a
 * run of packets from peers, the back-end with what it read from the
 * proxies' sockets): on that thread, under the core lock, or posted to the
 * stack thread.
 *
 * Little work runs where it is: a lone request, its answer and their ACKs
 * then cross no other thread and wake none. So does a client's burst of up
 * to a window of segments (the stack's window is 32 KiB, 35 full segments):
 * it arrives at once when the client's kernel sends it as one message, and
 * is answered sooner fed here in small batches than posted. Much work (a
 * longer run, a bulk transfer from the back-end) is posted, so that the
 * thread reads its next run while the stack works on this one.
 *
 * Threads: any; it only decides.
 */
#ifndef ZARK_LWIP_PLACE_H
#define ZARK_LWIP_PLACE_H

#include <stddef.h>

namespace vel {

enum class zark_lwip_work {
  input_run,    // queued packets from peers, at the end of a receive run
  tcp_writes,   // one back-end pass's reads for the TCP proxy, one request each
  udp_replies,  // one back-end pass's datagrams for the UDP proxy
};

// Pieces of work of each kind that the thread still runs itself.
inline constexpr size_t k_zark_lwip_here_input_max = 64;
inline constexpr size_t k_zark_lwip_here_tcp_writes_max = 4;
inline constexpr size_t k_zark_lwip_here_udp_replies_max = 16;

// True: the caller runs the count pieces of work itself, under the core
// lock. False: it posts them to the stack thread. bulk: the work belongs to
// a bulk transfer (a read filled its buffer, or the client has not yet
// taken what was sent), which is always posted.
constexpr bool zark_lwip_runs_here(zark_lwip_work kind, size_t count, bool bulk = false) {
  if (bulk) return false;
  switch (kind) {
    case zark_lwip_work::input_run:
      return count <= k_zark_lwip_here_input_max;
    case zark_lwip_work::tcp_writes:
      return count <= k_zark_lwip_here_tcp_writes_max;
    case zark_lwip_work::udp_replies:
      return count <= k_zark_lwip_here_udp_replies_max;
  }
  return false;
}

}  // namespace vel

#endif
