/*
 * Tests of the stack glue (zark_lwip) with the real, patched stack: raw
 * IPv4 packets go in through input(), what the stack sends comes out of the
 * output hook into the stand-in for the peer server manager (which keeps
 * every packet), and stand-in proxies record what the stack hands them.
 * Threads: the test thread feeds packets and waits; the stack thread fills
 * the capture and calls the stand-in proxies; the back-end thread calls
 * their collect/process. Each test uses its own client address, so packets
 * of an earlier test in the same process (retransmissions) are told apart.
 */
#include "zark_lwip.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lwip/pbuf.h"
#include "lwip/tcp.h"
#include "lwip/udp.h"
#include "odr_fd.h"
#include "vtc_log.h"
#include "vtim.h"
#include "zark_fake_peers.h"
#include "zark_lwip_inq.h"
#include "zark_lwip_jobs.h"
#include "zark_lwip_netif.h"
#include "zark_lwip_packets.h"
#include "zark_lwip_pollset.h"
#include "zark_lwip_syn_guard.h"
#include "zark_test_support.h"

namespace vel {
namespace {

using namespace std::chrono_literals;
using test::bytes;
using test::ip4;

constexpr uint32_t k_gw = ip4(10, 155, 0, 1);
constexpr uint32_t k_stack = ip4(10, 155, 0, 2);

// Calls of the back-end and the jobs, in order, across both stand-ins.
struct call_log {
  std::mutex mutex;
  std::vector<std::string> calls;
  void add(std::string s) {
    std::lock_guard<std::mutex> g(mutex);
    calls.push_back(std::move(s));
  }
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> g(mutex);
    return calls;
  }
};

// Shared part of the stand-in proxies: records back-end calls and can watch
// one descriptor.
template <typename Base>
class stub_proxy : public Base {
 public:
  stub_proxy(std::string name, call_log *log) : m_name(std::move(name)), m_log(log) {}
  void set_peer_server_manager(zark_lwip_peers *peers) override { m_peers = peers; }
  int collect(zark_lwip_pollset &set) override {
    if (m_log != nullptr && m_record_passes) m_log->add(m_name + ".collect");
    int fd = m_watch_fd.load();
    if (fd < 0) return 0;
    set.watch(fd, true, false);
    return 1;
  }
  void process(const zark_lwip_pollset &set) override {
    if (m_log != nullptr && m_record_passes) m_log->add(m_name + ".process");
    int fd = m_watch_fd.load();
    if (fd >= 0 && set.readable(fd)) m_readable++;
  }
  void log_stat() override {
    if (m_log != nullptr) m_log->add(m_name + ".stat");
  }
  void drain_access_log(FILE *) override {
    if (m_log != nullptr) m_log->add(m_name + ".drain");
  }
  size_t access_log_size() override { return 0; }

  zark_lwip_peers *m_peers = nullptr;
  std::atomic<int> m_watch_fd{-1};
  std::atomic<int> m_readable{0};
  std::atomic<bool> m_record_passes{false};

 protected:
  std::string m_name;
  call_log *m_log;
};

struct accepted_conn {
  uint32_t local_ip, remote_ip;  // host byte order
  uint16_t local_port, remote_port;
};

class stub_tcp : public stub_proxy<zark_lwip_tcp_acceptor> {
 public:
  using stub_proxy::stub_proxy;
  err_t accept(zark_lwip *lwip, struct tcp_pcb *newpcb, err_t err) override {
    LWIP_ASSERT_CORE_LOCKED();
    std::lock_guard<std::mutex> g(m_mutex);
    m_lwip_seen = lwip;
    if (err == ERR_OK && newpcb != nullptr && IP_IS_V4(&newpcb->local_ip)) {
      m_accepted.push_back({ntohl(ip4_addr_get_u32(ip_2_ip4(&newpcb->local_ip))),
                            ntohl(ip4_addr_get_u32(ip_2_ip4(&newpcb->remote_ip))),
                            newpcb->local_port, newpcb->remote_port});
    }
    return ERR_VAL;  // refuse: the stack resets the client's connection
  }
  std::vector<accepted_conn> accepted() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_accepted;
  }
  zark_lwip *m_lwip_seen = nullptr;

 private:
  std::mutex m_mutex;
  std::vector<accepted_conn> m_accepted;
};

struct received_datagram {
  uint32_t src, dst;  // host byte order
  uint16_t sport, dport;
  bytes data;
};

// Records each datagram; optionally answers it through the explicit-source
// send with a reply of reply_size bytes from (dst, reply_port or dport).
class stub_udp : public stub_proxy<zark_lwip_udp_receiver> {
 public:
  using stub_proxy::stub_proxy;
  void recv(zark_lwip *lwip, struct udp_pcb *pcb, struct pbuf *p, const ip_addr_t *src, u16_t sport,
            const ip_addr_t *dst, u16_t dport) override {
    LWIP_ASSERT_CORE_LOCKED();
    received_datagram d{ntohl(ip4_addr_get_u32(ip_2_ip4(src))),
                        ntohl(ip4_addr_get_u32(ip_2_ip4(dst))), sport, dport, bytes(p->tot_len)};
    pbuf_copy_partial(p, d.data.data(), p->tot_len, 0);
    pbuf_free(p);
    {
      std::lock_guard<std::mutex> g(m_mutex);
      m_pcb = pcb;
      m_received.push_back(d);
    }
    if (m_reply_size < 0) return;
    struct pbuf *r = pbuf_alloc(PBUF_TRANSPORT, u16_t(m_reply_size), PBUF_RAM);
    for (int i = 0; i < m_reply_size; i++) static_cast<uint8_t *>(r->payload)[i] = uint8_t(i % 253);
    m_send_result = udp_sendto_if_src_port(pcb, r, src, sport, lwip->netif(), dst, m_reply_port);
    pbuf_free(r);
  }
  std::vector<received_datagram> received() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_received;
  }
  struct udp_pcb *pcb() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_pcb;
  }

  int m_reply_size = -1;   // < 0: no reply
  u16_t m_reply_port = 0;  // 0: the PCB's own port
  std::atomic<int> m_send_result{ERR_OK};

 private:
  std::mutex m_mutex;
  std::vector<received_datagram> m_received;
  struct udp_pcb *m_pcb = nullptr;
};

