/*
 * Tests of the UDP proxy (zark_lwip_udp_proxy): the session table's key and
 * hash, the per-client cap, the idle rule with an injected clock, the
 * access-log line, refused destinations and socket failures, and, with the
 * real stack glue and loopback sockets standing in for remote hosts, the
 * round trip of datagrams in both directions.
 * Threads: the test thread calls the proxy directly (standing in for the
 * stack and back-end threads, one at a time); in the round-trip tests the
 * stack and back-end threads of zark_lwip run the proxy and the test
 * thread plays the remote hosts.
 */
#include "zark_lwip_udp_proxy.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "odr_fd.h"
#include "vtc_log.h"
#include "zark_fake_peers.h"
#include "zark_lwip.h"
#include "zark_lwip_packets.h"
#include "zark_lwip_pollset.h"
#include "zark_lwip_udp_proxy_send.h"
#include "zark_lwip_udp_proxy_sess.h"
#include "zark_test_support.h"

namespace vel {
namespace {

using namespace std::chrono_literals;
using test::bytes;
using test::ip4;

// Network byte order, as the proxy takes addresses.
uint32_t net(uint32_t host_order) { return htonl(host_order); }

// Stand-ins for the stack's UDP PCB; only their identity matters here.
struct udp_pcb *fake_pcb(uintptr_t n) {
  return reinterpret_cast<struct udp_pcb *>(n * 64);
}

int open_udp() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) abort();
  return fd;
}

bool fd_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Everything the proxy queued for the access log, drained through a file.
std::vector<std::string> drain_lines(zark_lwip_udp_proxy &proxy) {
  FILE *fp = tmpfile();
  if (fp == nullptr) abort();
  proxy.drain_access_log(fp);
  rewind(fp);
  std::vector<std::string> lines;
  char buf[4200];
  while (fgets(buf, sizeof buf, fp) != nullptr) {
    std::string l(buf);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    lines.push_back(l);
  }
  fclose(fp);
  return lines;
}

// ---- key hash and table --------------------------------------------------------

TEST(zark_lwip_udp_proxy_hash, fnv1_over_stored_address_then_port_low_byte_first) {
  struct {
    uint32_t addr;  // host order
    uint16_t port;
    uint32_t want;
  } cases[] = {
      {ip4(10, 155, 37, 201), 40000, 0x5504e1bc},
      {0, 0, 0x71c0e70b},
      {ip4(203, 0, 113, 5), 0x0102, 0xfed386b3},
      {ip4(203, 0, 113, 5), 0x0201, 0xfdd3851d},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(zark_lwip_udp_proxy_hash(net(c.addr), c.port), c.want)
        << std::hex << c.addr << ":" << std::dec << c.port;
  }
}

TEST(zark_lwip_udp_sess_table, bucket_count_is_largest_power_of_two_within_size) {
  struct {
    size_t elements;
    uint32_t mask;
  } cases[] = {{512, 511}, {1000, 511}, {1023, 511}, {1024, 1023}, {5, 3}, {1, 0}};
  for (const auto &c : cases) {
    zark_lwip_udp_sess_table t(c.elements);
    EXPECT_EQ(t.mask(), c.mask) << c.elements;
  }
}

TEST(zark_lwip_udp_sess_table, zero_buckets_is_fatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        dup2(2, 1);  // assertion messages go to standard output
        zark_lwip_udp_sess_table t(0);
      },
      "elements > 0");
}

std::unique_ptr<zark_lwip_udp_sess> make_sess(uint32_t addr, uint16_t port, struct udp_pcb *pcb) {
  auto sp = std::make_unique<zark_lwip_udp_sess>();
  sp->src_addr = addr;
  sp->src_port = port;
  sp->pcb = pcb;
  sp->hash = zark_lwip_udp_proxy_hash(addr, port);
  return sp;
}

