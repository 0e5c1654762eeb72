/*
 * zark_peer_server_manager: server mode (see zark_peer_server_manager.h for
 * its states, threads and lock order).
 */
#include "zark_peer_server_manager.h"

#include <time.h>

#include "vas.h"
#include "vtc_log.h"
#include "zark_lwip.h"
#include "zark_lwip_tcp_proxy.h"
#include "zark_lwip_udp_proxy.h"
#include "zark_os.h"
#include "zark_peer_server.h"
#include "zark_status.h"

namespace vel {

namespace {

zark_peer_server_manager::parts daemon_parts() {
  zark_peer_server_manager::parts p;
  p.lwip = std::make_shared<zark_lwip>(std::make_unique<zark_lwip_tcp_proxy>(),
                                       std::make_unique<zark_lwip_udp_proxy>());
  p.ipv6 = zark_os::instance()->has_global_ipv6();
  return p;
}

}  // namespace

zark_peer_server_manager::zark_peer_server_manager() : zark_peer_server_manager(daemon_parts()) {}

zark_peer_server_manager::zark_peer_server_manager(parts p)
    : m_ipv6(p.ipv6),
      m_log(vtc_logopen("peer_server_manager", nullptr)),
      m_second(p.second),
      m_status(std::move(p.status)),
      m_make_server(std::move(p.make_server)),
      m_servers(m_log),
      m_lwip(std::move(p.lwip)) {
  AN(m_log);
  if (!m_make_server) {
    m_make_server = [this](std::stop_token stop) -> zark_served_peer_ptr {
      auto server = std::make_unique<zark_peer_server>(std::move(stop));
      server->set_lwip(m_lwip);
      server->set_address_taken(
          [this](uint32_t addr) { return m_servers.holds(addr, time(nullptr)); });
      return server;
    };
  }
  if (m_lwip) m_lwip->set_peer_server_manager(this);
  vtc_log(m_log, 2, "IPv6 candidates of clients are %s.", m_ipv6 ? "taken" : "dropped");
}

zark_peer_server_manager::~zark_peer_server_manager() {
  stop();
  // The glue goes first: its threads may ask this object until they end.
  m_lwip.reset();
  vtc_logclose(m_log);
}

void zark_peer_server_manager::start() {
  if (m_started) return;
  m_started = true;
  m_stopping = false;
  m_thread = std::jthread([this](std::stop_token st) { serve(std::move(st)); });
}

void zark_peer_server_manager::stop() {
  if (m_stopping) return;
  m_stopping = true;
  // Ends a pause at once, and the long poll and candidate exchange of the
  // server that is negotiating.
  if (m_started) m_thread.request_stop();
  vtc_log(m_log, 2, "Stopping peer server manager.");
  drop_all_servers();
  if (m_started) {
    m_thread.join();
    m_started = false;
    // A negotiation that completed while stopping may have added its server.
    drop_all_servers();
  }
}

void zark_peer_server_manager::drop_all_servers() {
  // Destroyed here, outside the list's lock.
  std::list<zark_served_peer_ptr> servers = m_servers.take_all();
  servers.clear();
}

void zark_peer_server_manager::set_listening(bool listening) {
  if (!m_status) m_status = zark_status::instance();
  m_status->set_server_listening(listening);
}

void zark_peer_server_manager::wait_seconds(const std::stop_token &st, int count) {
  (void)m_wake.pause(st, count * m_second);
}

void zark_peer_server_manager::serve(std::stop_token st) {
  set_listening(true);
  while (!st.stop_requested()) {
    zark_served_peer_ptr server = m_make_server(st);
    AN(server.get());
    int rc = server->run(m_ipv6);
    if (rc == -3) continue;  // a refused client costs nothing further: listen again
    if (rc != 0) {
      if (st.stop_requested()) break;  // the server goes with this scope
      if (rc != -2) vtc_log(server->log(), 0, "VELEC_00047: Failed to run the peer server.");
      server.reset();
      wait_seconds(st, k_peer_server_pause_failed);
      continue;
    }
    size_t held = m_servers.add(std::move(server), time(nullptr));
    wait_seconds(st, held > k_peer_server_soft_limit ? k_peer_server_pause_full
                                                     : k_peer_server_pause_connected);
  }
  set_listening(false);
}

void zark_peer_server_manager::netif_output(const uint8_t *buf, uint16_t len, uint32_t nexthop) {
  (void)m_servers.send_to(nexthop, buf, len);
}

void zark_peer_server_manager::netif_output_batch(const zark_packet *packets, size_t count,
                                                  uint32_t nexthop) {
  (void)m_servers.send_batch_to(nexthop, packets, count);
}

std::string zark_peer_server_manager::get_origin_ip_from_local_ip(uint32_t local_ip) {
  return m_servers.origin_of(local_ip);
}

}  // namespace vel
