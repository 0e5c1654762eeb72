/*
 * zark_peer_server_list: the connected clients of the exit node (see
 * zark_peer_server_list.h for the threads and the lock).
 */
#include "zark_peer_server_list.h"

#include <iterator>
#include <utility>

#include "vtc_log.h"

namespace vel {

// Servers stay in joining order, and lookups walk the list comparing tunnel addresses under
// m_lock. Expiry happens only in add, so an idle server remains until the next client joins. Until
// then send_to, send_batch_to and origin_of still match it, while holds passes over it.
size_t zark_peer_server_list::add(zark_served_peer_ptr server, time_t now) {
  std::list<zark_served_peer_ptr> removed;
  size_t count;
  {
    vlck_guard hold(m_lock);
    for (auto it = m_servers.begin(); it != m_servers.end();) {
      if ((*it)->is_active(now)) {
        ++it;
        continue;
      }
      vtc_log(m_log, 2, "Removing the inactive server %p", (void *)it->get());
      // Taken before the splice: afterwards it points into removed, and stepping on from there
      // would leave m_servers.
      auto next = std::next(it);
      removed.splice(removed.end(), m_servers, it);
      it = next;
    }
    m_servers.push_back(std::move(server));
    // Read under the lock, as take_all on another thread may empty the list right after.
    count = m_servers.size();
  }
  return count;  // removed is destroyed here, after the lock
}

int zark_peer_server_list::send_to(uint32_t tunnel_addr, const uint8_t *buf, uint16_t len) {
  vlck_guard hold(m_lock);
  int matched = 0;
  for (const zark_served_peer_ptr &server : m_servers) {
    if (server->tunnel_addr() != tunnel_addr) continue;
    (void)server->send(buf, len);  // a failed send is logged by the server
    // Counts servers tried, so a failed send still counts as a match.
    matched++;
  }
  return matched;
}

int zark_peer_server_list::send_batch_to(uint32_t tunnel_addr, const zark_packet *packets,
                                         size_t count) {
  vlck_guard hold(m_lock);
  int matched = 0;
  for (const zark_served_peer_ptr &server : m_servers) {
    if (server->tunnel_addr() != tunnel_addr) continue;
    (void)server->send_batch(packets, count);  // what is not sent is logged by the server
    matched++;
  }
  return matched;
}

bool zark_peer_server_list::holds(uint32_t tunnel_addr, time_t now) {
  vlck_guard hold(m_lock);
  // With the 600 s limit, an address last active 601 s ago counts as free here.
  for (const zark_served_peer_ptr &server : m_servers)
    if (server->tunnel_addr() == tunnel_addr && server->is_active(now)) return true;
  return false;
}

std::string zark_peer_server_list::origin_of(uint32_t tunnel_addr) {
  vlck_guard hold(m_lock);
  for (const zark_served_peer_ptr &server : m_servers)
    if (server->tunnel_addr() == tunnel_addr) return server->origin_ip();
  return std::string();
}

std::list<zark_served_peer_ptr> zark_peer_server_list::take_all() {
  vlck_guard hold(m_lock);
  // The exchange leaves m_servers empty and usable, so a repeated call returns an empty list.
  return std::exchange(m_servers, {});
}

size_t zark_peer_server_list::size() {
  vlck_guard hold(m_lock);
  return m_servers.size();
}

}  // namespace vel
