/*
 * zark_peer_server_batch: the exit node's batch send to one client: a run
 * of the stack's packets for that client through one batch send of its ICE
 * connection (see zark_peer_server.h).
 * Threads: whichever thread runs stack work (core lock held), under the peer
 * server list's lock, like send.
 */
#include <time.h>

#include <array>

#include "vtc_log.h"
#include "zark_peer_juice.h"
#include "zark_peer_server.h"

namespace vel {

int zark_peer_server::send_batch(const zark_out_packet *packets, size_t count) {
  if (!m_juice->ready()) {
    vtc_log(m_log, 2, "Not ready to send yet.");
    return -1;
  }
  m_last_active.store(time(nullptr));
  std::array<zark_ice_datagram, k_zark_ice_send_batch_max> datagrams;
  size_t done = 0;
  int sent = 0;
  while (done < count) {
    size_t n = std::min(count - done, datagrams.size());
    for (size_t i = 0; i < n; i++)
      datagrams[i] = {reinterpret_cast<const char *>(packets[done + i].data),
                      packets[done + i].len};
    int rc = m_juice->send_batch(datagrams.data(), static_cast<int>(n));  // logs what is left out
    if (rc > 0) sent += rc;
    if (rc < static_cast<int>(n)) break;
    done += n;
  }
  return sent;
}

}  // namespace vel
