/*
 * zark_peer_client_manager: client mode (see zark_peer_client_manager.h for
 * its states and threads).
 */
#include "zark_peer_client_manager.h"

#include <pthread.h>
#include <stdint.h>

#include <algorithm>
#include <array>
#include <vector>

#include "vas.h"
#include "vtc_log.h"
#include "zark_client_guard.h"
#include "zark_ice.h"
#include "zark_icmp_probe.h"
#include "zark_os.h"
#include "zark_os_dns.h"
#include "zark_peer_client.h"
#include "zark_status.h"
#include "zark_tun.h"

namespace vel {

namespace {

using clock = std::chrono::steady_clock;

constexpr auto k_read_error_pause = std::chrono::seconds(1);
// Room for one packet: the device gives none above the tunnel's MTU.
constexpr size_t k_packet_slot = 2048;
// How often a busy pump looks at the path's health and the gateway count;
// an idle pump looks at least once per device read (a second at most).
constexpr auto k_health_look_every = std::chrono::milliseconds(200);

zark_peer_client_manager::parts daemon_parts(zark_peer_client_manager::parts p) {
  if (!p.open_tun) {
    p.open_tun = [] {
      std::shared_ptr<zark_tun> tun = zark_tun::open();
      if (tun) zark_status::instance()->set_client_ip(tun->local_ip(), tun->peer_ip());
      // The block of client mode learns the device it filters.
      if (tun) zark_client_guard::instance()->set_tun(tun->name(), tun->local_ip());
      return tun;
    };
  }
  if (!p.set_dns || !p.restore_dns) {
    // Names are looked up through the exit node too, not by the resolver on
    // the local network, which the on-link route would still reach.
    auto dns = std::make_shared<zark_dns>(zark_os::instance()->log());
    p.set_dns = [dns](zark_tun &tun) {
      (void)dns->apply(tun.name(), zark_dns_servers(zark_os::instance()->log()));
    };
    p.restore_dns = [dns] { (void)dns->restore(); };
  }
  if (!p.report_failure) {
    p.report_failure = [](int error) { zark_status::instance()->set_client_error(error); };
  }
  if (!p.make_client) {
    p.make_client = [](zark_client_attempt attempt) -> std::unique_ptr<zark_client_link> {
      return std::make_unique<zark_peer_client>(std::move(attempt), zark_peer_client_daemon_host());
    };
  }
  if (!p.find_gateway)
    p.find_gateway = [] { return zark_os::instance()->get_default_gateway() == 0; };
  if (!p.gateway_epoch) p.gateway_epoch = [] { return zark_os::instance()->gateway_epoch(); };
  if (!p.set_reconnecting) {
    p.set_reconnecting = [](bool reconnecting) {
      auto status = zark_status::instance();
      if (reconnecting) status->set_client_connected(false);
      status->set_client_reconnecting(reconnecting);
    };
  }
  return p;
}

bool is_ipv4(const uint8_t *pkt, ssize_t len) { return len >= 20 && (pkt[0] >> 4) == 4; }

// Why an attempt gave up, for the log.
const char *attempt_failure(int error) {
  switch (error) {
    case k_peer_client_ice_failed:
      return "the connection to the exit node did not complete";
    case k_peer_client_init_failed:
      return "no exit node was assigned";
    case k_peer_client_connect_failed:
      return "the exit node was not reached through the signalling server";
    case k_peer_client_agent_failed:
      return "the ICE agent could not be set up";
    case k_peer_client_not_encrypted:
      return "the exit node does not encrypt";
    default:
      return "no connection within the time allowed";
  }
}

double seconds_since(clock::time_point t) {
  return std::chrono::duration<double>(clock::now() - t).count();
}

}  // namespace

zark_peer_client_manager::zark_peer_client_manager(std::string country)
    : zark_peer_client_manager(std::move(country), parts{}) {}

zark_peer_client_manager::zark_peer_client_manager(std::string country, parts p)
    : m_country(std::move(country)),
      m_log(vtc_logopen("peer_client_manager", nullptr)),
      m_parts(daemon_parts(std::move(p))) {
  AN(m_log);
}

zark_peer_client_manager::~zark_peer_client_manager() {
  if (m_started) {
    m_thread.request_stop();
    m_thread.join();
  }
  vtc_logclose(m_log);
}

void zark_peer_client_manager::start() {
  AZ(m_started);
  m_started = true;
  m_thread = std::jthread([this](std::stop_token st) { run(std::move(st)); });
}

void zark_peer_client_manager::run(std::stop_token st) {
  pthread_setname_np(pthread_self(), "client_manager");
  g_role_tun_reader.become();
  std::stop_callback on_stop(st, [this] { m_wake.notify(); });
  // However client mode ends, a resolver pointed through the tunnel goes
  // back: this run's, or one a dead daemon's connection left for a resumed
  // client mode that never connected.
  struct dns_back {
    std::function<void()> &restore;
    ~dns_back() { restore(); }
  } dns_back{m_parts.restore_dns};
  // Without a gateway the routes around the tunnel would have nowhere to
  // go, and the half-default routes would swallow the tunnel's own traffic.
  if (!m_parts.find_gateway()) {
    vtc_log(m_log, 0,
            "VELEC_00340: No default gateway: the client does not connect, and no route is "
            "changed.");
    vtc_log(m_log, 0, "Peer client failed to connect to the peer server.");
    m_parts.report_failure(k_client_error_no_gateway);
    return;
  }
  std::shared_ptr<zark_tun> tun = m_parts.open_tun();
  if (!tun) {
    vtc_log(m_log, 0, "Peer client failed to connect to the peer server.");
    m_parts.report_failure(k_client_error_no_tun);
    return;
  }
  // The client goes before the device: it holds a reference and writes to it.
  std::unique_ptr<zark_client_link> link = make_client(tun, /*replacing=*/false);
  if (wait_connected(st, *link, m_parts.connect_limit) != 0) {
    if (st.stop_requested()) return;
    int error = link->error();
    if (error != k_peer_client_not_encrypted) {
      vtc_log(m_log, 0, "Peer client failed to connect to the peer server.");
      m_parts.report_failure(error != k_peer_client_ok ? error : k_client_error_timed_out);
      return;
    }
    // The refusal was this side's choice, not a fault of the network:
    // another exit node in the country may well encrypt.
    m_parts.report_failure(error);
    link.reset();
    vtc_log(m_log, 1, "VELEC_00412: Looking for an exit node in %s that encrypts.",
            m_country.c_str());
    link = reconnect(st, tun, /*replacing=*/false);
    if (!link) return;
  }
  m_parts.set_dns(*tun);
  while (!pump(st, *tun, *link)) {
    const auto lost_at = clock::now();
    vtc_log(m_log, 1,
            "VELEC_00341: The exit node %s stopped answering; looking for another exit node in "
            "%s.",
            link->exit_node().c_str(), m_country.c_str());
    m_parts.set_reconnecting(true);
    link.reset();  // its routes around the tunnel go with it
    link = reconnect(st, tun, /*replacing=*/true);
    if (!link) return;
    m_parts.set_reconnecting(false);
    vtc_log(m_log, 2, "Reconnected through the exit node %s, %.1f s after the loss.",
            link->exit_node().c_str(), seconds_since(lost_at));
  }
}

int zark_peer_client_manager::wait_connected(const std::stop_token &st, zark_client_link &link,
                                             std::chrono::milliseconds limit) {
  const auto deadline = clock::now() + limit;
  for (uint64_t seen = m_wake.generation(); !st.stop_requested();) {
    if (link.ready()) return 0;
    if (link.error() != k_peer_client_ok) return -1;
    if (clock::now() >= deadline) return -1;
    seen = m_wake.wait_until(seen, deadline);
  }
  return -1;
}

std::unique_ptr<zark_client_link> zark_peer_client_manager::make_client(
    const std::shared_ptr<zark_tun> &tun, bool replacing) {
  return m_parts.make_client({m_country, tun, replacing, m_parts.require_encryption, &m_wake});
}

std::unique_ptr<zark_client_link> zark_peer_client_manager::reconnect(
    const std::stop_token &st, const std::shared_ptr<zark_tun> &tun, bool replacing) {
  // Before a first connection the routes into the tunnel do not stand yet,
  // and that wait has the first connection's limit.
  const auto limit = replacing ? m_parts.reconnect_limit : m_parts.connect_limit;
  auto pause = m_parts.first_retry_pause;
  for (int attempt = 1; !st.stop_requested(); attempt++) {
    const char *why = nullptr;
    if (!m_parts.find_gateway()) {
      why = "no default gateway";
    } else {
      vtc_log(m_log, 2, "Reconnect attempt %d: asking for an exit node in %s.", attempt,
              m_country.c_str());
      std::unique_ptr<zark_client_link> link = make_client(tun, replacing);
      if (wait_connected(st, *link, limit) == 0) return link;
      if (st.stop_requested()) return nullptr;
      if (link->error() == k_peer_client_not_encrypted)
        m_parts.report_failure(k_client_error_not_encrypted);
      why = attempt_failure(link->error());
    }
    vtc_log(m_log, 1, "VELEC_00342: Reconnect attempt %d failed: %s; next attempt in %.0f s.",
            attempt, why, std::chrono::duration<double>(pause).count());
    if (!m_wake.pause(st, pause)) return nullptr;
    pause = std::min(pause * 2, m_parts.max_retry_pause);
  }
  return nullptr;
}

void zark_peer_client_manager::probe(zark_tun &tun, zark_client_link &link) {
  std::vector<uint8_t> pkt =
      zark_icmp_probe_request(tun.local_ip(), tun.peer_ip(), ++m_probe_sequence);
  if (pkt.empty()) return;
  (void)link.send(reinterpret_cast<const char *>(pkt.data()), int(pkt.size()));
}

bool zark_peer_client_manager::pump(const std::stop_token &st, zark_tun &tun,
                                    zark_client_link &link) {
  // A burst is read until the device is empty and goes out in one call.
  std::vector<std::array<uint8_t, k_packet_slot>> slots(k_zark_ice_send_batch_max);
  std::vector<zark_packet> batch;
  batch.reserve(slots.size());
  zark_liveness health(clock::now(), m_parts.liveness);
  uint64_t epoch = m_parts.gateway_epoch();
  auto next_look = clock::now();
  while (!st.stop_requested()) {
    const auto now = clock::now();
    if (now >= next_look) {
      next_look = now + k_health_look_every;
      if (uint64_t e = m_parts.gateway_epoch(); e != epoch) {
        epoch = e;
        vtc_log(m_log, 2, "The default gateway changed: the routes around the tunnel follow it.");
        link.follow_gateway();
      }
      switch (health.look(now, link.last_heard())) {
        case zark_liveness::verdict::dead:
          return false;
        case zark_liveness::verdict::probe:
          if (health.woke())
            vtc_log(m_log, 2, "The daemon did not run for a while: checking the exit node.");
          probe(tun, link);
          break;
        case zark_liveness::verdict::fine:
          break;
      }
    }
    batch.clear();
    ssize_t n = tun.tun_read(slots[0].data(), k_packet_slot);
    if (n == -2) continue;
    if (n < 0) {
      (void)m_wake.pause(st, k_read_error_pause);
      continue;
    }
    for (size_t i = 0;;) {
      // Only IPv4 crosses the tunnel.
      if (is_ipv4(slots[i].data(), n))
        batch.push_back({reinterpret_cast<const char *>(slots[i].data()), size_t(n)});
      if (++i == slots.size()) break;
      n = tun.tun_read_nowait(slots[i].data(), k_packet_slot);
      if (n <= 0) break;
    }
    if (batch.empty()) continue;
    if (link.send_batch(batch.data(), int(batch.size())) != int(batch.size()))
      vtc_log(m_log, 1, "Failed to send data to the peer server.");
  }
  return true;
}

}  // namespace vel
