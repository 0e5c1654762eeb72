/*
 * zark_fake_peers: a stand-in for the peer server manager behind the stack
 * glue and its proxies, for the unit tests, the fuzz target and the TUN
 * harness. It keeps every packet the stack sends, each batch run and each
 * origin look-up, and answers the look-up from a table the test fills. One
 * made with a forward function hands the packets to it instead and keeps
 * nothing, so a long run does not grow it.
 * Threads: the stack thread sends; the stack and back-end threads look up
 * origins; the test thread sets up and waits. All state is guarded by the
 * fake's mutex, which is never held while the forward function runs.
 */
#ifndef ZARK_FAKE_PEERS_H
#define ZARK_FAKE_PEERS_H

#include <stddef.h>
#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "zark_lwip_packets.h"
#include "zark_lwip_peers.h"

namespace vel::test {

// One packet the stack sent, IP header first, and its next hop (network
// byte order, as the stack passed it).
struct sent_packet {
  bytes data;
  uint32_t nexthop;
};

class fake_peers : public zark_lwip_peers {
 public:
  // Takes one packet the stack sends, on the stack thread.
  using forward_fn = std::function<void(const uint8_t *buf, uint16_t len, uint32_t nexthop)>;

  // Keeps every packet for the test to wait for.
  fake_peers() = default;
  // Hands every packet to forward and keeps no record of anything.
  explicit fake_peers(forward_fn forward) : m_forward(std::move(forward)) {}
  fake_peers(const fake_peers &) = delete;
  fake_peers &operator=(const fake_peers &) = delete;
  virtual ~fake_peers() = default;

  void netif_output(const uint8_t *buf, uint16_t len, uint32_t nexthop) override;
  // Notes the run, then takes its packets one by one.
  void netif_output_batch(const zark_packet *packets, size_t count, uint32_t nexthop) override;
  // The origin set for local_ip, else the default origin; notes the question.
  std::string get_origin_ip_from_local_ip(uint32_t local_ip) override;

  // local_ip in network byte order.
  void set_origin(uint32_t local_ip, std::string origin);
  // The answer for every address without an origin of its own ("" at first).
  void set_default_origin(std::string origin);
  // The addresses asked about so far, in order.
  std::vector<uint32_t> origins_asked();

  // The sizes of the runs handed over so far for nexthop, in order.
  std::vector<size_t> runs_to(uint32_t nexthop);

  // Waits until done holds for the packets kept so far, or timeout passes,
  // and returns them.
  std::vector<sent_packet> wait(const std::function<bool(const std::vector<sent_packet> &)> &done,
                                std::chrono::milliseconds timeout);
  // Waits until count packets to dst (host byte order) have come, or the
  // timeout passes, and returns all packets to dst kept so far.
  std::vector<sent_packet> wait_for(uint32_t dst, size_t count,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(2));
  // Waits up to timeout for at least one packet, then returns every packet
  // kept and forgets them.
  std::vector<bytes> take(std::chrono::milliseconds timeout);

 private:
  forward_fn m_forward;
  std::mutex m_mutex;
  std::condition_variable m_cond;
  std::vector<sent_packet> m_packets;
  std::vector<std::pair<size_t, uint32_t>> m_runs;  // size, next hop
  std::map<uint32_t, std::string> m_origins;
  std::string m_default_origin;
  std::vector<uint32_t> m_asked;
};

}  // namespace vel::test

#endif
