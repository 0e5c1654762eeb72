/*
 * zark_peer_client: the client's side of one peer connection (see
 * zark_peer_client.h for its states and threads).
 */
#include "zark_peer_client.h"

#include <arpa/inet.h>
#include <pthread.h>

#include <chrono>

#include "vas.h"
#include "vtc_log.h"
#include "zark_icmp_probe.h"
#include "zark_os.h"
#include "zark_peer_connect.h"
#include "zark_peer_juice.h"
#include "zark_peer_juice_exchange.h"
#include "zark_peer_juice_msg.h"
#include "zark_status.h"
#include "zark_tun.h"

namespace vel {

namespace {

using clock = std::chrono::steady_clock;

int64_t steady_ns(clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

class daemon_host : public zark_peer_client_host {
 public:
  daemon_host() : m_os(zark_os::instance()) {}
  void set_client_connected(bool connected) override {
    zark_status::instance()->set_client_connected(connected);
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

zark_peer_client::zark_peer_client(zark_client_attempt attempt,
                                   std::unique_ptr<zark_peer_client_host> host,
                                   std::string api_server)
    : m_country(std::move(attempt.country)),
      m_replacing(attempt.replacing),
      m_wake(attempt.wake != nullptr ? attempt.wake : &m_own_wake),
      m_log(vtc_logopen("peer_client", nullptr)),
      m_tun(std::move(attempt.tun)),
      m_host(std::move(host)),
      m_juice(std::make_unique<zark_peer_juice>(&m_stop)) {
  AN(m_log);
  AN(m_host.get());
  if (m_tun) {
    struct in_addr peer;
    if (inet_pton(AF_INET, m_tun->peer_ip().c_str(), &peer) == 1) m_peer_tunnel_be = peer.s_addr;
  }
  if (!api_server.empty()) m_juice->set_api_server(std::move(api_server));
  // The juice removes a route left for the TURN host and the exit node
  // before it uses them; while the tunnel's routes stand, they must go
  // around the tunnel at once instead.
  if (m_replacing)
    m_juice->set_route_del_host([this](const std::string &host) { route_around_tunnel(host); });
  m_thread = std::jthread([this](std::stop_token st) { run(std::move(st)); });
}

zark_peer_client::~zark_peer_client() {
  // The kept exchange watches m_stop after the client's thread has ended.
  __atomic_store_n(&m_stop, 1, __ATOMIC_SEQ_CST);
  m_thread.request_stop();  // wakes the waits of a client thread still running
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

// Ready for the manager once the routes stand, not at the ICE layer's
// ready: the manager then reports the exit node and starts pumping.
bool zark_peer_client::ready() const { return m_routes_ready.load(); }

int zark_peer_client::send(const char *data, int len) {
  return m_juice->send_when_ready(m_log, data, len);
}

int zark_peer_client::send_batch(const zark_ice_datagram *datagrams, int count) {
  return m_juice->send_batch_when_ready(m_log, datagrams, count);
}

clock::time_point zark_peer_client::last_heard() const {
  return clock::time_point(std::chrono::nanoseconds(m_last_heard_ns.load()));
}

std::string zark_peer_client::exit_node() const {
  return m_routes_ready.load() ? m_juice->peer_ip() : std::string();
}

void zark_peer_client::follow_gateway() {
  if (!m_routes_ready.load()) return;  // the client thread makes them with the new gateway
  for (const std::string *host : {&m_juice->peer_ip(), &m_juice->turn_host()})
    if (!host->empty()) route_around_tunnel(*host);
}

void zark_peer_client::route_around_tunnel(const std::string &host) {
  m_host->route_del_host(host);
  m_host->route_add_host(host);
}

void zark_peer_client::heard_now() { m_last_heard_ns.store(steady_ns(clock::now())); }

void zark_peer_client::run(std::stop_token st) {
  pthread_setname_np(pthread_self(), "peer_client");
  // The signalling calls watch m_stop; every wait here watches the wake.
  std::stop_callback on_stop(st, [this] {
    __atomic_store_n(&m_stop, 1, __ATOMIC_SEQ_CST);
    m_wake->notify();
  });
  int error = negotiate();
  if (error != k_peer_client_ok) {
    m_error = error;
    m_wake->notify();
    return;
  }
  if (stopping()) return;
  heard_now();
  m_host->set_client_connected(true);
  install_routes();
  m_routes_ready = true;
  m_wake->notify();
}

// The steps up to a completed connection; the error that ended them, or ok
// (also when a stop ended them: that is no failure of the negotiation).
int zark_peer_client::negotiate() {
  if (stopping()) return k_peer_client_ok;
  int rc = m_juice->set_agent(on_state_changed, on_candidate, on_gathering_done, on_recv, this);
  if (rc != 0 && stopping()) return k_peer_client_ok;
  if (rc != 0) {
    vtc_log(m_log, 0, "VELEC_00028: m_juice->set_agent() failed: %d", rc);
    return k_peer_client_agent_failed;
  }
  rc = m_juice->connect_peer(m_country);
  if (rc != 0 && stopping()) return k_peer_client_ok;
  if (rc != 0) {
    vtc_log(m_log, 0, "VELEC_00029: m_juice->connect_peer() failed: %d", rc);
    return k_peer_client_init_failed;
  }
  rc = m_juice->connect_peer_post(m_country, m_tun ? m_tun->local_ip() : std::string());
  if (rc != 0 && stopping()) return k_peer_client_ok;
  if (rc != 0) {
    vtc_log(m_log, 0, "VELEC_00030: m_juice->connect_peer_post() failed: %d", rc);
    return k_peer_client_connect_failed;
  }
  zark_peer_connect_plan plan{zark_peer_role::client};
  plan.stopping = [this] { return stopping(); };
  plan.log = m_log;
  plan.wake = m_wake;
  // The connection may stand before the exit node's last candidate line
  // comes; the exchange then goes on in the background.
  plan.keep_exchange = &m_exchange;
  if (zark_peer_connect(*m_juice, plan) != 0) {
    if (stopping()) return k_peer_client_ok;
    vtc_log(m_log, 0, "VELEC_00031: Peer connection failed.");
    return k_peer_client_ice_failed;
  }
  return k_peer_client_ok;
}

// Negotiation used the host's normal routes; from now on the peer's and the
// relay's traffic keep them, and everything else goes into the tunnel.
void zark_peer_client::install_routes() {
  m_routes_added = true;
  // A replacing client made its routes around the tunnel while negotiating,
  // and the tunnel's own still stand.
  if (m_replacing) return;
  for (const std::string *host : {&m_juice->peer_ip(), &m_juice->turn_host()})
    if (!host->empty()) route_around_tunnel(*host);
  m_host->route_add_default();
  if (m_tun) m_host->route_ipv6(*m_tun);
}

void zark_peer_client::on_state_changed(zark_ice_agent *, int state, void *user) {
  auto *self = static_cast<zark_peer_client *>(user);
  vtc_log(self->m_log, 2, "State changed: %s", zark_ice_state_name(state));
  self->m_wake->notify();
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
  self->heard_now();
  const auto *pkt = reinterpret_cast<const uint8_t *>(data);
  if (zark_icmp_probe_is_reply(pkt, size, self->m_peer_tunnel_be)) return;
  if (self->m_tun) (void)self->m_tun->tun_write(data, size);
}

}  // namespace vel
