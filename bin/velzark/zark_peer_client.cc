/*
 * zark_peer_client: the client's side of one peer connection (see
 * zark_peer_client.h for its states and threads).
 */
#include "zark_peer_client.h"

#include <arpa/inet.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "vas.h"
#include "vlck.h"
#include "vprintable.h"
#include "vtc_log.h"
#include "zark_chan_policy.h"
#include "zark_client_guard.h"
#include "zark_host.h"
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

// What the ICE layer uses when the agent settings name no STUN port.
constexpr uint16_t k_stun_default_port = 3478;

int64_t steady_ns(clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The addresses a host name had the last time it resolved. A client that
// replaces a lost connection may find no resolver (it sits behind the dead
// tunnel) and still knows where the TURN host is.
class resolved_names {
 public:
  std::vector<std::string> remember(const std::string &host, std::vector<std::string> addresses)
      EXCLUDES(m_mutex) {
    vlck_guard hold(m_mutex);
    if (!addresses.empty()) {
      m_names[host] = addresses;
      return addresses;
    }
    auto found = m_names.find(host);
    return found != m_names.end() ? found->second : addresses;
  }

 private:
  vlck_mutex m_mutex;
  std::map<std::string, std::vector<std::string>> m_names GUARDED_BY(m_mutex);
};

resolved_names &last_resolved() {
  static resolved_names names;
  return names;
}

class daemon_host : public zark_peer_client_host {
 public:
  daemon_host() : m_os(zark_os::instance()) {}
  void set_client_connected(bool connected, bool encrypted) override {
    zark_status::instance()->set_client_connected(connected, encrypted);
  }
  void route_del_host(const std::string &host) override { (void)m_os->route_del_host(host); }
  void route_add_default() override { (void)m_os->route_add_default(); }
  void route_ipv6(zark_tun &tun) override { tun.route_ipv6(); }

  // The exact route goes into the client record, so that a daemon that dies
  // leaves its successor what to remove.
  void route_add_host(const std::string &address) override {
    m_guard->route_added({address, m_os->default_gateway()});
    (void)m_os->route_add_host(address);
  }
  void route_del_host_gw(const std::string &address) override {
    (void)m_os->route_del_host_gw(address);
    m_guard->route_removed(address);
  }
  void allow_servers(const std::string &stun_host, uint16_t stun_port, const std::string &turn_host,
                     uint16_t turn_port) override {
    m_guard->allow_servers(resolve_ipv4(m_os->log(), stun_host), stun_port,
                           resolve_ipv4(m_os->log(), turn_host), turn_port);
  }
  void allow_peer(const std::string &host) override {
    m_guard->allow_exit_node(resolve_ipv4(m_os->log(), host));
  }

 private:
  std::shared_ptr<zark_os> m_os;
  std::shared_ptr<zark_client_guard> m_guard = zark_client_guard::instance();
};

}  // namespace

std::vector<std::string> zark_peer_client_host::resolve_ipv4(struct vtc_handle *vl,
                                                             const std::string &host) {
  std::vector<std::string> addresses;
  if (host.empty() || zark_host_resolve_ipv4(vl, host, &addresses) != 0) return {};
  return addresses;
}

std::unique_ptr<zark_peer_client_host> zark_peer_client_daemon_host() {
  return std::make_unique<daemon_host>();
}

zark_peer_client::zark_peer_client(zark_client_attempt attempt,
                                   std::unique_ptr<zark_peer_client_host> host,
                                   std::string api_server)
    : m_country(std::move(attempt.country)),
      m_replacing(attempt.replacing),
      m_require_encryption(attempt.require_encryption),
      m_wake(attempt.wake != nullptr ? attempt.wake : &m_own_wake),
      m_log(vtc_logopen("peer_client", nullptr)),
      m_tun(std::move(attempt.tun)),
      m_host(std::move(host)),
      m_juice(std::make_unique<zark_peer_juice>(m_stop.get_token())) {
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
  else
    m_juice->set_route_del_host([this](const std::string &host) { m_host->route_del_host(host); });
  m_juice->set_agent_adjust([this](zark_ice_config &config) { m_host->adjust_agent(config); });
  m_juice->set_recv_batch_done(on_recv_batch_done);
  m_thread = std::jthread([this](std::stop_token st) { run(std::move(st)); });
}

