/*
 * zark_peer_client: the client's side of one peer connection (see
 * zark_peer_client.h for its states and threads).
 */
#include "zark_peer_client.h"

#include <pthread.h>

#include <chrono>

#include "vas.h"
#include "vtc_log.h"
#include "zark_os.h"
#include "zark_peer_connect.h"
#include "zark_peer_juice.h"
#include "zark_peer_juice_exchange.h"
#include "zark_peer_juice_msg.h"
#include "zark_status.h"
#include "zark_tun.h"

namespace vel {

namespace {

constexpr auto k_idle_tick = std::chrono::milliseconds(200);

class daemon_host : public zark_peer_client_host {
 public:
  daemon_host() : m_os(zark_os::instance()) {}
  void set_client_connected(bool connected, bool encrypted) override {
    zark_status::instance()->set_client_connected(connected, encrypted);
  }
  void route_del_host(const std::string &host) override { (void)m_os->route_del_host(host); }
  void route_add_host(const std::string &host) override { (void)m_os->route_add_host(host); }
  void route_del_host_gw(const std::string &host) override { (void)m_os->route_del_host_gw(host); }
  void route_add_default() override { (void)m_os->route_add_default(); }
  void route_ipv6(zark_tun &tun) override { tun.route_ipv6(); }

 private:
  std::shared_ptr<zark_os> m_os;
};

}  // namespace

std::unique_ptr<zark_peer_client_host> zark_peer_client_daemon_host() {
  return std::make_unique<daemon_host>();
}

zark_peer_client::zark_peer_client(std::string country, std::shared_ptr<zark_tun> tun,
                                   std::unique_ptr<zark_peer_client_host> host,
                                   std::string api_server)
    : m_country(std::move(country)),
      m_log(vtc_logopen("peer_client", nullptr)),
      m_tun(std::move(tun)),
      m_host(std::move(host)),
      m_juice(std::make_unique<zark_peer_juice>(&m_stop)) {
  AN(m_log);
  AN(m_host.get());
  if (!api_server.empty()) m_juice->set_api_server(std::move(api_server));
  m_thread = std::thread(&zark_peer_client::run, this);
}

zark_peer_client::~zark_peer_client() {
  __atomic_store_n(&m_stop, 1, __ATOMIC_SEQ_CST);
  if (m_thread.joinable()) m_thread.join();
  m_exchange.reset();  // sees the stop at its next poll or pause
  if (m_routes_added) {
    if (!m_juice->peer_ip().empty()) m_host->route_del_host_gw(m_juice->peer_ip());
    if (!m_juice->turn_host().empty()) m_host->route_del_host_gw(m_juice->turn_host());
  }
  zark_peer_juice_destroy(m_juice);  // the agent goes: no callback runs any more
  m_tun.reset();
  vtc_logclose(m_log);
}

bool zark_peer_client::ready() const { return m_juice->ready(); }

int zark_peer_client::send(const char *data, int len) {
  return m_juice->send_when_ready(m_log, data, len);
}

int zark_peer_client::send_batch(const zark_ice_datagram *datagrams, int count) {
  return m_juice->send_batch_when_ready(m_log, datagrams, count);
}

void zark_peer_client::run() {
  pthread_setname_np(pthread_self(), "peer_client");
  if (stopping()) return;
  int rc = m_juice->set_agent(on_state_changed, on_candidate, on_gathering_done, on_recv, this);
  // A failure that a stop caused is no failure of the negotiation.
  if (rc != 0 && stopping()) return;
  if (rc != 0) {
    vtc_log(m_log, 0, "VELEC_00028: m_juice->set_agent() failed: %d", rc);
    m_error = k_peer_client_agent_failed;
    return;
  }
  rc = m_juice->connect_peer(m_country);
  if (rc != 0 && stopping()) return;
  if (rc != 0) {
    vtc_log(m_log, 0, "VELEC_00029: m_juice->connect_peer() failed: %d", rc);
    m_error = k_peer_client_init_failed;
    return;
  }
  rc = m_juice->connect_peer_post(m_country, m_tun ? m_tun->local_ip() : std::string());
  if (rc != 0 && stopping()) return;
  if (rc != 0) {
    vtc_log(m_log, 0, "VELEC_00030: m_juice->connect_peer_post() failed: %d", rc);
    m_error = k_peer_client_connect_failed;
    return;
  }
  zark_peer_connect_plan plan{zark_peer_role::client};
  plan.stopping = [this] { return stopping(); };
  plan.log = m_log;
  // The connection may stand before the exit node's last candidate line
  // comes; the exchange then goes on in the background.
  plan.keep_exchange = &m_exchange;
  if (zark_peer_connect(*m_juice, plan) != 0) {
    vtc_log(m_log, 0, "VELEC_00031: Peer connection failed.");
    m_error = k_peer_client_ice_failed;
    return;
  }
  m_host->set_client_connected(true, m_juice->encrypted());
  install_routes();
  while (!stopping()) std::this_thread::sleep_for(k_idle_tick);
}

// Negotiation used the host's normal routes; from now on the peer's and the
// relay's traffic keep them, and everything else goes into the tunnel.
void zark_peer_client::install_routes() {
  m_routes_added = true;
  for (const std::string *host : {&m_juice->peer_ip(), &m_juice->turn_host()}) {
    if (host->empty()) continue;
    m_host->route_del_host(*host);
    m_host->route_add_host(*host);
  }
  m_host->route_add_default();
  if (m_tun) m_host->route_ipv6(*m_tun);
}

void zark_peer_client::on_state_changed(zark_ice_agent *, int state, void *user) {
  auto *self = static_cast<zark_peer_client *>(user);
  vtc_log(self->m_log, 2, "State changed: %s", zark_ice_state_name(state));
}

void zark_peer_client::on_candidate(zark_ice_agent *, const char *sdp, void *user) {
  (void)static_cast<zark_peer_client *>(user)->m_juice->send_c_candidate(sdp);
}

void zark_peer_client::on_gathering_done(zark_ice_agent *, void *user) {
  (void)static_cast<zark_peer_client *>(user)->m_juice->send_c_candidate(k_candidates_done);
}

// Library thread: one packet from the exit node into the device.
void zark_peer_client::on_recv(zark_ice_agent *, const char *data, size_t size, void *user) {
  auto *self = static_cast<zark_peer_client *>(user);
  if (self->m_tun) (void)self->m_tun->tun_write(data, size);
}

}  // namespace vel
