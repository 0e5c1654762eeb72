/*
 * zark_peer_server_batch: the exit node's batch send to one client: a run
 * of the stack's packets for that client through one batch send of its ICE
 * connection (see zark_peer_server.h).
 * Threads: whichever thread runs stack work (core lock held), under the peer
 * server list's lock, like send.
 */
#include <time.h>

#include <algorithm>

#include "vtc_log.h"
#include "zark_peer_juice.h"
#include "zark_peer_server.h"

namespace vel {

int zark_peer_server::send_batch(const zark_packet *packets, size_t count) {
  if (!m_juice->ready()) {
    vtc_log(m_log, 2, "Not ready to send yet.");
    return -1;
  }
  m_last_active.store(time(nullptr));
  // A refused slice (logged by the connection) ends the run like a short one.
  return zark_send_slices(packets, count, k_zark_ice_send_batch_max,
                          [this](const zark_packet *slice, size_t n) {
                            return std::max(m_juice->send_batch(slice, static_cast<int>(n)), 0);
                          });
}

}  // namespace vel
