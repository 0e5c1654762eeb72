/*
 * zark_peer_client_manager: client mode (see zark_peer_client_manager.h for
 * its states and threads).
 */
#include "zark_peer_client_manager.h"

#include <pthread.h>
#include <stdint.h>

#include <array>
#include <vector>

#include "vas.h"
#include "vtc_log.h"
#include "zark_ice.h"
#include "zark_peer_client.h"
#include "zark_status.h"
#include "zark_tun.h"

namespace vel {

namespace {

constexpr auto k_wait_tick =
    std::chrono::milliseconds(20);  // the pump starts soon after ICE completes
constexpr auto k_read_error_pause = std::chrono::seconds(1);
// Room for one packet: the device gives none above the tunnel's MTU.
constexpr size_t k_packet_slot = 2048;

zark_peer_client_manager::parts daemon_parts(zark_peer_client_manager::parts p) {
  if (!p.open_tun) {
    p.open_tun = [] {
      std::shared_ptr<zark_tun> tun = zark_tun::open();
      if (tun) zark_status::instance()->set_client_ip(tun->local_ip(), tun->peer_ip());
      return tun;
    };
  }
  if (!p.report_failure) {
    p.report_failure = [](int error) { zark_status::instance()->set_client_error(error); };
  }
  if (!p.make_client) {
    p.make_client = [](const std::string &country, std::shared_ptr<zark_tun> tun) {
      return std::make_unique<zark_peer_client>(country, std::move(tun),
                                                zark_peer_client_daemon_host());
    };
  }
  return p;
}

bool is_ipv4(const uint8_t *pkt, ssize_t len) { return len >= 20 && (pkt[0] >> 4) == 4; }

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
  m_stop = true;
  if (m_started) m_thread.join();
  vtc_logclose(m_log);
}

void zark_peer_client_manager::start() {
  AZ(m_started);
  m_started = true;
  m_thread = std::thread(&zark_peer_client_manager::run, this);
}

void zark_peer_client_manager::run() {
  pthread_setname_np(pthread_self(), "client_manager");
  std::shared_ptr<zark_tun> tun = m_parts.open_tun();
  if (!tun) {
    vtc_log(m_log, 0, "Peer client failed to connect to the peer server.");
    m_parts.report_failure(k_client_error_no_tun);
    return;
  }
  // The client goes before the device: it holds a reference and writes to it.
  std::unique_ptr<zark_peer_client> client = m_parts.make_client(m_country, tun);
  if (wait_connected(*client) != 0) {
    if (stopping()) return;
    vtc_log(m_log, 0, "Peer client failed to connect to the peer server.");
    int error = client->error();
    m_parts.report_failure(error != k_peer_client_ok ? error : k_client_error_timed_out);
    return;
  }
  pump(*tun, *client);
}

int zark_peer_client_manager::wait_connected(zark_peer_client &client) {
  const auto deadline = std::chrono::steady_clock::now() + m_parts.connect_limit;
  while (!stopping()) {
    if (client.ready()) return 0;
    if (client.error() != k_peer_client_ok) return -1;
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(k_wait_tick);
  }
  return -1;
}

void zark_peer_client_manager::pump(zark_tun &tun, zark_peer_client &client) {
  // A burst is read until the device is empty and goes out in one call.
  std::vector<std::array<uint8_t, k_packet_slot>> slots(k_zark_ice_send_batch_max);
  std::vector<zark_ice_datagram> batch;
  batch.reserve(slots.size());
  while (!stopping()) {
    batch.clear();
    ssize_t n = tun.tun_read(slots[0].data(), k_packet_slot);
    if (n == -2) continue;
    if (n < 0) {
      std::this_thread::sleep_for(k_read_error_pause);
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
    if (client.send_batch(batch.data(), int(batch.size())) != int(batch.size()))
      vtc_log(m_log, 1, "Failed to send data to the peer server.");
  }
}

}  // namespace vel