TEST(zark_lwip_udp_sess_table, key_is_address_port_pcb_and_removal_unlinks_all) {
  zark_lwip_udp_sess_table t(k_zark_udp_buckets);
  const uint32_t a = net(ip4(10, 155, 38, 1));
  auto *s1 = t.insert(make_sess(a, 1000, fake_pcb(1)));
  auto *s2 = t.insert(make_sess(a, 1000, fake_pcb(2)));  // same endpoint, other PCB
  auto *s3 = t.insert(make_sess(a, 1001, fake_pcb(1)));
  uint32_t h = zark_lwip_udp_proxy_hash(a, 1000);
  EXPECT_EQ(t.find(a, 1000, fake_pcb(1), h), s1);
  EXPECT_EQ(t.find(a, 1000, fake_pcb(2), h), s2);
  EXPECT_EQ(t.find(a, 1001, fake_pcb(1), zark_lwip_udp_proxy_hash(a, 1001)), s3);
  EXPECT_EQ(t.find(a, 1002, fake_pcb(1), zark_lwip_udp_proxy_hash(a, 1002)), nullptr);
  EXPECT_EQ(t.count(), 3);
  EXPECT_EQ(t.sessions_of(a), 3);

  // The list keeps creation order; the bucket takes new sessions first.
  std::vector<zark_lwip_udp_sess *> order;
  for (const auto &sp : t.sessions()) order.push_back(sp.get());
  EXPECT_EQ(order, (std::vector<zark_lwip_udp_sess *>{s1, s2, s3}));
  EXPECT_EQ(t.bucket_size(h), 2u);

  auto owned = t.remove(s1);
  EXPECT_EQ(owned.get(), s1);
  EXPECT_EQ(t.find(a, 1000, fake_pcb(1), h), nullptr);
  EXPECT_EQ(t.find(a, 1000, fake_pcb(2), h), s2);
  EXPECT_EQ(t.bucket_size(h), 1u);
  EXPECT_EQ(t.count(), 2);
  EXPECT_EQ(t.sessions_of(a), 2);
  t.remove(s2);
  t.remove(s3);
  EXPECT_EQ(t.sessions_of(a), 0);
  EXPECT_TRUE(t.may_add(a));
  EXPECT_TRUE(t.sessions().empty());
}

TEST(zark_lwip_udp_sess_table, idle_only_when_more_than_600_seconds_passed) {
  zark_lwip_udp_sess sp;
  sp.last_activity = 1000;
  EXPECT_FALSE(zark_lwip_udp_sess_idle(sp, 1000));
  EXPECT_FALSE(zark_lwip_udp_sess_idle(sp, 1600));
  EXPECT_TRUE(zark_lwip_udp_sess_idle(sp, 1601));
}

// ---- the proxy without a stack ------------------------------------------------

// A proxy with the real range filter, an injected clock and a socket opener
// that can be told to fail. Sessions are looked up with a null stack object
// (never used without a stack) and fake PCBs.
class udp_proxy_test : public ::testing::Test {
 protected:
  udp_proxy_test()
      : m_proxy([this](uint32_t a) { return m_refused_all || a == net(ip4(192, 168, 0, 1)); },
                [this] { return m_now.load(); },
                [this] {
                  m_opened++;
                  if (m_socket_errno != 0) {
                    errno = m_socket_errno;
                    return -1;
                  }
                  return open_udp();
                },
                [this] { return m_warn_now.load(); }) {
    m_proxy.set_peer_server_manager(&m_peers);
  }

  zark_lwip_udp_sess *lookup(uint32_t src, uint16_t sport, uint32_t dst = net(ip4(203, 0, 113, 53)),
                             uint16_t dport = 53, struct udp_pcb *pcb = fake_pcb(1)) {
    return m_proxy.sess_lookup(src, sport, dst, dport, nullptr, pcb);
  }

  // One back-end pass with nothing readable.
  void age() {
    g_role_backend.become();  // the test thread makes the back-end's pass
    zark_lwip_pollset set;
    m_proxy.process(set);
  }

  std::atomic<time_t> m_now{1714564800};  // 2024-05-01 12:00:00 UTC
  bool m_refused_all = false;
  int m_socket_errno = 0;
  int m_opened = 0;
  std::atomic<double> m_warn_now{0.0};  // the warning throttle's clock
  test::fake_peers m_peers;
  zark_lwip_udp_proxy m_proxy;
};

const uint32_t k_client = net(ip4(10, 155, 37, 201));