class zark_lwip_stack : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tcp = std::make_unique<stub_tcp>("tcp", &m_calls);
    auto udp = std::make_unique<stub_udp>("udp", &m_calls);
    m_tcp = tcp.get();
    m_udp = udp.get();
    m_lwip = std::make_unique<zark_lwip>(std::move(tcp), std::move(udp));
    m_lwip->set_peer_server_manager(&m_peers);
  }
  void TearDown() override { m_lwip.reset(); }

  void send(const bytes &p) { m_lwip->input(p.data(), int32_t(p.size())); }

  // Keeps the stack thread in a posted job, taking nothing from its
  // mailbox, until release_stack_thread().
  void hold_stack_thread() {
    std::promise<void> holding;
    m_hold = {m_release.get_future().share(), &holding};
    m_lwip->post(
        [](void *arg) {
          auto *hp = static_cast<hold *>(arg);
          hp->holding->set_value();
          hp->released.wait();
        },
        &m_hold);
    holding.get_future().wait();
  }
  void release_stack_thread() { m_release.set_value(); }

  // Runs fn on the stack thread after everything posted before.
  void on_stack_thread(std::function<void()> fn) {
    EXPECT_TRUE(m_lwip->run_on_stack_thread_and_wait(std::move(fn)));
  }

  call_log m_calls;
  test::fake_peers m_peers;
  stub_tcp *m_tcp = nullptr;
  stub_udp *m_udp = nullptr;
  std::unique_ptr<zark_lwip> m_lwip;

 private:
  struct hold {
    std::shared_future<void> released;
    std::promise<void> *holding;
  } m_hold;
  std::promise<void> m_release;
};

TEST(zark_lwip_next_hop, inside_the_tunnel_network_the_destination_else_the_gateway) {
  struct {
    uint32_t dst, want;
  } cases[] = {
      {ip4(10, 155, 37, 201), ip4(10, 155, 37, 201)},
      {ip4(10, 155, 0, 1), ip4(10, 155, 0, 1)},
      {ip4(10, 155, 255, 255), ip4(10, 155, 255, 255)},
      {ip4(10, 154, 255, 255), k_gw},
      {ip4(10, 156, 0, 1), k_gw},
      {ip4(203, 0, 113, 5), k_gw},
      {0, k_gw},
      {0xffffffff, k_gw},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(zark_lwip_next_hop(htonl(c.dst)), htonl(c.want)) << std::hex << c.dst;
  }
}

