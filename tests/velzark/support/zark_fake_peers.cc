/*
 * Packets from the stack are either handed straight to a forward function or appended to a list
 * under the mutex, with a wake-up for waiting tests. The wait functions check a condition over
 * that list and return copies, so packets stay counted for later waits until take empties the
 * list. Batch runs and origin questions are recorded separately, and take leaves them in place.
 */
#include "zark_fake_peers.h"

#include <algorithm>

namespace vel::test {

void fake_peers::netif_output(const uint8_t *buf, uint16_t len, uint32_t nexthop) {
  // Set only by the constructor, so it can be read without the mutex.
  if (m_forward) {
    m_forward(buf, len, nexthop);
    return;
  }
  std::lock_guard<std::mutex> g(m_mutex);
  m_packets.push_back({bytes(buf, buf + len), nexthop});
  m_cond.notify_all();
}

void fake_peers::netif_output_batch(const zark_packet *packets, size_t count, uint32_t nexthop) {
  if (!m_forward) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_runs.push_back({count, nexthop});
  }
  // The lock scope has closed by now: netif_output locks the same non-recursive mutex for each
  // packet.
  zark_lwip_peers::netif_output_batch(packets, count, nexthop);
}

std::string fake_peers::get_origin_ip_from_local_ip(uint32_t local_ip) {
  std::lock_guard<std::mutex> g(m_mutex);
  if (!m_forward) m_asked.push_back(local_ip);
  // A find, not operator[], which would store an empty origin and hide the default from then on.
  auto it = m_origins.find(local_ip);
  return it == m_origins.end() ? m_default_origin : it->second;
}

void fake_peers::set_origin(uint32_t local_ip, std::string origin) {
  std::lock_guard<std::mutex> g(m_mutex);
  m_origins[local_ip] = std::move(origin);
}

void fake_peers::set_default_origin(std::string origin) {
  std::lock_guard<std::mutex> g(m_mutex);
  m_default_origin = std::move(origin);
}

std::vector<uint32_t> fake_peers::origins_asked() {
  std::lock_guard<std::mutex> g(m_mutex);
  return m_asked;
}

std::vector<size_t> fake_peers::runs_to(uint32_t nexthop) {
  std::lock_guard<std::mutex> g(m_mutex);
  std::vector<size_t> r;
  for (const auto &run : m_runs)
    if (run.second == nexthop) r.push_back(run.first);
  return r;
}

std::vector<sent_packet> fake_peers::wait(
    const std::function<bool(const std::vector<sent_packet> &)> &done,
    std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> g(m_mutex);
  // done runs with the mutex held, so it must not call back into this object.
  m_cond.wait_for(g, timeout, [&] { return done(m_packets); });
  return m_packets;
}

namespace {

// Whether p is an IPv4 packet sent to dst (parse_ip would take it), without
// copying it: the wait's condition is asked again after every packet the
// stack sends, and copying everything each time made a wait for thousands
// of packets quadratic.
bool sent_to(const bytes &p, uint32_t dst) {
  if (p.size() < 20 || (p[0] >> 4) != 4) return false;
  // A first byte of 0x45 gives 5 * 4 = 20 header bytes, 0x46 gives 24.
  size_t hlen = size_t(p[0] & 0x0f) * 4;
  return hlen >= 20 && p.size() >= hlen && get16(p, 2) == p.size() && get32(p, 16) == dst;
}

std::vector<sent_packet> packets_to(const std::vector<sent_packet> &packets, uint32_t dst) {
  std::vector<sent_packet> r;
  for (const auto &p : packets)
    if (sent_to(p.data, dst)) r.push_back(p);
  return r;
}

}  // namespace

std::vector<sent_packet> fake_peers::wait_for(uint32_t dst, size_t count,
                                              std::chrono::milliseconds timeout) {
  // After a timeout the result may hold fewer than count packets.
  return packets_to(wait(
                        [&](const std::vector<sent_packet> &ps) {
                          return size_t(std::count_if(ps.begin(), ps.end(), [&](const auto &p) {
                                   return sent_to(p.data, dst);
                                 })) >= count;
                        },
                        timeout),
                    dst);
}

std::vector<bytes> fake_peers::take(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> g(m_mutex);
  m_cond.wait_for(g, timeout, [&] { return !m_packets.empty(); });
  std::vector<bytes> r;
  r.reserve(m_packets.size());
  for (auto &p : m_packets) r.push_back(std::move(p.data));
  // Cleared under the same lock as the moves, so no packet arriving in between is lost.
  m_packets.clear();
  return r;
}

}  // namespace vel::test