TEST_F(udp_proxy_test, one_session_per_endpoint_whatever_the_destination) {
  auto *s = lookup(k_client, 40000, net(ip4(203, 0, 113, 53)), 53);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(lookup(k_client, 40000, net(ip4(198, 51, 100, 53)), 53), s);
  EXPECT_EQ(lookup(k_client, 40000, net(ip4(198, 51, 100, 53)), 5353), s);
  EXPECT_EQ(m_proxy.session_count(), 1);
  EXPECT_EQ(m_opened, 1);
  EXPECT_EQ(drain_lines(m_proxy).size(), 1u);

  // Another port, another client address or another PCB: a new session.
  EXPECT_NE(lookup(k_client, 40001), s);
  EXPECT_NE(lookup(net(ip4(10, 155, 37, 202)), 40000), s);
  EXPECT_NE(lookup(k_client, 40000, net(ip4(203, 0, 113, 53)), 53, fake_pcb(2)), s);
  EXPECT_EQ(m_proxy.session_count(), 4);
  EXPECT_EQ(drain_lines(m_proxy).size(), 3u);
}

TEST_F(udp_proxy_test, access_log_line_has_time_origin_client_and_no_destination) {
  m_peers.set_origin(k_client, "198.51.100.7");
  ASSERT_NE(lookup(k_client, 40000), nullptr);
  m_now = 1714564800 + 3600 + 61;
  ASSERT_NE(lookup(net(ip4(10, 155, 9, 9)), 5), nullptr);  // no peer owns it
  EXPECT_EQ(drain_lines(m_proxy),
            (std::vector<std::string>{
                "2024-05-01 12:00:00 GMT UDP 198.51.100.7 10.155.37.201:40000 -> 0.0.0.0:0",
                "2024-05-01 13:01:01 GMT UDP  10.155.9.9:5 -> 0.0.0.0:0"}));
  EXPECT_EQ(m_peers.origins_asked(), (std::vector<uint32_t>{k_client, net(ip4(10, 155, 9, 9))}));
  EXPECT_TRUE(drain_lines(m_proxy).empty());
}

TEST_F(udp_proxy_test, refused_destination_makes_no_session_no_socket_and_no_line) {
  EXPECT_EQ(lookup(k_client, 40000, net(ip4(192, 168, 0, 1)), 53), nullptr);
  EXPECT_EQ(m_opened, 0);
  // Refused even for an endpoint that already has a session.
  ASSERT_NE(lookup(k_client, 40000), nullptr);
  EXPECT_EQ(lookup(k_client, 40000, net(ip4(192, 168, 0, 1)), 53), nullptr);
  EXPECT_EQ(m_proxy.session_count(), 1);
  EXPECT_EQ(drain_lines(m_proxy).size(), 1u);
}

TEST_F(udp_proxy_test, socket_failure_drops_the_datagram_and_the_next_one_tries_again) {
  m_socket_errno = EMFILE;
  EXPECT_EQ(lookup(k_client, 40000), nullptr);
  EXPECT_EQ(m_proxy.session_count(), 0);
  EXPECT_TRUE(drain_lines(m_proxy).empty());
  m_socket_errno = 0;
  EXPECT_NE(lookup(k_client, 40000), nullptr);
  EXPECT_EQ(m_proxy.session_count(), 1);
  EXPECT_EQ(drain_lines(m_proxy).size(), 1u);
}

TEST_F(udp_proxy_test, the_102nd_session_of_one_address_is_throttled_until_one_expires) {
  const time_t t0 = m_now;
  ASSERT_NE(lookup(k_client, 1000), nullptr);  // the oldest, made at t0
  m_now = t0 + 10;
  for (uint16_t port = 1001; port <= 1100; port++) ASSERT_NE(lookup(k_client, port), nullptr);
  EXPECT_EQ(m_proxy.session_count(), 101);

  EXPECT_EQ(lookup(k_client, 2000), nullptr);
  EXPECT_EQ(lookup(k_client, 2000), nullptr);  // later datagrams try again, still too many
  EXPECT_EQ(m_opened, 101);
  // Existing sessions and other client addresses are unaffected.
  EXPECT_NE(lookup(k_client, 1050), nullptr);
  EXPECT_NE(lookup(net(ip4(10, 155, 37, 202)), 2000), nullptr);
  EXPECT_EQ(drain_lines(m_proxy).size(), 102u);

  m_now = t0 + 601;  // only the session of port 1000 is idle
  age();
  EXPECT_EQ(m_proxy.session_count(), 101);
  EXPECT_NE(lookup(k_client, 2000), nullptr);
  EXPECT_EQ(lookup(k_client, 2001), nullptr);
}