// Within one output batch only the newest of a connection's bare
// acknowledgements must go; anything that carries more than that is kept.
TEST(zark_lwip_ack_supersedes, only_a_bare_ack_acknowledging_more_on_the_same_connection) {
  const uint32_t client = ip4(10, 155, 37, 201), server = ip4(203, 0, 113, 5);
  auto ack = [&](uint32_t ack_no, uint16_t port = 443, uint8_t flags = test::k_tcp_ack,
                 const bytes &data = {}, uint32_t seq = 5000) {
    return test::tcp_segment(server, port, client, 50000, seq, ack_no, flags, data);
  };
  const bytes earlier = ack(1000);
  bytes with_option = ack(3000);
  with_option[32] = 0x60;  // a header of 24 bytes
  struct {
    const char *name;
    bytes later;
    bool needless;
  } cases[] = {
      {"acknowledges more", ack(2920), true},
      {"acknowledges more across the wrap", ack(1000 + 0x7fff0000u), true},
      {"a repeated acknowledgement", ack(1000), false},
      {"acknowledges less", ack(40), false},
      {"another connection", ack(2920, 80), false},
      {"another sequence number", ack(2920, 443, test::k_tcp_ack, {}, 6000), false},
      {"carries data", ack(2920, 443, test::k_tcp_ack, bytes(10, 1)), false},
      {"FIN", ack(2920, 443, test::k_tcp_ack | test::k_tcp_fin), false},
      {"options", with_option, false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(
        zark_lwip_ack_supersedes(c.later.data(), c.later.size(), earlier.data(), earlier.size()),
        c.needless)
        << c.name;
  // Nor does a bare acknowledgement make data needless.
  const bytes data = ack(1000, 443, test::k_tcp_ack, bytes(10, 1));
  const bytes later = ack(2000);
  EXPECT_FALSE(zark_lwip_ack_supersedes(later.data(), later.size(), data.data(), data.size()));
}

TEST_F(zark_lwip_stack, icmp_echo_to_any_address_is_answered_by_the_stack_itself) {
  const uint32_t client = ip4(10, 155, 37, 201);
  const uint32_t targets[] = {k_stack, ip4(203, 0, 113, 5), ip4(198, 51, 100, 7), k_gw};
  uint16_t seq = 0;
  for (uint32_t target : targets) {
    send(test::icmp_echo(client, target, 0x1234, ++seq));
    auto out = m_peers.wait_for(client, seq);
    ASSERT_EQ(out.size(), seq) << std::hex << target;
    auto ip = test::parse_ip(out.back().data);
    ASSERT_TRUE(ip);
    EXPECT_EQ(ip->src, target);
    EXPECT_EQ(ip->proto, test::k_proto_icmp);
    EXPECT_EQ(ip->ttl, 255);
    EXPECT_TRUE(ip->header_checksum_ok);
    EXPECT_EQ(ip->payload[0], 0);  // echo reply
    EXPECT_EQ(test::get16(ip->payload, 6), seq);
    EXPECT_EQ(out.back().nexthop, htonl(client));
  }
}

// What the stack answers to one input batch leaves when the batch ends, in
// runs per next hop that keep the order in which the stack sent them.
TEST_F(zark_lwip_stack, answers_to_one_input_batch_leave_in_runs_per_next_hop_in_order) {
  const uint32_t a = ip4(10, 155, 37, 210);
  const uint32_t b = ip4(10, 155, 37, 211);
  const uint32_t target = ip4(203, 0, 113, 5);
  hold_stack_thread();  // the four packets below make one batch
  send(test::icmp_echo(a, target, 1, 1));
  send(test::icmp_echo(a, target, 1, 2));
  send(test::icmp_echo(b, target, 1, 1));
  send(test::icmp_echo(a, target, 1, 3));
  release_stack_thread();
  auto to_a = m_peers.wait_for(a, 3);
  auto to_b = m_peers.wait_for(b, 1);
  ASSERT_EQ(to_a.size(), 3u);
  ASSERT_EQ(to_b.size(), 1u);
  for (uint16_t i = 0; i < 3; i++) {
    auto ip = test::parse_ip(to_a[i].data);
    ASSERT_TRUE(ip);
    EXPECT_EQ(test::get16(ip->payload, 6), i + 1) << "reply " << i << " out of order";
  }
  EXPECT_EQ(m_peers.runs_to(htonl(a)), (std::vector<size_t>{2, 1}));
  EXPECT_EQ(m_peers.runs_to(htonl(b)), (std::vector<size_t>{1}));
  // Outside an input batch the stack's packets go one by one, at once.
  on_stack_thread([] {});
  EXPECT_EQ(m_peers.runs_to(htonl(a)).size(), 2u);
}

TEST_F(zark_lwip_stack, reply_outside_the_tunnel_network_goes_to_gateway) {
  const uint32_t client = ip4(192, 0, 2, 9);
  send(test::icmp_echo(client, ip4(203, 0, 113, 5), 7, 1));
  auto out = m_peers.wait_for(client, 1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].nexthop, htonl(k_gw));
}

TEST_F(zark_lwip_stack, large_echo_reassembled_and_answered_within_mtu) {
  const uint32_t client = ip4(10, 155, 37, 202);
  const uint32_t target = ip4(198, 51, 100, 7);
  // A 3000-byte echo request, cut by the "device" into 1000-byte packets.
  bytes whole = test::icmp_echo(client, target, 9, 1, bytes(3000, 0xa5));
  bytes icmp(whole.begin() + 20, whole.end());
  for (size_t off = 0; off < icmp.size(); off += 976) {
    size_t n = std::min<size_t>(976, icmp.size() - off);
    bytes frag = test::ipv4(client, target, test::k_proto_icmp,
                            bytes(icmp.begin() + long(off), icmp.begin() + long(off + n)), 64, 77);
    uint16_t fl = uint16_t(off / 8) | (off + n < icmp.size() ? 0x2000 : 0);
    test::put16(frag, 6, fl);
    test::put16(frag, 10, 0);
    test::put16(frag, 10, test::fold(test::sum16(frag.data(), 20)));
    send(frag);
  }
  auto out = m_peers.wait_for(client, 4);
  ASSERT_EQ(out.size(), 4u);
  bytes reassembled(icmp.size());
  size_t seen = 0;
  for (const auto &p : out) {
    EXPECT_LE(p.data.size(), k_zark_tunnel_mtu);
    auto ip = test::parse_ip(p.data);
    ASSERT_TRUE(ip);
    EXPECT_EQ(ip->src, target);
    ASSERT_LE(ip->frag_offset + ip->payload.size(), reassembled.size());
    std::copy(ip->payload.begin(), ip->payload.end(), reassembled.begin() + ip->frag_offset);
    seen += ip->payload.size();
  }
  EXPECT_EQ(seen, icmp.size());
  EXPECT_EQ(reassembled[0], 0);  // echo reply
  EXPECT_EQ(bytes(reassembled.begin() + 8, reassembled.end()), bytes(3000, 0xa5));
}

TEST_F(zark_lwip_stack, syn_to_any_address_and_port_is_answered_from_that_endpoint) {
  const uint32_t client = ip4(10, 155, 37, 203);
  const uint32_t target = ip4(203, 0, 113, 5);
  send(test::tcp_segment(client, 51514, target, 443, 1000, 0, test::k_tcp_syn));
  auto out = m_peers.wait_for(client, 1);
  ASSERT_EQ(out.size(), 1u);
  auto ip = test::parse_ip(out[0].data);
  ASSERT_TRUE(ip);
  auto tcp = test::parse_tcp(*ip);
  ASSERT_TRUE(tcp);
  EXPECT_EQ(ip->src, target);
  EXPECT_EQ(tcp->sport, 443);
  EXPECT_EQ(tcp->dport, 51514);
  EXPECT_EQ(tcp->flags, test::k_tcp_syn | test::k_tcp_ack);
  EXPECT_EQ(tcp->ack, 1001u);
  EXPECT_TRUE(tcp->checksum_ok);
  EXPECT_EQ(tcp->mss, k_zark_tunnel_mtu - 40);
  EXPECT_EQ(out[0].nexthop, htonl(client));

  // Completing the handshake hands the connection to the TCP proxy with
  // the real destination as its local endpoint; refusing it resets it.
  send(test::tcp_segment(client, 51514, target, 443, 1001, tcp->seq + 1, test::k_tcp_ack));
  out = m_peers.wait_for(client, 2);
  ASSERT_EQ(out.size(), 2u);
  auto rst = test::parse_tcp(*test::parse_ip(out[1].data));
  ASSERT_TRUE(rst);
  EXPECT_TRUE(rst->flags & test::k_tcp_rst);
  auto acc = m_tcp->accepted();
  ASSERT_EQ(acc.size(), 1u);
  EXPECT_EQ(acc[0].local_ip, target);
  EXPECT_EQ(acc[0].local_port, 443);
  EXPECT_EQ(acc[0].remote_ip, client);
  EXPECT_EQ(acc[0].remote_port, 51514);
  EXPECT_EQ(m_tcp->m_lwip_seen, m_lwip.get());
}

// How many lines of text hold needle.
size_t count_lines(const std::string &text, const std::string &needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

// The ports of client's connections that the stack answered with a SYN-ACK.
std::set<uint16_t> synacked_ports(test::fake_peers &peers, uint32_t client) {
  std::set<uint16_t> ports;
  for (const auto &p : peers.wait_for(client, 0, 0ms)) {
    auto tcp = test::parse_tcp(*test::parse_ip(p.data));
    if (tcp &&
        (tcp->flags & (test::k_tcp_syn | test::k_tcp_ack)) == (test::k_tcp_syn | test::k_tcp_ack))
      ports.insert(tcp->dport);
  }
  return ports;
}

// Sends a SYN from client:port to target:80 and resets it after; true when
// the stack answered it within 2 s.
bool syn_answered(zark_lwip &lwip, test::fake_peers &peers, uint32_t client, uint16_t port,
                  uint32_t target) {
  auto send = [&](const bytes &p) { lwip.input(p.data(), int32_t(p.size())); };
  send(test::tcp_segment(client, port, target, 80, 5000, 0, test::k_tcp_syn));
  bool answered =
      test::wait_until([&] { return synacked_ports(peers, client).count(port) == 1; }, 2000ms);
  send(test::tcp_segment(client, port, target, 80, 5001, 0, test::k_tcp_rst));
  return answered;
}

TEST_F(zark_lwip_stack, listener_backlog_holds_255_handshakes_then_drops_syns_silently) {
  // Four clients, each within its own share of the backlog, fill it.
  const uint32_t clients[] = {ip4(10, 155, 37, 204), ip4(10, 155, 37, 214), ip4(10, 155, 37, 224),
                              ip4(10, 155, 37, 234)};
  const uint32_t late = ip4(10, 155, 37, 244);
  const uint32_t target = ip4(203, 0, 113, 80);
  auto client_of = [&](uint16_t i) { return clients[i % 4]; };
  for (uint16_t i = 0; i < 255; i++)
    send(
        test::tcp_segment(client_of(i), uint16_t(20000 + i), target, 80, 5000, 0, test::k_tcp_syn));
  size_t answered = 0;
  ASSERT_TRUE(test::wait_until(
      [&] {
        answered = 0;
        for (uint32_t c : clients) answered += synacked_ports(m_peers, c).size();
        return answered == 255;
      },
      5000ms))
      << answered << " of 255 handshakes answered";

  send(test::tcp_segment(late, 30000, target, 80, 5000, 0, test::k_tcp_syn));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(m_peers.wait_for(late, 0, 0ms).empty()) << "a full backlog answers nobody";

  // Resetting the half-open connections frees the backlog again.
  for (uint16_t i = 0; i < 255; i++)
    send(
        test::tcp_segment(client_of(i), uint16_t(20000 + i), target, 80, 5001, 0, test::k_tcp_rst));
  EXPECT_TRUE(syn_answered(*m_lwip, m_peers, late, 30001, target));
}

// One client sending SYNs it never completes gets its own share of the
// backlog, no more; everyone else still connects, and the drops are logged
// at most once a second.
TEST_F(zark_lwip_stack, syn_flood_from_one_client_leaves_the_others_connecting) {
  const uint32_t flooder = ip4(10, 155, 38, 1);
  const uint32_t bystander = ip4(10, 155, 38, 2);
  const uint32_t target = ip4(203, 0, 113, 80);
  testing::internal::CaptureStdout();
  auto began = std::chrono::steady_clock::now();
  for (uint16_t i = 0; i < 300; i++)
    send(test::tcp_segment(flooder, uint16_t(20000 + i), target, 80, 7000, 0, test::k_tcp_syn));
  // Its SYN again (a device retransmitting) gets the same connection's answer.
  send(test::tcp_segment(flooder, 20000, target, 80, 7000, 0, test::k_tcp_syn));
  EXPECT_TRUE(test::wait_until(
      [&] {
        return synacked_ports(m_peers, flooder).size() >= size_t(k_zark_half_open_per_client);
      },
      3000ms));
  on_stack_thread([] {});
  std::this_thread::sleep_for(300ms);  // SYNs beyond the share would have been answered by now
  double flood_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(synacked_ports(m_peers, flooder).size(), size_t(k_zark_half_open_per_client));

  // The bystander's handshake completes and reaches the TCP acceptor.
  send(test::tcp_segment(bystander, 51000, target, 80, 1, 0, test::k_tcp_syn));
  auto out = m_peers.wait_for(bystander, 1);
  ASSERT_EQ(out.size(), 1u) << "another client is answered while the flooder holds its share";
  auto synack = test::parse_tcp(*test::parse_ip(out[0].data));
  ASSERT_TRUE(synack);
  send(test::tcp_segment(bystander, 51000, target, 80, 2, synack->seq + 1, test::k_tcp_ack));
  EXPECT_TRUE(test::wait_until(
      [&] {
        for (const auto &a : m_tcp->accepted())
          if (a.remote_ip == bystander) return true;
        return false;
      },
      2000ms));

  // Lines about the flooder, the drops themselves and summaries of those
  // held back: at most one a second.
  char hex[16];
  snprintf(hex, sizeof hex, "%#x", unsigned(htonl(flooder)));
  size_t drops = count_lines(log, std::string("VELEC_00291: SYN from ") + hex + " dropped");
  size_t summaries = count_lines(log, std::string("VELEC_00291 lines about ") + hex);
  EXPECT_GE(drops, 1u) << log;
  EXPECT_LE(drops + summaries, size_t(flood_s) + 1) << log;

  // Once its handshakes are gone, the flooder may connect again.
  for (uint16_t i = 0; i < 300; i++)
    send(test::tcp_segment(flooder, uint16_t(20000 + i), target, 80, 7001, 0, test::k_tcp_rst));
  EXPECT_TRUE(syn_answered(*m_lwip, m_peers, flooder, 31000, target));
}

// A SYN's options are read only as far as they go: an option whose length
// byte or end lies beyond them ends the reading there (what came before it
// still counts), and the handshake is answered as for a SYN without them.
// Each options block ends where the packet does, so a read past it leaves the
// packet's buffer (which the sanitizer build reports).
TEST_F(zark_lwip_stack, syn_options_cut_short_are_ignored_and_answered) {
  const uint32_t client = ip4(10, 155, 38, 20);
  const uint32_t target = ip4(203, 0, 113, 80);
  const bytes nops7 = {1, 1, 1, 1, 1, 1, 1};
  auto ending_in = [&](uint8_t kind) {
    bytes o = nops7;
    o.push_back(kind);
    return o;
  };
  struct {
    const char *what;
    bytes options;
    int wscale;  // the SYN-ACK's window scale shift; -1: none (ours unused)
  } cases[] = {
      {"MSS kind alone", ending_in(2), -1},
      {"window scale kind alone", ending_in(3), -1},
      {"SACK-permitted kind alone", ending_in(4), -1},
      {"timestamp kind alone", ending_in(8), -1},
      {"unknown kind 34 alone", ending_in(34), -1},
      {"window scale, then a kind alone", {3, 3, 7, 1, 1, 1, 1, 2}, 0},
      {"40 bytes of options, the last a kind alone",
       [] {
         bytes o(39, 1);
         o.push_back(3);
         return o;
       }(),
       -1},
      {"MSS running past the end", {1, 1, 1, 1, 1, 1, 2, 4}, -1},
      {"unknown option running past the end", {1, 1, 1, 1, 1, 34, 10, 0}, -1},
      {"length below two, window scale after it", {34, 1, 3, 3, 7, 1, 1, 1}, -1},
      {"well formed: MSS, window scale, end", {2, 4, 5, 180, 3, 3, 7, 0}, 0},
  };
  uint16_t port = 41000;
  for (const auto &c : cases) {
    port++;
    send(test::tcp_syn_with_options(client, port, target, 80, 9000, c.options));
    std::optional<test::parsed_tcp> synack;
    EXPECT_TRUE(test::wait_until(
        [&] {
          for (const auto &p : m_peers.wait_for(client, 0, 0ms)) {
            auto tcp = test::parse_tcp(*test::parse_ip(p.data));
            if (tcp && tcp->dport == port) synack = tcp;
          }
          return synack.has_value();
        },
        2000ms))
        << c.what;
    send(test::tcp_segment(client, port, target, 80, 9001, 0, test::k_tcp_rst));
    if (!synack) continue;
    EXPECT_EQ(synack->flags, test::k_tcp_syn | test::k_tcp_ack) << c.what;
    EXPECT_EQ(synack->ack, 9001u) << c.what;
    EXPECT_TRUE(synack->checksum_ok) << c.what;
    EXPECT_EQ(synack->wscale, c.wscale) << c.what;
  }
}

TEST_F(zark_lwip_stack, udp_reaches_the_proxy_and_replies_carry_its_source) {
  const uint32_t client = ip4(10, 155, 37, 205);
  const uint32_t target = ip4(203, 0, 113, 53);
  m_udp->m_reply_size = 12;
  m_udp->m_reply_port = 53;
  send(test::udp_datagram(client, 40000, target, 53, bytes{'q', 'u', 'e', 'r', 'y'}));
  auto out = m_peers.wait_for(client, 1);
  ASSERT_EQ(out.size(), 1u);
  auto rx = m_udp->received();
  ASSERT_EQ(rx.size(), 1u);
  EXPECT_EQ(rx[0].src, client);
  EXPECT_EQ(rx[0].sport, 40000);
  EXPECT_EQ(rx[0].dst, target);
  EXPECT_EQ(rx[0].dport, 53);
  EXPECT_EQ(rx[0].data, (bytes{'q', 'u', 'e', 'r', 'y'}));

  auto ip = test::parse_ip(out[0].data);
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->src, target);
  auto udp = test::parse_udp(ip->src, ip->dst, ip->payload);
  ASSERT_TRUE(udp);
  EXPECT_EQ(udp->sport, 53);
  EXPECT_EQ(udp->dport, 40000);
  EXPECT_TRUE(udp->checksum_ok);
  EXPECT_EQ(udp->data.size(), 12u);
  EXPECT_EQ(out[0].nexthop, htonl(client));
}

TEST_F(zark_lwip_stack, explicit_source_port_zero_means_the_pcbs_own_port) {
  const uint32_t client = ip4(10, 155, 37, 206);
  m_udp->m_reply_size = 1;
  m_udp->m_reply_port = 0;
  send(test::udp_datagram(client, 40001, ip4(198, 51, 100, 1), 9999, bytes{1}));
  auto out = m_peers.wait_for(client, 1);
  ASSERT_EQ(out.size(), 1u);
  u16_t own_port = 0;
  on_stack_thread([&] { own_port = m_udp->pcb()->local_port; });
  ASSERT_NE(own_port, 0);
  auto ip = test::parse_ip(out[0].data);
  auto udp = test::parse_udp(ip->src, ip->dst, ip->payload);
  ASSERT_TRUE(udp);
  EXPECT_EQ(udp->sport, own_port);
  EXPECT_EQ(ip->src, ip4(198, 51, 100, 1));
}

TEST_F(zark_lwip_stack, udp_reply_of_4000_bytes_leaves_as_fragments_of_at_most_the_mtu) {
  const uint32_t client = ip4(10, 155, 37, 207);
  m_udp->m_reply_size = 4000;
  m_udp->m_reply_port = 5353;
  send(test::udp_datagram(client, 40002, ip4(203, 0, 113, 9), 5353, bytes{1}));
  auto out = m_peers.wait_for(client, 5);
  ASSERT_EQ(out.size(), 5u);
  bytes whole(4008);
  size_t total = 0;
  for (const auto &p : out) {
    EXPECT_LE(p.data.size(), k_zark_tunnel_mtu);
    auto ip = test::parse_ip(p.data);
    ASSERT_TRUE(ip);
    ASSERT_LE(ip->frag_offset + ip->payload.size(), whole.size());
    std::copy(ip->payload.begin(), ip->payload.end(), whole.begin() + ip->frag_offset);
    total += ip->payload.size();
  }
  ASSERT_EQ(total, whole.size());
  auto udp = test::parse_udp(ip4(203, 0, 113, 9), client, whole);
  ASSERT_TRUE(udp);
  EXPECT_TRUE(udp->checksum_ok);
  EXPECT_EQ(udp->sport, 5353);
  EXPECT_EQ(udp->data.size(), 4000u);
}

TEST_F(zark_lwip_stack, malformed_input_is_dropped_and_the_stack_keeps_working) {
  const uint32_t client = ip4(10, 155, 37, 208);
  const uint8_t junk[] = {0xde, 0xad, 0xbe, 0xef, 0x00};
  m_lwip->input(junk, 0);
  m_lwip->input(junk, -5);
  m_lwip->input(junk, 70000);
  m_lwip->input(junk, sizeof(junk));
  bytes truncated = test::icmp_echo(client, ip4(203, 0, 113, 5), 1, 1);
  m_lwip->input(truncated.data(), 30);  // IP length says more than arrived
  bytes bad_sum = test::icmp_echo(client, ip4(203, 0, 113, 5), 1, 2);
  bad_sum[10] ^= 0xff;
  send(bad_sum);
  send(test::icmp_echo(client, ip4(203, 0, 113, 5), 1, 3));
  auto out = m_peers.wait_for(client, 1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(test::get16(test::parse_ip(out[0].data)->payload, 6), 3);
}

TEST_F(zark_lwip_stack, input_waits_for_busy_stack_full_mailbox_posts_wait) {
  const uint32_t client = ip4(10, 155, 37, 209);
  hold_stack_thread();
  // A burst far beyond the mailbox's 127 messages: the packets wait in the
  // input queue, which takes one mailbox message for all of them.
  for (uint16_t seq = 1; seq <= 1000; seq++) send(test::icmp_echo(client, k_stack, 3, seq));
  // The drain job and these fill the mailbox.
  for (int i = 0; i < 126; i++) m_lwip->post([](void *) {}, nullptr);

  std::atomic<bool> posted{false};
  std::thread poster([&] {
    m_lwip->post([](void *) {}, nullptr);
    posted = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(posted) << "a blocking post returned while the mailbox was full";
  release_stack_thread();
  poster.join();
  EXPECT_TRUE(posted);

  // Every packet was answered, in order.
  auto out = m_peers.wait_for(client, 1000, 5000ms);
  ASSERT_EQ(out.size(), 1000u);
  for (size_t i = 0; i < out.size(); i++)
    EXPECT_EQ(test::get16(test::parse_ip(out[i].data)->payload, 6), i + 1) << "answer " << i;
}

TEST_F(zark_lwip_stack, input_beyond_the_queue_is_dropped_and_the_count_logged) {
  const uint32_t client = ip4(10, 155, 37, 210);
  const int queued = 8192, extra = 100;
  testing::internal::CaptureStdout();
  hold_stack_thread();
  for (int i = 1; i <= queued + extra; i++) send(test::icmp_echo(client, k_stack, 4, uint16_t(i)));
  release_stack_thread();
  auto out = m_peers.wait_for(client, queued, 10000ms);
  // The back-end logs the count within about a second of its last line.
  std::this_thread::sleep_for(1500ms);
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.size(), size_t(queued));
  EXPECT_NE(
      log.find("VELEC_00202: Dropped 100 packets from peers: the stack's input queue is full."),
      std::string::npos)
      << log;
}

// A stand-in for the stack's post that finds no message memory.
err_t post_without_memory(tcpip_callback_fn, void *) { return ERR_MEM; }

TEST_F(zark_lwip_stack, failed_post_returns_at_once_and_drain_job_reposts) {
  const uint32_t client = ip4(10, 155, 37, 211);
  testing::internal::CaptureStdout();
  m_lwip->set_poster(post_without_memory);
  bool ran = false;
  EXPECT_FALSE(m_lwip->run_on_stack_thread_and_wait([&] { ran = true; }))
      << "a wait for work that was never posted must not block";
  EXPECT_FALSE(ran);
  EXPECT_FALSE(m_lwip->try_post([](void *) {}, nullptr));

  // A full mailbox makes input() leave its drain job to the back-end, whose
  // posts fail now: the packet waits in the queue, nothing is lost.
  m_lwip->set_poster(tcpip_callback);
  hold_stack_thread();
  for (int i = 0; i < 127; i++) m_lwip->post([](void *) {}, nullptr);
  m_lwip->set_poster(post_without_memory);
  send(test::icmp_echo(client, k_stack, 5, 1));
  release_stack_thread();
  EXPECT_TRUE(m_peers.wait_for(client, 1, 600ms).empty());
  std::string log = testing::internal::GetCapturedStdout();
  m_lwip->set_poster(tcpip_callback);
  EXPECT_EQ(m_peers.wait_for(client, 1, 3000ms).size(), 1u)
      << "the back-end posts the drain job again once posts work";

  // Many failures within a second: one line (the throttle holds the rest).
  const std::string line = "VELEC_00294: Posting work to the stack thread failed: -1";
  size_t first = log.find(line);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
}

// Finds no message memory for the first few posts, then posts.
std::atomic<int> g_posts_to_fail{0};
err_t post_after_a_few_failures(tcpip_callback_fn fn, void *ctx) {
  if (g_posts_to_fail.fetch_sub(1) > 0) return ERR_MEM;
  return tcpip_callback(fn, ctx);
}

TEST_F(zark_lwip_stack, work_that_must_be_done_is_posted_again_until_memory_comes_back) {
  testing::internal::CaptureStdout();
  g_posts_to_fail = 3;
  m_lwip->set_poster(post_after_a_few_failures);
  bool ran = false;
  m_lwip->must_run_on_stack_thread([&] { ran = true; }, "the test's work", m_lwip->log());
  (void)testing::internal::GetCapturedStdout();
  EXPECT_TRUE(ran);
  EXPECT_EQ(g_posts_to_fail.load(), -1) << "three failed posts, then one that worked";
  m_lwip->set_poster(tcpip_callback);
}

TEST_F(zark_lwip_stack, backend_handles_udp_before_tcp_and_sees_readable) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  odr_fd a(sv[0]), b(sv[1]);
  // A descriptor number beyond what select sets can hold.
  odr_fd high(fcntl(a.get(), F_DUPFD_CLOEXEC, 1500));
  ASSERT_GE(high.get(), 1500);
  m_tcp->m_watch_fd = high.get();
  m_tcp->m_record_passes = true;
  m_udp->m_record_passes = true;

  EXPECT_TRUE(test::wait_until([&] { return m_calls.snapshot().size() >= 12; }, 3000ms));
  EXPECT_EQ(m_tcp->m_readable.load(), 0);
  ASSERT_EQ(write(b.get(), "x", 1), 1);
  EXPECT_TRUE(test::wait_until([&] { return m_tcp->m_readable.load() > 0; }, 1000ms));
  m_tcp->m_record_passes = false;
  m_udp->m_record_passes = false;
  m_tcp->m_watch_fd = -1;

  // Every pass: udp.collect, tcp.collect, udp.process, tcp.process.
  auto calls = m_calls.snapshot();
  size_t start = 0;
  while (start < calls.size() && calls[start] != "udp.collect") start++;
  ASSERT_LT(start + 8, calls.size());
  for (size_t i = start; i + 4 <= calls.size() && i < start + 8; i += 4) {
    EXPECT_EQ(calls[i], "udp.collect");
    EXPECT_EQ(calls[i + 1], "tcp.collect");
    EXPECT_EQ(calls[i + 2], "udp.process");
    EXPECT_EQ(calls[i + 3], "tcp.process");
  }
}

TEST_F(zark_lwip_stack, set_peer_server_manager_reaches_both_proxies) {
  EXPECT_EQ(m_tcp->m_peers, &m_peers);
  EXPECT_EQ(m_udp->m_peers, &m_peers);
}

TEST_F(zark_lwip_stack, a_new_object_takes_over_the_stack_after_the_old_one_is_gone) {
  const uint32_t client = ip4(10, 155, 37, 210);
  m_lwip.reset();
  test::fake_peers second_peers;
  auto udp = std::make_unique<stub_udp>("udp2", nullptr);
  stub_udp *udp2 = udp.get();
  udp2->m_reply_size = 3;
  m_lwip = std::make_unique<zark_lwip>(nullptr, std::move(udp));
  m_lwip->set_peer_server_manager(&second_peers);

  send(test::icmp_echo(client, ip4(203, 0, 113, 5), 1, 1));
  EXPECT_EQ(second_peers.wait_for(client, 1).size(), 1u);
  send(test::udp_datagram(client, 40003, ip4(203, 0, 113, 53), 53, bytes{1}));
  EXPECT_EQ(second_peers.wait_for(client, 2).size(), 2u);
  EXPECT_EQ(udp2->received().size(), 1u);
  EXPECT_TRUE(m_peers.wait_for(client, 1, 100ms).empty());

  // Without a TCP proxy a completed handshake is reset.
  send(test::tcp_segment(client, 51000, ip4(203, 0, 113, 5), 443, 1, 0, test::k_tcp_syn));
  auto out = second_peers.wait_for(client, 3);
  ASSERT_EQ(out.size(), 3u);
  auto synack = test::parse_tcp(*test::parse_ip(out[2].data));
  ASSERT_TRUE(synack);
  send(test::tcp_segment(client, 51000, ip4(203, 0, 113, 5), 443, 2, synack->seq + 1,
                         test::k_tcp_ack));
  out = second_peers.wait_for(client, 4);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_TRUE(test::parse_tcp(*test::parse_ip(out[3].data))->flags & test::k_tcp_rst);
  m_lwip.reset();
}

TEST(zark_lwip_single, a_second_live_object_is_fatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        dup2(2, 1);  // the stack's assertion message goes to standard output
        zark_lwip first(nullptr, nullptr);
        zark_lwip second(nullptr, nullptr);
      },
      "single netif already set");
}

