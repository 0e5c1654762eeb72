/*
 * zark_peer_server: the exit node's side of one client (see
 * zark_peer_server.h for its states and threads).
 */
#include "zark_peer_server.h"

#include <arpa/inet.h>
#include <string.h>

#include "vas.h"
#include "vtc_log.h"
#include "zark_lwip_input.h"
#include "zark_lwip_place.h"
#include "zark_peer_connect.h"
#include "zark_peer_juice.h"
#include "zark_peer_juice_msg.h"
#include "zark_tunnel_plan.h"

namespace vel {

namespace {
constexpr size_t k_ipv4_header_min = 20;
constexpr size_t k_ipv4_src_offset = 12;

// The batch-end call's argument: one such call per run, whichever client's
// packets came in it (the stack's input queue is shared). Only its address
// is used.
int g_feed_stack_tag;
// When the packets of the run being read go into the stack (see
// receive()); shared by every client's server like the queue.
zark_lwip_run_feed g_run_feed GUARDED_BY(g_role_ice);
}  // namespace

bool zark_packet_from_tunnel_addr(const uint8_t *pkt, size_t len, uint32_t tunnel_addr) {
  if (len < k_ipv4_header_min || (pkt[0] >> 4) != 4) return false;
  uint32_t src;
  memcpy(&src, pkt + k_ipv4_src_offset, sizeof src);
  return src == tunnel_addr;
}

zark_peer_server::zark_peer_server(std::stop_token stop)
    : m_log(vtc_logopen("peer_server", nullptr)), m_last_active(time(nullptr)), m_stop(stop) {
  AN(m_log);
  m_juice = std::make_unique<zark_peer_juice>(std::move(stop));
}

zark_peer_server::~zark_peer_server() {
  m_closing = true;
  m_exchange.reset();                // sees m_closing at its next poll or pause
  zark_peer_juice_destroy(m_juice);  // the agent goes: no callback runs any more
  m_input.reset();
  vtc_logclose(m_log);
}

bool zark_peer_server::stopping() const { return m_closing.load() || m_stop.stop_requested(); }

int zark_peer_server::run(bool ipv6) {
  int rc = m_juice->set_agent(on_state_changed, on_candidate, on_gathering_done, on_recv, this);
  if (rc != 0) {
    vtc_log(m_log, 0, "VELEC_00032: m_juice->set_agent() failed: %d", rc);
    return -1;
  }
  rc = m_juice->listen_peer();
  if (rc != 0) {
    if (stopping()) return -1;
    if (rc == -2) return -2;
    vtc_log(m_log, 0, "VELEC_00033: m_juice->listen_peer() failed: %d", rc);
    return -1;
  }
  vtc_log(m_log, 2, "Client %s (origin %s) assigned.", m_juice->peer_local_ip().c_str(),
          m_juice->peer_origin_ip().c_str());
  // A client receives every packet for the address it claims: it must be a
  // client's address of the tunnel network, and no other client's.
  const uint32_t addr = m_juice->peer_local_addr();
  if (!zark_tunnel_client_addr_ok(ntohl(addr))) {
    vtc_log(m_log, 1, "VELEC_00273: Client refused: %s is no client address of the tunnel network.",
            m_juice->peer_local_ip().c_str());
    return -3;
  }
  if (m_address_taken && m_address_taken(addr)) {
    vtc_log(m_log, 1, "VELEC_00274: Client refused: another connected client holds %s.",
            m_juice->peer_local_ip().c_str());
    return -3;
  }

  zark_peer_connect_plan plan{zark_peer_role::exit_node};
  plan.ipv6 = ipv6;
  plan.stopping = [this] { return stopping(); };
  plan.log = m_log;
  plan.keep_exchange = &m_exchange;
  if (zark_peer_connect(*m_juice, plan) == 0) {
    m_last_active.store(time(nullptr));
    return 0;
  }
  vtc_log(m_log, 0, "VELEC_00035: Peer connection failed.");
  return -1;
}

int zark_peer_server::send(const uint8_t *buf, uint16_t len) {
  if (!m_juice->ready()) {
    vtc_log(m_log, 2, "Not ready to send yet.");
    return -1;
  }
  m_last_active.store(time(nullptr));
  return m_juice->send(reinterpret_cast<const char *>(buf), len);
}

bool zark_peer_server::is_active(time_t now) const {
  return now - m_last_active.load() <= k_peer_server_idle_limit;
}

uint32_t zark_peer_server::tunnel_addr() const { return m_juice->peer_local_addr(); }

std::string zark_peer_server::origin_ip() const { return m_juice->peer_origin_ip(); }

void zark_peer_server::receive(const uint8_t *data, size_t size) {
  m_last_active.store(time(nullptr));
  if (!zark_packet_from_tunnel_addr(data, size, m_juice->peer_local_addr())) {
    // The first one is worth a warning; a stream of them only at debug level.
    vtc_log(m_log, m_foreign_packets++ == 0 ? 1 : 3,
            "VELEC_00272: Dropping a packet of %zu bytes that does not come from the "
            "client's tunnel address %s.",
            size, m_juice->peer_local_ip().c_str());
    return;
  }
  if (!m_input) return;
  // Direct path: rather than waking the stack thread for each run of
  // packets, this thread ends its runs itself (input_run_end may feed the
  // stack under its core lock; no other lock is held then): the first
  // packet at once, a burst's batches as they are complete, the rest once
  // the run has been read (zark_lwip_place.h).
  const bool must_end = m_input->input_held(data, static_cast<int32_t>(size));
  switch (g_run_feed.held(must_end, zark_ice_receive_round())) {
    case zark_lwip_run_feed::step::now:
      m_input->input_run_end();
      break;
    case zark_lwip_run_feed::step::at_run_end:
      zark_ice_at_batch_end(m_input->deferred_run_end(), &g_feed_stack_tag);
      break;
    case zark_lwip_run_feed::step::none:
      break;
  }
}

void zark_peer_server::on_state_changed(zark_ice_agent *, int state, void *user) {
  auto *self = static_cast<zark_peer_server *>(user);
  vtc_log(self->m_log, 2, "State changed: %s", zark_ice_state_name(state));
}

void zark_peer_server::on_candidate(zark_ice_agent *, const char *sdp, void *user) {
  (void)static_cast<zark_peer_server *>(user)->m_juice->send_s_candidate(sdp);
}

void zark_peer_server::on_gathering_done(zark_ice_agent *, void *user) {
  (void)static_cast<zark_peer_server *>(user)->m_juice->send_s_candidate(k_candidates_done);
}

void zark_peer_server::on_recv(zark_ice_agent *, const char *data, size_t size, void *user) {
  g_role_ice.assert_held();
  static_cast<zark_peer_server *>(user)->receive(reinterpret_cast<const uint8_t *>(data), size);
}

}  // namespace vel