// A client over its cap that floods new endpoints: 50,000 datagrams over
// 1.2 s wrote 48,703 warnings before; now one a second, and every datagram
// held back is counted in a later line.
TEST_F(udp_proxy_test, a_flood_of_throttled_datagrams_writes_at_most_a_line_a_second) {
  for (uint16_t port = 1; port <= k_zark_udp_sessions_per_client; port++)
    ASSERT_NE(lookup(k_client, port), nullptr);
  const uint32_t other = net(ip4(10, 155, 37, 202));
  for (uint16_t port = 1; port <= k_zark_udp_sessions_per_client; port++)
    ASSERT_NE(lookup(other, port), nullptr);
  testing::internal::CaptureStdout();
  const int flood = 50000;
  const double flood_s = 1.2;
  for (int i = 0; i < flood; i++) {
    m_warn_now = 100.0 + flood_s * i / flood;
    // Both clients over their cap: each gets its own lines.
    EXPECT_EQ(lookup(i % 2 ? other : k_client, uint16_t(2000 + i % 30000)), nullptr);
    if (i % 1000 == 0) age();  // the back-end's passes
  }
  for (double t = 100.0 + flood_s; t < 103.0; t += 0.2) {
    m_warn_now = t;
    age();
  }
  std::string log = testing::internal::GetCapturedStdout();

  for (uint32_t client : {k_client, other}) {
    char line[96], summary[96];
    snprintf(line, sizeof line, "VELEC_00177: Creating UDP session from %#x throttled.", client);
    snprintf(summary, sizeof summary, "VELEC_00177 lines about %#x.", client);
    size_t lines = 0;
    unsigned long long accounted = 0;
    std::istringstream in(log);
    for (std::string l; std::getline(in, l);) {
      size_t at = l.find(line);
      if (at != std::string::npos) {
        lines++;
        accounted++;
        unsigned long long more = 0;
        if (sscanf(l.c_str() + at + strlen(line), " [%llu more suppressed]", &more) == 1)
          accounted += more;
      } else if (l.find(summary) != std::string::npos) {
        lines++;
        unsigned long long more = 0;
        size_t n = l.find("Suppressed ");
        ASSERT_NE(n, std::string::npos) << l;
        ASSERT_EQ(sscanf(l.c_str() + n, "Suppressed %llu more", &more), 1) << l;
        accounted += more;
      }
    }
    SCOPED_TRACE(line);
    // 1.2 s of flood and the summary after it: three lines at most.
    EXPECT_GE(lines, 2u);
    EXPECT_LE(lines, 3u);
    EXPECT_EQ(accounted, unsigned(flood / 2)) << "every throttled datagram is counted once";
  }
}

TEST_F(udp_proxy_test, idle_sessions_go_and_come_back_with_new_socket) {
  const time_t t0 = m_now;
  auto *s = lookup(k_client, 40000);
  ASSERT_NE(s, nullptr);
  int old_fd = s->fd.get();
  drain_lines(m_proxy);

  m_now = t0 + 300;
  EXPECT_EQ(lookup(k_client, 40000), s);  // a datagram renews it
  m_now = t0 + 900;
  age();
  EXPECT_EQ(m_proxy.session_count(), 1);
  m_now = t0 + 901;
  age();
  EXPECT_EQ(m_proxy.session_count(), 0);
  EXPECT_FALSE(fd_open(old_fd));

  // Keep the old number taken, so the new socket cannot reuse it.
  odr_fd blocker(open_udp());
  auto *again = lookup(k_client, 40000);
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again->fd.get(), old_fd);
  EXPECT_EQ(drain_lines(m_proxy).size(), 1u);
}

