/*
 * zark_lwip_udp_proxy_sess: the UDP proxy's session table (see the header).
 * Threads: whichever thread holds the UDP proxy's session lock.
 */
#include "zark_lwip_udp_proxy_sess.h"

#include <string.h>

#include "vas.h"

namespace vel {

namespace {

constexpr uint32_t k_fnv_start = 0x2000023;
constexpr uint32_t k_fnv_prime = 16777619;

// Multiplies before the xor, as FNV-1 does (FNV-1a swaps the two); the product wraps modulo 2^32.
uint32_t fnv1(uint32_t h, uint8_t byte) { return (h * k_fnv_prime) ^ byte; }

}  // namespace

uint32_t zark_lwip_udp_proxy_hash(uint32_t src_addr, uint16_t src_port) {
  uint8_t addr[4];
  memcpy(addr, &src_addr, sizeof(addr));
  uint32_t h = k_fnv_start;
  for (uint8_t b : addr) h = fnv1(h, b);
  h = fnv1(h, (uint8_t)(src_port & 0xff));
  h = fnv1(h, (uint8_t)(src_port >> 8));
  return h;
}

zark_lwip_udp_sess_table::zark_lwip_udp_sess_table(size_t elements) {
  assert_(elements > 0);
  // A power of two lets hash & m_mask stand in for a modulo: 600 elements give 512 buckets and
  // mask 511.
  size_t buckets = 1;
  while (buckets * 2 <= elements) buckets *= 2;
  m_buckets.resize(buckets);
  m_mask = (uint32_t)(buckets - 1);
}

zark_lwip_udp_sess *zark_lwip_udp_sess_table::find(uint32_t src_addr, uint16_t src_port,
                                                   const struct udp_pcb *pcb, uint32_t hash) const {
  for (zark_lwip_udp_sess *sp : m_buckets[hash & m_mask]) {
    // Different endpoints can share a bucket, so the whole key is compared.
    if (sp->src_addr == src_addr && sp->src_port == src_port && sp->pcb == pcb) return sp;
  }
  return nullptr;
}

int zark_lwip_udp_sess_table::sessions_of(uint32_t src_addr) const {
  // Looks up with find, since operator[] would add a zero entry for an address without sessions.
  auto it = m_per_client.find(src_addr);
  return it == m_per_client.end() ? 0 : it->second;
}

zark_lwip_udp_sess *zark_lwip_udp_sess_table::insert(std::unique_ptr<zark_lwip_udp_sess> sp) {
  zark_lwip_udp_sess *raw = sp.get();
  auto &bucket = m_buckets[raw->hash & m_mask];
  bucket.push_front(raw);
  // The stored iterators let remove unlink without a search; list iterators stay valid while other
  // sessions come and go.
  raw->bucket_link = bucket.begin();
  m_list.push_back(std::move(sp));
  raw->list_link = std::prev(m_list.end());
  m_per_client[raw->src_addr]++;
  m_count++;
  return raw;
}

std::unique_ptr<zark_lwip_udp_sess> zark_lwip_udp_sess_table::remove(zark_lwip_udp_sess *sp) {
  CHECK_MAGIC(sp, ZARK_LWIP_UDP_PROXY_SESS_MAGIC);
  m_buckets[sp->hash & m_mask].erase(sp->bucket_link);
  // Ownership moves out before the erase, which would otherwise destroy the session while
  // sp->src_addr is still needed below.
  std::unique_ptr<zark_lwip_udp_sess> owned = std::move(*sp->list_link);
  m_list.erase(sp->list_link);
  auto it = m_per_client.find(sp->src_addr);
  assert_(it != m_per_client.end());
  // Dropping the entry at zero keeps the map to addresses that hold sessions.
  if (--it->second == 0) m_per_client.erase(it);
  m_count--;
  return owned;
}

}  // namespace vel