// ---- periodic jobs ------------------------------------------------------------

TEST(zark_lwip_jobs, statistics_come_from_tcp_then_udp_and_skip_missing_proxies) {
  call_log calls;
  stub_tcp tcp("tcp", &calls);
  stub_udp udp("udp", &calls);
  zark_lwip_proxy *both[] = {&tcp, &udp};
  zark_lwip_log_stats(both, 2);
  zark_lwip_proxy *udp_only[] = {nullptr, &udp};
  zark_lwip_log_stats(udp_only, 2);
  EXPECT_EQ(calls.snapshot(), (std::vector<std::string>{"tcp.stat", "udp.stat", "udp.stat"}));
}

TEST(zark_lwip_jobs, run_at_the_periods_the_glue_was_given) {
  test::scoped_workdir workdir;  // the flush writes the day's file here
  call_log calls;
  auto count = [&](const std::string &what) {
    auto c = calls.snapshot();
    return std::count(c.begin(), c.end(), what);
  };
  {
    zark_lwip lwip(std::make_unique<stub_tcp>("tcp", &calls),
                   std::make_unique<stub_udp>("udp", &calls),
                   zark_lwip_job_periods{/*stat_ticks=*/30, /*access_log_ticks=*/10});
    EXPECT_TRUE(test::wait_until([&] { return count("udp.drain") >= 3 && count("udp.stat") >= 2; },
                                 5000ms));
  }
  // Each run lets the TCP proxy go first.
  auto c = calls.snapshot();
  auto drain = std::find(c.begin(), c.end(), "tcp.drain");
  ASSERT_NE(drain, c.end());
  ASSERT_NE(drain + 1, c.end());
  EXPECT_EQ(*(drain + 1), "udp.drain");
}

