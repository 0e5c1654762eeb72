/*
 * A stand-in for a client's peer server, for the tests of the server list
 * and the server manager: its connect procedure is a function of the test's,
 * its packets and its end are recorded in a record that outlives it.
 * Threads: run on the manager thread, send on the test thread (as the stack
 * thread would); the record is shared under its own mutex.
 */
#ifndef ZARK_PEER_SERVER_FAKES_H
#define ZARK_PEER_SERVER_FAKES_H

#include <arpa/inet.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vas.h"
#include "vtc_log.h"
#include "zark_peer_server_list.h"

namespace vel::test {

// What happened to one fake, readable after it is gone.
struct fake_peer_record {
  std::mutex lock;
  std::vector<std::vector<uint8_t>> packets;  // guarded by lock
  std::atomic<bool> active{true};
  std::atomic<bool> destroyed{false};
  std::atomic<const void *> address{nullptr};  // the fake's own address

  size_t packet_count() {
    std::lock_guard<std::mutex> hold(lock);
    return packets.size();
  }
};

inline uint32_t ipv4(const char *text) {
  struct in_addr a;
  AN(inet_pton(AF_INET, text, &a) == 1);
  return a.s_addr;
}

class fake_served_peer : public zark_served_peer {
 public:
  fake_served_peer(
      const char *tunnel_ip, std::string origin, std::shared_ptr<fake_peer_record> record,
      std::function<int()> run_fn = [] { return 0; })
      : m_log(vtc_logopen("peer_server", nullptr)),
        m_tunnel(ipv4(tunnel_ip)),
        m_origin(std::move(origin)),
        m_record(std::move(record)),
        m_run(std::move(run_fn)) {
    AN(m_log);
    m_record->address.store(this);
  }
  ~fake_served_peer() override {
    m_record->destroyed.store(true);
    vtc_logclose(m_log);
  }

  int run(bool ipv6) override { return m_run(); }
  int send(const uint8_t *buf, uint16_t len) override {
    std::lock_guard<std::mutex> hold(m_record->lock);
    m_record->packets.emplace_back(buf, buf + len);
    return 0;
  }
  bool is_active(time_t) const override { return m_record->active.load(); }
  uint32_t tunnel_addr() const override { return m_tunnel; }
  std::string origin_ip() const override { return m_origin; }
  struct vtc_handle *log() const override {
    return m_log;
  }

 private:
  struct vtc_handle *m_log;
  uint32_t m_tunnel;
  std::string m_origin;
  std::shared_ptr<fake_peer_record> m_record;
  std::function<int()> m_run;
};

}  // namespace vel::test

#endif