TEST_F(udp_proxy_test, every_session_socket_is_watched_for_reading) {
  std::vector<int> fds;
  for (uint16_t port = 1; port <= 3; port++) fds.push_back(lookup(k_client, port)->fd.get());
  zark_lwip_pollset set;
  int watched = m_proxy.collect(set);
  // The three sockets and the wake-up descriptor.
  EXPECT_EQ(watched, 4);
  EXPECT_EQ(set.size(), 4u);
  // A socket with a datagram waiting reads as readable after the wait.
  odr_fd peer(open_udp());
  struct sockaddr_in sin {};
  socklen_t len = sizeof sin;
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fds[1], reinterpret_cast<struct sockaddr *>(&sin), sizeof sin), 0);
  ASSERT_EQ(getsockname(fds[1], reinterpret_cast<struct sockaddr *>(&sin), &len), 0);
  ASSERT_EQ(sendto(peer.get(), "x", 1, 0, reinterpret_cast<struct sockaddr *>(&sin), sizeof sin),
            1);
  set.clear();
  m_proxy.collect(set);
  ASSERT_GE(set.wait(1000), 1);
  EXPECT_FALSE(set.readable(fds[0]));
  EXPECT_TRUE(set.readable(fds[1]));
  EXPECT_FALSE(set.readable(fds[2]));
}

TEST_F(udp_proxy_test, destruction_closes_every_session_socket) {
  std::vector<int> fds;
  {
    zark_lwip_udp_proxy proxy([](uint32_t) { return false; }, [] { return time_t(100); }, open_udp);
    proxy.set_peer_server_manager(&m_peers);
    for (uint16_t port = 1; port <= 3; port++)
      fds.push_back(
          proxy.sess_lookup(k_client, port, net(ip4(203, 0, 113, 1)), 53, nullptr, fake_pcb(1))
              ->fd.get());
    for (int fd : fds) EXPECT_TRUE(fd_open(fd));
  }
  for (int fd : fds) EXPECT_FALSE(fd_open(fd));
}

TEST(zark_host_sendto, sends_one_datagram_or_logs_and_fails) {
  odr_fd rx(open_udp());
  struct sockaddr_in sin {};
  socklen_t len = sizeof sin;
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(rx.get(), reinterpret_cast<struct sockaddr *>(&sin), sizeof sin), 0);
  ASSERT_EQ(getsockname(rx.get(), reinterpret_cast<struct sockaddr *>(&sin), &len), 0);
  odr_fd tx(open_udp());
  struct vtc_handle *vl = vtc_logopen("udp_test", nullptr);
  EXPECT_EQ(ZARK_HOST_sendto(vl, tx.get(), "hello", 5, sin.sin_addr.s_addr, ntohs(sin.sin_port)),
            0);
  EXPECT_EQ(ZARK_HOST_sendto(vl, tx.get(), "", 0, sin.sin_addr.s_addr, ntohs(sin.sin_port)), 0);
  char buf[16];
  ASSERT_TRUE(
      test::wait_until([&] { return recv(rx.get(), buf, sizeof buf, MSG_PEEK) >= 0; }, 2000ms));
  EXPECT_EQ(recv(rx.get(), buf, sizeof buf, 0), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(recv(rx.get(), buf, sizeof buf, 0), 0);  // the empty datagram
  EXPECT_EQ(ZARK_HOST_sendto(vl, -1, "x", 1, sin.sin_addr.s_addr, 9), -1);
  vtc_logclose(vl);
}

// ---- round trips through the real stack --------------------------------------

struct reply {
  uint32_t src, dst;  // host order
  uint16_t sport, dport;
  bytes data;
};

// Whole UDP datagrams to dst among the packets, fragments put together.
std::vector<reply> datagrams_to(const std::vector<test::sent_packet> &packets, uint32_t dst) {
  std::vector<reply> out;
  std::map<uint16_t, std::map<uint16_t, bytes>> frags;  // IP id -> offset -> payload
  std::map<uint16_t, uint32_t> frag_src;
  std::map<uint16_t, size_t> frag_total;
  for (const auto &p : packets) {
    auto ip = test::parse_ip(p.data);
    if (!ip || ip->dst != dst || ip->proto != test::k_proto_udp) continue;
    if (ip->frag_offset == 0 && !ip->more_fragments) {
      auto u = test::parse_udp(ip->src, ip->dst, ip->payload);
      if (u && u->checksum_ok) out.push_back({ip->src, ip->dst, u->sport, u->dport, u->data});
      continue;
    }
    frags[ip->id][ip->frag_offset] = ip->payload;
    frag_src[ip->id] = ip->src;
    if (!ip->more_fragments) frag_total[ip->id] = ip->frag_offset + ip->payload.size();
  }
  for (auto &[id, parts] : frags) {
    bytes whole;
    for (auto &[off, data] : parts) {
      if (off != whole.size()) break;
      whole.insert(whole.end(), data.begin(), data.end());
    }
    if (!frag_total.count(id) || whole.size() != frag_total[id]) continue;
    auto u = test::parse_udp(frag_src[id], dst, whole);
    if (u && u->checksum_ok) out.push_back({frag_src[id], dst, u->sport, u->dport, u->data});
  }
  return out;
}

