/*
 * zark_lwip_inq: the stack's input queue (see the header).
 * Threads: any.
 */
#include "zark_lwip_inq.h"

#include "lwip/pbuf.h"

namespace vel {

zark_lwip_inq::~zark_lwip_inq() {
  for (struct pbuf *p : m_packets) pbuf_free(p);
}

zark_lwip_inq::push_result zark_lwip_inq::push(struct pbuf *p) {
  vlck_guard guard(m_lock);
  if (m_packets.size() >= m_max) {
    m_drops.fetch_add(1);
    return push_result::dropped;
  }
  m_packets.push_back(p);
  // Three pushes into an idle queue return queued_post, queued, queued: one drain serves them all.
  if (m_posted) return push_result::queued;
  m_posted = true;
  return push_result::queued_post;
}

bool zark_lwip_inq::take(std::vector<struct pbuf *> &out, size_t max) {
  vlck_guard guard(m_lock);
  for (size_t i = 0; i < max && !m_packets.empty(); i++) {
    out.push_back(m_packets.front());
    m_packets.pop_front();
  }
  // Emptiness is tested and the mark cleared under push()'s lock, so a packet arriving just
  // afterwards asks for a new drain. With 40 queued and max 32, 8 remain and the mark stays.
  if (m_packets.empty()) {
    m_posted = false;
    return false;
  }
  return true;
}

void zark_lwip_inq::post_failed() {
  vlck_guard guard(m_lock);
  // The packets stay queued; the next push() may also claim the post.
  m_posted = false;
}

bool zark_lwip_inq::claim_post() {
  vlck_guard guard(m_lock);
  // Test and set share one lock hold, so two racing callers cannot both get true.
  if (m_posted || m_packets.empty()) return false;
  m_posted = true;
  return true;
}

size_t zark_lwip_inq::size() {
  vlck_guard guard(m_lock);
  return m_packets.size();
}

}  // namespace vel