// ---- poll set -------------------------------------------------------------------

TEST(zark_lwip_pollset, merges_watches_and_reports_only_what_was_asked) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  odr_fd a(sv[0]), b(sv[1]);
  zark_lwip_pollset set;
  set.watch(a.get(), true, false);
  set.watch(a.get(), false, true);
  set.watch(-1, true, true);
  set.watch(b.get(), false, false);
  EXPECT_EQ(set.size(), 1u);
  ASSERT_EQ(set.wait(0), 1);
  EXPECT_FALSE(set.readable(a.get()));
  EXPECT_TRUE(set.writable(a.get()));
  EXPECT_FALSE(set.readable(b.get()));

  ASSERT_EQ(write(b.get(), "x", 1), 1);
  set.clear();
  set.watch(a.get(), true, false);
  ASSERT_EQ(set.wait(1000), 1);
  EXPECT_TRUE(set.readable(a.get()));
  EXPECT_FALSE(set.writable(a.get()));  // not asked for
}

TEST(zark_lwip_pollset, peer_hangup_and_closed_descriptors_read_as_readable) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  odr_fd a(sv[0]);
  close(sv[1]);
  int closed = fcntl(a.get(), F_DUPFD_CLOEXEC, 2000);
  ASSERT_GE(closed, 2000);
  close(closed);
  zark_lwip_pollset set;
  set.watch(a.get(), true, false);
  set.watch(closed, true, false);
  ASSERT_EQ(set.wait(1000), 2);
  EXPECT_TRUE(set.readable(a.get()));
  EXPECT_TRUE(set.readable(closed));
}

}  // namespace
}  // namespace vel

