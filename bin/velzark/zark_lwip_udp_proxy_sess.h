/*
 * zark_lwip_udp_proxy_sess: the UDP proxy's sessions and their table. A
 * session is one client endpoint (client address and source port, on the
 * stack's one UDP PCB) with one outbound host socket, used for every
 * destination that endpoint talks to; the destination is not part of the
 * key. The table keeps every session in creation order and in 512 hash
 * buckets, and counts the sessions of each client address for the
 * per-client cap.
 *
 * Life of a session: made by the first datagram from its endpoint to a
 * permitted destination; renewed by every datagram in either direction;
 * destroyed by the first back-end pass that finds it idle for more than
 * 600 s. Socket errors are logged and leave it as it is.
 *
 * Threads: the table is a plain data structure without a lock of its own.
 * The UDP proxy guards it with its session lock; every call here must hold
 * that lock (the stack thread for look-ups and creation, the back-end
 * thread for ageing and reading).
 */
#ifndef ZARK_LWIP_UDP_PROXY_SESS_H
#define ZARK_LWIP_UDP_PROXY_SESS_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <list>
#include <memory>
#include <unordered_map>
#include <vector>

#include "odr_fd.h"

struct udp_pcb;

namespace vel {

class zark_lwip;

constexpr uint32_t ZARK_LWIP_UDP_PROXY_SESS_MAGIC = 0xc71540de;

// A session without a datagram in either direction for longer than this is
// destroyed (seconds of time(2)).
constexpr time_t k_zark_udp_idle_after = 600;
// Sessions one client address may hold; the datagram that would make one
// more is dropped (throttled).
constexpr int k_zark_udp_sessions_per_client = 101;
// Hash buckets of the session table.
constexpr size_t k_zark_udp_buckets = 512;

struct zark_lwip_udp_sess {
  uint32_t magic = ZARK_LWIP_UDP_PROXY_SESS_MAGIC;
  // Key; never changes. Address in network byte order, port in host order.
  uint32_t src_addr = 0;
  uint16_t src_port = 0;
  struct udp_pcb *pcb = nullptr;  // the stack's one UDP PCB
  // The outbound socket: non-blocking, unbound until its first send.
  odr_fd fd;
  zark_lwip *lwip = nullptr;
  time_t created = 0;
  time_t last_activity = 0;  // creation, then every datagram either way
  uint32_t hash = 0;
  std::list<std::unique_ptr<zark_lwip_udp_sess>>::iterator list_link;
  std::list<zark_lwip_udp_sess *>::iterator bucket_link;
};

// The key hash: 32-bit FNV-1 from 0x2000023 over the source address (its
// four bytes as stored) and the source port (low byte first).
uint32_t zark_lwip_udp_proxy_hash(uint32_t src_addr, uint16_t src_port);

// True when sp has been idle for longer than k_zark_udp_idle_after at now.
inline bool zark_lwip_udp_sess_idle(const zark_lwip_udp_sess &sp, time_t now) {
  return sp.last_activity + k_zark_udp_idle_after < now;
}

class zark_lwip_udp_sess_table {
 public:
  using session_list = std::list<std::unique_ptr<zark_lwip_udp_sess>>;

  // sessinit: the bucket count is the largest power of two not above
  // elements, which must be above 0 (fatal assertion "elements > 0").
  explicit zark_lwip_udp_sess_table(size_t elements);
  zark_lwip_udp_sess_table(const zark_lwip_udp_sess_table &) = delete;
  zark_lwip_udp_sess_table &operator=(const zark_lwip_udp_sess_table &) = delete;

  // The session of this endpoint on pcb, or null. hash must be the key's.
  zark_lwip_udp_sess *find(uint32_t src_addr, uint16_t src_port, const struct udp_pcb *pcb,
                           uint32_t hash) const;

  // How many sessions src_addr holds, and whether one more is allowed.
  int sessions_of(uint32_t src_addr) const;
  bool may_add(uint32_t src_addr) const {
    return sessions_of(src_addr) < k_zark_udp_sessions_per_client;
  }

  // Takes sp (its key and hash set): head of its bucket, tail of the list.
  zark_lwip_udp_sess *insert(std::unique_ptr<zark_lwip_udp_sess> sp);
  // Unlinks sp from the list and its bucket and hands it back.
  std::unique_ptr<zark_lwip_udp_sess> remove(zark_lwip_udp_sess *sp);

  int count() const { return m_count; }
  uint32_t mask() const { return m_mask; }
  size_t bucket_size(uint32_t hash) const { return m_buckets[hash & m_mask].size(); }
  // Every session in creation order. Removing a session invalidates only
  // its own position, so a walk that steps on before removing is safe.
  const session_list &sessions() const { return m_list; }

 private:
  session_list m_list;
  std::vector<std::list<zark_lwip_udp_sess *>> m_buckets;
  uint32_t m_mask = 0;
  int m_count = 0;
  std::unordered_map<uint32_t, int> m_per_client;  // client address -> sessions
};

}  // namespace vel

#endif
