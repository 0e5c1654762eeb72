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
 * When a run that the ICE thread feeds itself goes in (zark_lwip_run_feed):
 * its first packet at once, so a lone request waits for no further turn of
 * the loop; then each batch as soon as it is complete, while the run is
 * still a client's burst, so the stack's acknowledgement of the burst's
 * start leaves while the rest is still being read (the sender's window is
 * that burst: it sends on only once it hears); the rest when the run ends.
 *
 * Threads: any; it only decides.
 */
#ifndef ZARK_LWIP_PLACE_H
#define ZARK_LWIP_PLACE_H

#include <stddef.h>
#include <stdint.h>

namespace vel {

enum class zark_lwip_work {
  input_run,    // queued packets from peers, at the end of a receive run
  tcp_writes,   // one back-end pass's reads for the TCP proxy, one request each
  udp_replies,  // one back-end pass's datagrams for the UDP proxy
};

// Pieces of work of each kind that the thread still runs itself.
inline constexpr size_t k_zark_lwip_here_input_max = 64;
// Packets from peers that the stack takes in one go. What a batch makes the
// stack send (its acknowledgements, the window that its socket writes open)
// leaves when the batch ends, so a client's burst is answered every this
// many segments, and the client sends on while the rest is taken in.
inline constexpr size_t k_zark_lwip_input_batch = 16;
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

// When the ICE thread feeds the input queue's packets while it reads a
// receive run. One per thread, shared by every client's server like the
// queue: a run is the queue's, whichever clients its packets come from.
class zark_lwip_run_feed {
 public:
  enum class step {
    none,        // the packet waits for a feed already due, or the stack thread's
    now,         // feed the queued packets now (input_run_end)
    at_run_end,  // feed them when the run ends (the batch-end call)
  };

  // A packet was held in the queue during receive round `round`; must_end:
  // input_held said that this thread must end the queue's run. Packets that
  // join a queue the stack thread drains (a drain job is on its way) are
  // its to take, and none goes in here until the queue is empty again.
  constexpr step held(bool must_end, uint64_t round) {
    if (round != m_round) {
      m_round = round;
      m_run = 0;
      m_owed = 0;
      m_fed_at_once = false;
    }
    m_run++;
    if (must_end) {
      if (!m_fed_at_once) {
        m_fed_at_once = true;
        return step::now;
      }
      m_owed = 1;
      return step::at_run_end;
    }
    if (m_owed == 0) return step::none;
    if (++m_owed < k_zark_lwip_input_batch || m_run > k_zark_lwip_here_input_max) return step::none;
    m_owed = 0;
    return step::now;
  }

 private:
  uint64_t m_round = 0;
  size_t m_run = 0;            // packets held in this round
  size_t m_owed = 0;           // of them, queued since this thread's last feed and its to feed
  bool m_fed_at_once = false;  // this round's first packet of ours went in at once
};

}  // namespace vel

#endif