// The input queue on its own: order, the one-drain-job mark, the bound.
TEST(zark_lwip_inq, keeps_order_asks_for_one_drain_and_counts_what_it_drops) {
  vel::zark_lwip_inq q(3);
  auto packet = [](uint8_t tag) {
    struct pbuf *p = pbuf_alloc(PBUF_RAW, 1, PBUF_RAM);
    static_cast<uint8_t *>(p->payload)[0] = tag;
    return p;
  };
  using r = vel::zark_lwip_inq::push_result;
  EXPECT_EQ(q.push(packet(1)), r::queued_post);
  EXPECT_EQ(q.push(packet(2)), r::queued);
  EXPECT_FALSE(q.claim_post()) << "a drain job is already on its way";
  EXPECT_EQ(q.push(packet(3)), r::queued);
  struct pbuf *extra = packet(4);
  EXPECT_EQ(q.push(extra), r::dropped);
  pbuf_free(extra);
  EXPECT_EQ(q.take_drops(), 1u);
  EXPECT_EQ(q.take_drops(), 0u);

  std::vector<struct pbuf *> got;
  EXPECT_TRUE(q.take(got, 2)) << "one packet remains";
  EXPECT_FALSE(q.claim_post()) << "the drain job re-posts itself";
  // Its re-post failed: the back-end takes the job over, once.
  q.post_failed();
  EXPECT_TRUE(q.claim_post());
  EXPECT_FALSE(q.claim_post());
  EXPECT_FALSE(q.take(got, 2));
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(static_cast<uint8_t *>(got[i]->payload)[0], i + 1);
    pbuf_free(got[i]);
  }
  // Empty again: the next packet asks for a new drain job.
  EXPECT_FALSE(q.claim_post());
  EXPECT_EQ(q.push(packet(5)), r::queued_post);
  EXPECT_EQ(q.size(), 1u);
}  // the queue frees what it still holds
