/*
 * zark_lwip_inq: the queue of packets from peers on their way into the
 * stack. Any thread pushes (the ICE library's thread, the TUN harness's
 * reader); whoever feeds the stack takes them in batches under the core
 * lock (the stack thread's drain job, or the ICE library's thread at the
 * end of a short receive run). At most one drain job is
 * meant to be posted to the stack thread at a time: push() says when one is
 * needed, and claim_post() lets the back-end post it when a push could not.
 *
 * The queue holds whole packets up to a fixed count. A packet beyond that is
 * dropped and counted, never silently: the glue logs the count.
 *
 * Threads: any; one mutex guards the packets and the posted mark.
 */
#ifndef ZARK_LWIP_INQ_H
#define ZARK_LWIP_INQ_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <deque>
#include <vector>

#include "vlck.h"

struct pbuf;

namespace vel {

class zark_lwip_inq {
 public:
  enum class push_result {
    queued,       // a drain job is already on its way
    queued_post,  // the caller must post a drain job (the mark is set)
    dropped,      // the queue is full: the caller frees the packet
  };

  explicit zark_lwip_inq(size_t max_packets) : m_max(max_packets) {}
  // Frees what is still queued.
  ~zark_lwip_inq();
  zark_lwip_inq(const zark_lwip_inq &) = delete;
  zark_lwip_inq &operator=(const zark_lwip_inq &) = delete;

  push_result push(struct pbuf *p);

  // Moves up to max packets, oldest first, to the end of out. Returns true
  // when packets remain (the posted mark stays set: the caller posts the
  // next drain), false when the queue is empty (the mark is cleared).
  bool take(std::vector<struct pbuf *> &out, size_t max);

  // A post of the drain job failed: the mark is cleared, so that
  // claim_post() hands the job to someone who may wait for the mailbox.
  void post_failed();

  // True, with the mark set, when packets wait and no drain is posted.
  bool claim_post();

  // Packets dropped since the last call.
  uint64_t take_drops() { return m_drops.exchange(0); }

  size_t size();

 private:
  const size_t m_max;
  vlck_mutex m_lock;
  std::deque<struct pbuf *> m_packets GUARDED_BY(m_lock);
  bool m_posted GUARDED_BY(m_lock) = false;  // a drain job is on its way
  std::atomic<uint64_t> m_drops{0};
};

}  // namespace vel

#endif