// A socket on this host playing a remote host.
struct remote {
  odr_fd fd;
  uint16_t port = 0;
  explicit remote(uint32_t bind_addr = ip4(127, 0, 0, 1)) : fd(open_udp()) {
    struct sockaddr_in sin {};
    socklen_t len = sizeof sin;
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(bind_addr);
    if (bind(fd.get(), reinterpret_cast<struct sockaddr *>(&sin), sizeof sin) != 0) abort();
    getsockname(fd.get(), reinterpret_cast<struct sockaddr *>(&sin), &len);
    port = ntohs(sin.sin_port);
  }
  // The next datagram within the time limit, with its sender.
  std::optional<std::pair<bytes, struct sockaddr_in>> next(
      std::chrono::milliseconds limit = 3000ms) {
    std::optional<std::pair<bytes, struct sockaddr_in>> r;
    test::wait_until(
        [&] {
          bytes buf(65536);
          struct sockaddr_in from {};
          socklen_t len = sizeof from;
          ssize_t n = recvfrom(fd.get(), buf.data(), buf.size(), 0,
                               reinterpret_cast<struct sockaddr *>(&from), &len);
          if (n < 0) return false;
          buf.resize(size_t(n));
          r.emplace(std::move(buf), from);
          return true;
        },
        limit);
    return r;
  }
  void send_to(const struct sockaddr_in &to, const bytes &data) {
    if (sendto(fd.get(), data.data(), data.size(), 0,
               reinterpret_cast<const struct sockaddr *>(&to), sizeof to) != ssize_t(data.size()))
      abort();
  }
};

class udp_proxy_stack : public ::testing::Test {
 protected:
  // First member, gone last: the stack writes its access log here when it goes.
  test::scoped_workdir m_workdir;

  void SetUp() override {
    // Loopback plays the public Internet here; 127.0.0.2 stays refused.
    auto udp = std::make_unique<zark_lwip_udp_proxy>(
        [](uint32_t a) { return a == net(ip4(127, 0, 0, 2)); }, [] { return time(nullptr); },
        [] {
          int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
          return fd;
        });
    m_proxy = udp.get();
    m_lwip = std::make_unique<zark_lwip>(nullptr, std::move(udp));
    m_peers.set_default_origin("192.0.2.1");
    m_lwip->set_peer_server_manager(&m_peers);
  }
  void TearDown() override { m_lwip.reset(); }

  void send(const bytes &p) { m_lwip->input(p.data(), int32_t(p.size())); }

  std::vector<reply> wait_replies(uint32_t client, size_t count) {
    auto packets =
        m_peers.wait([&](const auto &ps) { return datagrams_to(ps, client).size() >= count; }, 3s);
    return datagrams_to(packets, client);
  }

  test::fake_peers m_peers;
  zark_lwip_udp_proxy *m_proxy = nullptr;
  std::unique_ptr<zark_lwip> m_lwip;
};