zark_peer_client::~zark_peer_client() {
  // The kept exchange watches m_stop after the client's thread has ended.
  m_stop.request_stop();
  m_thread.request_stop();  // wakes the waits of a client thread still running
  if (m_thread.joinable()) m_thread.join();
  m_exchange.reset();  // sees the stop at its next poll or pause
  // Also those of an attempt that failed after routing its servers around
  // the tunnel.
  for (const std::string &address : m_route_addresses) m_host->route_del_host_gw(address);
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

int zark_peer_client::send_batch(const zark_packet *datagrams, int count) {
  return m_juice->send_batch_when_ready(m_log, datagrams, count);
}

clock::time_point zark_peer_client::last_heard() const {
  return clock::time_point(std::chrono::nanoseconds(m_last_heard_ns.load()));
}

std::string zark_peer_client::exit_node() const {
  return m_routes_ready.load() ? m_juice->peer_ip() : std::string();
}

void zark_peer_client::follow_gateway() {
  // Before ready, the client thread makes them with the new gateway; after,
  // that thread has ended and the addresses no longer change.
  if (!m_routes_ready.load()) return;
  for (const std::string &address : m_route_addresses) {
    m_host->route_del_host(address);
    m_host->route_add_host(address);
  }
}

void zark_peer_client::route_around_tunnel(const std::string &host) {
  if (host.empty()) return;
  const std::vector<std::string> addresses =
      last_resolved().remember(host, m_host->resolve_ipv4(m_log, host));
  // Nothing is added, so nothing is left to remove at the end; the host's
  // traffic then goes into the tunnel, and only a relay through it fails.
  if (addresses.empty())
    vtc_log(m_log, 1,
            "VELEC_00413: %s has no IPv4 address now or from before: no route around the "
            "tunnel is made for it.",
            VPRINTABLE(host).c_str());
  for (const std::string &address : addresses) {
    if (std::find(m_route_addresses.begin(), m_route_addresses.end(), address) ==
        m_route_addresses.end())
      m_route_addresses.push_back(address);
    m_host->route_del_host(address);
    m_host->route_add_host(address);
  }
}

void zark_peer_client::heard_now() { m_last_heard_ns.store(steady_ns(clock::now())); }

void zark_peer_client::run(std::stop_token st) {
  pthread_setname_np(pthread_self(), "peer_client");
  // The signalling calls watch m_stop; every wait here watches the wake.
  std::stop_callback on_stop(st, [this] {
    m_stop.request_stop();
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
  m_host->set_client_connected(true, m_juice->encrypted());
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
  const zark_ice_config &cfg = m_juice->config();
  m_host->allow_servers(cfg.stun_server_host,
                        cfg.stun_server_port ? cfg.stun_server_port : k_stun_default_port,
                        cfg.turn_server.host, cfg.turn_server.port);
  rc = m_juice->connect_peer(m_country);
  if (rc != 0 && stopping()) return k_peer_client_ok;
  if (rc != 0) {
    vtc_log(m_log, 0, "VELEC_00029: m_juice->connect_peer() failed: %d", rc);
    return k_peer_client_init_failed;
  }
  if (!m_juice->peer_ip().empty()) m_host->allow_peer(m_juice->peer_ip());
  rc = m_juice->connect_peer_post(m_country, m_tun ? m_tun->local_ip() : std::string());
  if (rc != 0 && stopping()) return k_peer_client_ok;
  if (rc != 0) {
    vtc_log(m_log, 0, "VELEC_00030: m_juice->connect_peer_post() failed: %d", rc);
    return k_peer_client_connect_failed;
  }
  if (int refused = judge_channel(); refused != k_peer_client_ok) return refused;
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

int zark_peer_client::judge_channel() {
  switch (
      zark_chan_judge(m_require_encryption, m_juice->offers_key(), m_juice->peer_offers_key())) {
    case zark_chan_verdict::encrypted:
    case zark_chan_verdict::plain:
      return k_peer_client_ok;
    case zark_chan_verdict::refused_peer:
      // The exit node's address is on the "Peer IP" line just before.
      vtc_log(m_log, 0,
              "VELEC_00410: The exit node does not encrypt; encryption is required, so it is "
              "refused.");
      break;
    case zark_chan_verdict::refused_own_key:
      vtc_log(m_log, 0,
              "VELEC_00411: This side announced no key; encryption is required, so the exit "
              "node is refused.");
      break;
  }
  return k_peer_client_not_encrypted;
}

// Negotiation used the host's normal routes; from now on the peer's and the
// relay's traffic keep them, and everything else goes into the tunnel.
void zark_peer_client::install_routes() {
  // A replacing client made its routes around the tunnel while negotiating,
  // and the tunnel's own still stand.
  if (m_replacing) return;
  for (const std::string *host : {&m_juice->peer_ip(), &m_juice->turn_host()})
    route_around_tunnel(*host);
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

// One packet from the exit node into the device.
void zark_peer_client::on_recv(zark_ice_agent *, const char *data, size_t size, void *user) {
  g_role_ice.assert_held();
  auto *self = static_cast<zark_peer_client *>(user);
  self->heard_now();
  const auto *pkt = reinterpret_cast<const uint8_t *>(data);
  if (zark_icmp_probe_is_reply(pkt, size, self->m_peer_tunnel_be)) return;
  if (self->m_tun) self->m_tun->hold_write(data, size);
}

// The receive run has ended: its packets go into the device, merged where
// they can be.
void zark_peer_client::on_recv_batch_done(zark_ice_agent *, void *user) {
  g_role_ice.assert_held();
  auto *self = static_cast<zark_peer_client *>(user);
  if (self->m_tun) self->m_tun->write_held();
}

}  // namespace vel