TEST_F(udp_proxy_stack, replies_of_remote_and_third_host_carry_own_source) {
  const uint32_t client = ip4(10, 155, 38, 1);
  remote server, third;
  send(test::udp_datagram(client, 40000, ip4(127, 0, 0, 1), server.port, bytes{'q'}));
  auto got = server.next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, bytes{'q'});
  server.send_to(got->second, bytes{'a', '1'});
  third.send_to(got->second, bytes{'a', '2'});

  auto replies = wait_replies(client, 2);
  ASSERT_EQ(replies.size(), 2u);
  std::sort(replies.begin(), replies.end(),
            [](const reply &a, const reply &b) { return a.data < b.data; });
  EXPECT_EQ(replies[0].src, ip4(127, 0, 0, 1));
  EXPECT_EQ(replies[0].sport, server.port);
  EXPECT_EQ(replies[0].dport, 40000);
  EXPECT_EQ(replies[0].data, (bytes{'a', '1'}));
  EXPECT_EQ(replies[1].src, ip4(127, 0, 0, 1));
  EXPECT_EQ(replies[1].sport, third.port);
  EXPECT_EQ(replies[1].dport, 40000);
  EXPECT_EQ(replies[1].data, (bytes{'a', '2'}));

  // A second destination goes out of the same socket.
  send(test::udp_datagram(client, 40000, ip4(127, 0, 0, 1), third.port, bytes{'r'}));
  auto got3 = third.next();
  ASSERT_TRUE(got3);
  EXPECT_EQ(got3->second.sin_port, got->second.sin_port);
  EXPECT_EQ(m_proxy->session_count(), 1);
}

TEST_F(udp_proxy_stack, long_remote_datagrams_are_cut_and_empty_ones_not_relayed) {
  const uint32_t client = ip4(10, 155, 38, 2);
  remote server;
  // An empty datagram from the client goes out.
  send(test::udp_datagram(client, 40000, ip4(127, 0, 0, 1), server.port, bytes{}));
  auto got = server.next();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->first.empty());

  bytes big(5000);
  for (size_t i = 0; i < big.size(); i++) big[i] = uint8_t(i % 251);
  server.send_to(got->second, bytes{});  // not relayed
  server.send_to(got->second, big);
  auto replies = wait_replies(client, 1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].data, bytes(big.begin(), big.begin() + 4096));
  for (const auto &p : m_peers.wait([](const auto &) { return true; }, 3s))
    EXPECT_LE(p.data.size(), 1000u);
}

// A remote's burst is read several datagrams to a pass: every one of a
// burst longer than a pass reaches the client, in the order sent.
TEST_F(udp_proxy_stack, a_burst_of_remote_datagrams_arrives_whole_and_in_order) {
  const uint32_t client = ip4(10, 155, 38, 4);
  remote server;
  send(test::udp_datagram(client, 40000, ip4(127, 0, 0, 1), server.port, bytes{'q'}));
  auto got = server.next();
  ASSERT_TRUE(got);
  const size_t count = 48;  // three passes' worth, well within the socket's buffer
  for (size_t i = 0; i < count; i++) {
    bytes d(900, uint8_t(i));
    d[0] = uint8_t(i >> 8);
    server.send_to(got->second, d);
  }
  auto replies = wait_replies(client, count);
  ASSERT_EQ(replies.size(), count);
  for (size_t i = 0; i < count; i++) {
    ASSERT_EQ(replies[i].data.size(), 900u) << "datagram " << i;
    EXPECT_EQ(replies[i].data[1], uint8_t(i)) << "datagram " << i;
  }
}

TEST_F(udp_proxy_stack, refused_and_non_udp_traffic_reaches_no_host_socket) {
  const uint32_t client = ip4(10, 155, 38, 3);
  remote refused_host(0);  // any local address: it would hear 127.0.0.2
  send(test::udp_datagram(client, 40000, ip4(127, 0, 0, 2), refused_host.port, bytes{'x'}));
  // IPv6 UDP: the proxy serves IPv4 only.
  bytes v6 = {0x60, 0, 0, 0, 0, 9, 17, 64};
  for (int i = 0; i < 32; i++) v6.push_back(uint8_t(i == 15 || i == 31 ? 1 : 0));
  bytes udp6 = {0x9c, 0x40, uint8_t(refused_host.port >> 8), uint8_t(refused_host.port), 0, 9, 0,
                0,    'z'};
  v6.insert(v6.end(), udp6.begin(), udp6.end());
  send(v6);
  // The stack works in order: once a later datagram arrived, the first two
  // were handled.
  remote server;
  send(test::udp_datagram(client, 40001, ip4(127, 0, 0, 1), server.port, bytes{'y'}));
  ASSERT_TRUE(server.next());
  EXPECT_EQ(m_proxy->session_count(), 1);
  EXPECT_FALSE(refused_host.next(200ms).has_value());
}

}  // namespace
}  // namespace vel
