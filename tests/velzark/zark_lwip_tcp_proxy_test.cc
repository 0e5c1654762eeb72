/*
 * Tests of the TCP proxy: the key hash as a pure function, then whole
 * sessions through the real stack. A scripted client
 * feeds raw TCP segments into the glue and reads what the stack sends back;
 * the "remote" is a loopback socket of the test, reached because these
 * tests give the proxy a filter that lets loopback through (the refusal
 * test uses the real one). The proxy's clock is the test's, so the idle
 * rules (60 s, 600 s) run without waiting.
 * Threads: the test thread plays client and remote; the stack thread and
 * the glue's back-end thread run the proxy.
 */
#include "zark_lwip_tcp_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>  // malloc_usable_size
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "lwip/tcpip.h"
#include "odr_fd.h"
#include "zark_dest_filter.h"
#include "zark_fake_peers.h"
#include "zark_lwip.h"
#include "zark_lwip_packets.h"
#include "zark_test_support.h"

namespace vel {
namespace {

using namespace std::chrono_literals;
using test::bytes;
using test::ip4;

// ---- pure functions ------------------------------------------------------------

TEST(zark_lwip_tcp_proxy_hash, fnv1_over_the_key_bytes) {
  // Computed by hand from the definition: FNV-1 from 0x2000023 over the
  // twelve key bytes, ports low byte first.
  auto reference = [](uint32_t src, uint16_t sp, uint32_t dst, uint16_t dp) {
    uint8_t k[12];
    memcpy(k, &src, 4);
    k[4] = uint8_t(sp & 0xff);
    k[5] = uint8_t(sp >> 8);
    memcpy(k + 6, &dst, 4);
    k[10] = uint8_t(dp & 0xff);
    k[11] = uint8_t(dp >> 8);
    uint32_t h = 33554467u;
    for (uint8_t b : k) h = (h * 16777619u) ^ b;
    return h;
  };
  EXPECT_EQ(zark_lwip_tcp_proxy_hash(0, 0, 0, 0), reference(0, 0, 0, 0));
  uint32_t a = htonl(ip4(10, 155, 37, 201)), b = htonl(ip4(203, 0, 113, 5));
  EXPECT_EQ(zark_lwip_tcp_proxy_hash(a, 51514, b, 443), reference(a, 51514, b, 443));
  // Swapped ports are a different key.
  EXPECT_NE(zark_lwip_tcp_proxy_hash(a, 1, b, 2), zark_lwip_tcp_proxy_hash(a, 2, b, 1));
}

// The back-end stops reading a socket while the stack has no room for its
// data; whoever opens that gate must wake it, or the session stalls until
// the back-end's next poll timeout.
TEST(zark_lwip_tcp_sess_reader, a_parked_reader_is_woken_once_when_the_gate_opens) {
  zark_lwip_tcp_sess sp;
  EXPECT_TRUE(sp.watch_for_read()) << "an open gate is read at once";
  EXPECT_FALSE(sp.unpark_reader()) << "nobody parked, nobody to wake";

  struct {
    const char *name;
    std::function<void(zark_lwip_tcp_sess &)> close_gate, open_gate;
  } gates[] = {
      {"a send buffer's worth on its way",
       [](zark_lwip_tcp_sess &s) { s.tx_pending = k_zark_tcp_tx_pending_max; },
       [](zark_lwip_tcp_sess &s) { s.tx_pending = k_zark_tcp_tx_pending_max - 1; }},
      {"the stack's send buffer full",
       [](zark_lwip_tcp_sess &s) { s.stack_flags.fetch_or(SESS_SEND_BLOCKED); },
       [](zark_lwip_tcp_sess &s) { s.stack_flags.fetch_and(uint8_t(~SESS_SEND_BLOCKED)); }},
  };
  for (const auto &g : gates) {
    SCOPED_TRACE(g.name);
    g.close_gate(sp);
    EXPECT_FALSE(sp.watch_for_read());
    EXPECT_FALSE(sp.unpark_reader()) << "the gate is still closed";
    // The stack opens the gate while the back-end sleeps: it wakes it, once,
    // whatever the gate looked like when the stack began its output.
    g.open_gate(sp);
    EXPECT_TRUE(sp.unpark_reader());
    EXPECT_FALSE(sp.unpark_reader());
    EXPECT_TRUE(sp.watch_for_read());
  }
}

// ---- sessions through the stack --------------------------------------------------

// A client device that speaks TCP by hand, one connection.
class raw_client {
 public:
  raw_client(zark_lwip &lwip, test::fake_peers &peers, uint32_t src, uint16_t sport, uint32_t dst,
             uint16_t dport)
      : m_lwip(lwip), m_peers(peers), m_src(src), m_sport(sport), m_dst(dst), m_dport(dport) {}

  // SYN, and the SYN-ACK's arrival; the ACK completes the handshake.
  bool connect() {
    send_segment(k_iss, 0, test::k_tcp_syn, {});
    m_snd_nxt = k_iss + 1;
    if (!pump_until([&] { return m_synack || m_rst; }, 2000ms) || !m_synack) return false;
    send_segment(m_snd_nxt, m_rcv_nxt, test::k_tcp_ack, {});
    return true;
  }

  // Sends data in segments of at most 900 bytes, within the window the
  // stack advertises; false when the window stays shut for timeout.
  bool send(const bytes &data, std::chrono::milliseconds timeout = 5000ms) {
    size_t off = 0;
    while (off < data.size()) {
      if (!pump_until([&] { return m_snd_nxt - m_snd_una < m_window || m_rst; }, timeout))
        return false;
      if (m_rst) return false;
      size_t room = m_window - (m_snd_nxt - m_snd_una);
      size_t n = std::min({data.size() - off, room, size_t(900)});
      bytes piece(data.begin() + long(off), data.begin() + long(off + n));
      send_segment(m_snd_nxt, m_rcv_nxt, test::k_tcp_ack, piece);
      m_unacked.push_back({m_snd_nxt, piece});
      m_snd_nxt += uint32_t(n);
      off += n;
    }
    return true;
  }

  // Data bytes sent so far.
  size_t bytes_sent() const { return m_snd_nxt - (k_iss + 1); }

  // One segment of data offset bytes beyond what was sent so far, leaving a
  // gap before it. Not tracked: the stack may keep it or drop it, and a
  // later send() of the same bytes covers it.
  void send_ahead(size_t offset, const bytes &data) {
    send_segment(m_snd_nxt + uint32_t(offset), m_rcv_nxt, test::k_tcp_ack, data);
  }

  void fin() {
    send_segment(m_snd_nxt, m_rcv_nxt, test::k_tcp_fin | test::k_tcp_ack, {});
    m_snd_nxt++;
  }

  // An abortive end, as a device sends when its program closes with unread
  // data or a zero linger time.
  void reset() { send_segment(m_snd_nxt, m_rcv_nxt, test::k_tcp_rst | test::k_tcp_ack, {}); }

  // Reads what the stack sent for this connection until cond holds.
  bool pump_until(const std::function<bool()> &cond, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (cond()) return true;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return cond();
      for (const bytes &p : m_peers.take(std::min(left, 50ms))) handle(p);
      // Data of ours that the stack has not acknowledged: send again.
      if (!m_unacked.empty() && std::chrono::steady_clock::now() - m_last_resend > 300ms) {
        m_last_resend = std::chrono::steady_clock::now();
        for (const auto &s : m_unacked) send_segment(s.seq, m_rcv_nxt, test::k_tcp_ack, s.data);
      }
    }
  }

  // Everything sent has been acknowledged.
  bool all_acked() const { return m_unacked.empty(); }

  // Advertises a window of 0 or 65535 at once (an ACK).
  void set_window(uint16_t window) {
    m_rcv_window = window;
    send_segment(m_snd_nxt, m_rcv_nxt, test::k_tcp_ack, {});
  }

  bytes m_received;
  bool m_synack = false, m_fin = false, m_rst = false;
  uint32_t m_window = 0;  // the stack's last advertised window

 private:
  static constexpr uint32_t k_iss = 1000;
  struct sent_segment {
    uint32_t seq;
    bytes data;
  };

  void send_segment(uint32_t seq, uint32_t ack, uint8_t flags, const bytes &data) {
    bytes p = test::tcp_segment(m_src, m_sport, m_dst, m_dport, seq, ack, flags, data);
    if (m_rcv_window != 65535) {
      // Our own window, and the TCP checksum again.
      size_t tcp_at = 20, tcp_len = p.size() - 20;
      test::put16(p, tcp_at + 14, m_rcv_window);
      test::put16(p, tcp_at + 16, 0);
      test::put16(
          p, tcp_at + 16,
          test::fold(test::sum16(p.data() + tcp_at, tcp_len,
                                 test::pseudo_sum(m_src, m_dst, test::k_proto_tcp, tcp_len))));
    }
    m_lwip.input(p.data(), int32_t(p.size()));
  }

  void handle(const bytes &raw) {
    auto ip = test::parse_ip(raw);
    if (!ip || ip->dst != m_src || ip->src != m_dst) return;
    auto tcp = test::parse_tcp(*ip);
    if (!tcp || tcp->dport != m_sport || tcp->sport != m_dport) return;
    if (tcp->flags & test::k_tcp_rst) {
      m_rst = true;
      return;
    }
    if ((tcp->flags & test::k_tcp_syn) && (tcp->flags & test::k_tcp_ack)) {
      m_synack = true;
      m_rcv_nxt = tcp->seq + 1;
    }
    if (tcp->flags & test::k_tcp_ack) {
      if (int32_t(tcp->ack - m_snd_una) > 0) m_snd_una = tcp->ack;
      m_window = test::get16(ip->payload, 14);
      while (!m_unacked.empty() &&
             int32_t(m_unacked.front().seq + uint32_t(m_unacked.front().data.size()) - m_snd_una) <=
                 0)
        m_unacked.pop_front();
    }
    bool advanced = false;
    uint32_t seq = tcp->seq;
    // In-order bytes within our window only (a retransmission may overlap
    // what we have; a window probe gets a bare ACK).
    if (!tcp->data.empty() && m_rcv_window > 0 && int32_t(seq - m_rcv_nxt) <= 0 &&
        int32_t(seq + uint32_t(tcp->data.size()) - m_rcv_nxt) > 0) {
      size_t skip = m_rcv_nxt - seq;
      m_received.insert(m_received.end(), tcp->data.begin() + long(skip), tcp->data.end());
      m_rcv_nxt = seq + uint32_t(tcp->data.size());
      advanced = true;
    }
    if ((tcp->flags & test::k_tcp_fin) && seq + uint32_t(tcp->data.size()) == m_rcv_nxt && !m_fin) {
      m_fin = true;
      m_rcv_nxt++;
      advanced = true;
    }
    if (advanced || !tcp->data.empty()) send_segment(m_snd_nxt, m_rcv_nxt, test::k_tcp_ack, {});
  }

  zark_lwip &m_lwip;
  test::fake_peers &m_peers;
  uint32_t m_src;  // host order
  uint16_t m_sport;
  uint32_t m_dst;
  uint16_t m_dport;
  uint32_t m_snd_nxt = 0, m_snd_una = k_iss + 1, m_rcv_nxt = 0;
  uint16_t m_rcv_window = 65535;
  std::deque<sent_segment> m_unacked;
  std::chrono::steady_clock::time_point m_last_resend{};
};

// A loopback listener playing the remote destination.
class remote_server {
 public:
  explicit remote_server(int rcvbuf = 0) {
    m_listen.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (rcvbuf > 0) setsockopt(m_listen.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    struct sockaddr_in sin {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(m_listen.get(), reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0);
    EXPECT_EQ(listen(m_listen.get(), 8), 0);
    socklen_t len = sizeof sin;
    getsockname(m_listen.get(), reinterpret_cast<sockaddr *>(&sin), &len);
    m_port = ntohs(sin.sin_port);
  }
  uint16_t port() const { return m_port; }
  // The accepted connection (non-blocking), or -1 after timeout.
  int accept_one(std::chrono::milliseconds timeout = 2000ms) {
    struct pollfd pfd {
      m_listen.get(), POLLIN, 0
    };
    if (poll(&pfd, 1, int(timeout.count())) != 1) return -1;
    m_conn.reset(accept4(m_listen.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    return m_conn.get();
  }
  int conn() const { return m_conn.get(); }
  // Reads until want bytes came, EOF, or timeout; returns what came.
  bytes read_n(size_t want, std::chrono::milliseconds timeout, bool *eof = nullptr) {
    bytes got;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    uint8_t buf[65536];
    while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
      struct pollfd pfd {
        m_conn.get(), POLLIN, 0
      };
      if (poll(&pfd, 1, 50) != 1) continue;
      ssize_t n = read(m_conn.get(), buf, sizeof buf);
      if (n == 0) {
        if (eof) *eof = true;
        break;
      }
      if (n > 0) got.insert(got.end(), buf, buf + n);
    }
    return got;
  }
  // True when the connection reads EOF (or a reset) within timeout.
  bool sees_eof(std::chrono::milliseconds timeout) {
    bool eof = false;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    uint8_t buf[4096];
    while (!eof && std::chrono::steady_clock::now() < deadline) {
      struct pollfd pfd {
        m_conn.get(), POLLIN, 0
      };
      if (poll(&pfd, 1, 50) != 1) continue;
      ssize_t n = read(m_conn.get(), buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EAGAIN)) eof = true;
    }
    return eof;
  }

 private:
  odr_fd m_listen, m_conn;
  uint16_t m_port = 0;
};

bytes pattern(size_t n, unsigned salt) {
  bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = uint8_t((i * 31 + salt + i / 251) & 0xff);
  return b;
}

uint32_t loopback() { return ip4(127, 0, 0, 1); }

class zark_lwip_tcp_proxy_stack : public ::testing::Test {
 protected:
  // First member, gone last: the stack writes its access log here when it goes.
  test::scoped_workdir m_workdir;

  // filtered: the real destination filter; otherwise everything passes.
  void start(bool filtered = false) {
    std::unique_ptr<zark_lwip_tcp_proxy> proxy;
    if (filtered) {
      proxy = std::make_unique<zark_lwip_tcp_proxy>();
    } else {
      proxy = std::make_unique<zark_lwip_tcp_proxy>([](uint32_t) { return false; },
                                                    [this] { return m_clock.load(); });
    }
    m_proxy = proxy.get();
    m_lwip = std::make_unique<zark_lwip>(std::move(proxy), nullptr);
    m_lwip->set_peer_server_manager(&m_peers);
  }
  // The connection goes first: its remote's sockets close before the stack.
  void TearDown() override {
    m_conn.reset();
    m_lwip.reset();
  }

  // Every test its own client address: retransmissions of an earlier test's
  // connections in the same process cannot mix in.
  uint32_t next_client() {
    static uint8_t n = 10;
    return ip4(10, 155, 201, n++);
  }

  raw_client client_to(uint32_t src, uint32_t dst, uint16_t dport) {
    return raw_client(*m_lwip, m_peers, src, 40000, dst, dport);
  }

  zark_lwip_tcp_sess *session(uint32_t src, uint32_t dst, uint16_t dport) {
    return m_proxy->sess_find(htonl(src), 40000, htonl(dst), dport);
  }

  // Runs fn on the stack thread after everything posted before.
  void on_stack_thread(std::function<void()> fn) {
    EXPECT_TRUE(m_lwip->run_on_stack_thread_and_wait(std::move(fn)));
  }

  // One client connection through the proxy to a loopback remote.
  struct connection {
    connection(zark_lwip &lwip, test::fake_peers &peers, uint32_t client_ip, int rcvbuf)
        : remote(rcvbuf),
          src(client_ip),
          client(lwip, peers, client_ip, 40000, loopback(), remote.port()) {}
    remote_server remote;
    uint32_t src;  // the client's address, host order
    raw_client client;
    zark_lwip_tcp_sess *sess = nullptr;  // the proxy's session for it
  };

  // Starts the stack (every destination passes) and connects a new client to
  // a new remote (rcvbuf: the remote's receive buffer, 0 for the default):
  // the handshake done, the remote's side accepted, the proxy's session
  // found. The connection is left in m_conn; a fatal failure ends the test.
  void start_connected(int rcvbuf = 0) {
    start();
    m_conn = std::make_unique<connection>(*m_lwip, m_peers, next_client(), rcvbuf);
    ASSERT_TRUE(m_conn->client.connect());
    ASSERT_GE(m_conn->remote.accept_one(), 0);
    m_conn->sess = session(m_conn->src, loopback(), m_conn->remote.port());
    ASSERT_NE(m_conn->sess, nullptr);
  }

  std::string drained_log() {
    char *text = nullptr;
    size_t len = 0;
    FILE *fp = open_memstream(&text, &len);
    m_proxy->drain_access_log(fp);
    fclose(fp);
    std::string s(text, len);
    free(text);
    return s;
  }

  std::atomic<time_t> m_clock{time(nullptr)};
  test::fake_peers m_peers;
  zark_lwip_tcp_proxy *m_proxy = nullptr;
  std::unique_ptr<zark_lwip> m_lwip;
  std::unique_ptr<connection> m_conn;  // start_connected's
};

TEST_F(zark_lwip_tcp_proxy_stack, refused_destination_is_reset_after_handshake) {
  start(true);
  std::vector<uint32_t> dests = {ip4(0, 1, 2, 3),     ip4(10, 1, 2, 3),   ip4(127, 0, 0, 1),
                                 ip4(169, 254, 1, 1), ip4(172, 20, 0, 1), ip4(192, 168, 1, 1)};
  // One of the host's own addresses that is not in a fixed range, if any.
  std::vector<uint32_t> own;
  ASSERT_EQ(zark_dest_host_addresses(own), 0);
  for (uint32_t a : own)
    if (!zark_dest_refused_range(a)) {
      dests.push_back(ntohl(a));
      break;
    }
  for (uint32_t dst : dests) {
    SCOPED_TRACE(dst);
    raw_client c = client_to(next_client(), dst, 80);
    ASSERT_TRUE(c.connect()) << "the handshake completes whatever the destination";
    EXPECT_TRUE(c.pump_until([&] { return c.m_rst; }, 2000ms)) << "then the client is reset";
  }
  EXPECT_EQ(m_proxy->session_count(), 0);
  EXPECT_EQ(m_proxy->access_log_size(), 0u);
}

TEST_F(zark_lwip_tcp_proxy_stack, multicast_syn_gets_no_answer_and_no_session) {
  start(true);
  raw_client c = client_to(next_client(), ip4(224, 0, 0, 1), 80);
  EXPECT_FALSE(c.connect());
  EXPECT_EQ(m_proxy->session_count(), 0);
  EXPECT_EQ(m_proxy->access_log_size(), 0u);
}

TEST_F(zark_lwip_tcp_proxy_stack, relays_both_ways_and_logs_one_access_line) {
  start();
  remote_server remote;
  uint32_t src = next_client();
  m_peers.set_origin(htonl(src), "198.51.100.7");
  raw_client c = client_to(src, loopback(), remote.port());
  time_t created = m_clock.load();
  ASSERT_TRUE(c.connect());
  ASSERT_GE(remote.accept_one(), 0) << "the proxy connects to the real destination";
  ASSERT_EQ(m_proxy->session_count(), 1);

  bytes up = pattern(100000, 1);
  ASSERT_TRUE(c.send(up));
  EXPECT_EQ(remote.read_n(up.size(), 5000ms), up) << "client data arrives intact";

  bytes down = pattern(300000, 2);
  size_t off = 0;
  while (off < down.size()) {
    ssize_t n = write(remote.conn(), down.data() + off, down.size() - off);
    if (n > 0) off += size_t(n);
    c.pump_until([] { return false; }, 5ms);
  }
  EXPECT_TRUE(c.pump_until([&] { return c.m_received.size() >= down.size(); }, 10000ms));
  EXPECT_EQ(c.m_received, down) << "remote data arrives intact";

  char when[64];
  struct tm tm;
  gmtime_r(&created, &tm);
  strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S GMT", &tm);
  char want[256];
  snprintf(want, sizeof want, "%s TCP 198.51.100.7 10.155.201.%u:40000 -> 127.0.0.1:%u\n", when,
           unsigned(src & 0xff), unsigned(remote.port()));
  EXPECT_EQ(drained_log(), want);
}

TEST_F(zark_lwip_tcp_proxy_stack, session_sockets_numbered_above_1024_are_served) {
  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old_limit), 0);
  if (old_limit.rlim_max < 1300) GTEST_SKIP() << "descriptor limit below 1300";
  struct rlimit raised = old_limit;
  raised.rlim_cur = std::max<rlim_t>(old_limit.rlim_cur, 1300);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  start();
  remote_server remote;
  {
    // Take every descriptor up to 1100, so the session's socket lies above.
    std::vector<odr_fd> fillers;
    for (int i = 0; i < 1200; i++) {
      fillers.emplace_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
      ASSERT_TRUE(fillers.back().valid());
      if (fillers.back().get() >= 1100) break;
    }
    uint32_t src = next_client();
    raw_client c = client_to(src, loopback(), remote.port());
    ASSERT_TRUE(c.connect());
    ASSERT_GE(remote.accept_one(), 0);
    zark_lwip_tcp_sess *sp = session(src, loopback(), remote.port());
    ASSERT_NE(sp, nullptr);
    EXPECT_GE(sp->fd.get(), 1024);
    ASSERT_TRUE(c.send({'u', 'p'}));
    EXPECT_EQ(remote.read_n(2, 3000ms), (bytes{'u', 'p'}));
    ASSERT_EQ(write(remote.conn(), "down", 4), 4);
    EXPECT_TRUE(c.pump_until([&] { return c.m_received.size() >= 4; }, 3000ms));
    EXPECT_EQ(std::string(c.m_received.begin(), c.m_received.end()), "down");
  }
  setrlimit(RLIMIT_NOFILE, &old_limit);
}

TEST_F(zark_lwip_tcp_proxy_stack, remote_data_sent_at_once_not_at_next_timer) {
  ASSERT_NO_FATAL_FAILURE(start_connected());
  raw_client &c = m_conn->client;
  zark_lwip_tcp_sess *&sp = m_conn->sess;
  c.pump_until([] { return false; }, 100ms);  // the handshake's ACK is processed
  // Play the back-end: hand the stack one reply, then look on the stack
  // thread, right after the write ran, whether it has left already.
  zark_lwip_tcp_write_req_ptr req = ZARK_LWIP_tcp_write_arg(sp, "pong", 4);
  ASSERT_NE(req, nullptr);
  ZARK_LWIP_tcp_write_arg_ptr(std::move(req));
  bool unsent = true;
  on_stack_thread([&] { unsent = sp->pcb->unsent != nullptr; });
  EXPECT_FALSE(unsent) << "queued remote data is transmitted by the write itself";
  EXPECT_TRUE(c.pump_until([&] { return c.m_received.size() >= 4; }, 100ms));
  EXPECT_EQ(std::string(c.m_received.begin(), c.m_received.end()), "pong");
}

TEST_F(zark_lwip_tcp_proxy_stack, remote_not_read_while_client_does_not_ack) {
  ASSERT_NO_FATAL_FAILURE(start_connected());
  remote_server &remote = m_conn->remote;
  raw_client &c = m_conn->client;
  zark_lwip_tcp_sess *&sp = m_conn->sess;
  int small = 16384;
  setsockopt(remote.conn(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);

  c.set_window(0);  // the client's application stops reading
  bytes down = pattern(32u << 20, 3);
  size_t off = 0;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  auto stalled_since = std::chrono::steady_clock::now();
  // Write until the remote's socket stays full for a second: the proxy has
  // stopped reading it.
  while (off < down.size() && std::chrono::steady_clock::now() < deadline) {
    ssize_t n = write(remote.conn(), down.data() + off, down.size() - off);
    if (n > 0) {
      off += size_t(n);
      stalled_since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - stalled_since > 1s) {
      break;
    }
    c.pump_until([] { return false; }, 5ms);
  }
  ASSERT_LT(off, down.size()) << "the remote could write everything: nobody held it back";
  EXPECT_TRUE(sp->send_blocked() || sp->tx_pending.load() >= k_zark_tcp_tx_pending_max);
  EXPECT_LE(sp->tx_pending.load(), k_zark_tcp_tx_pending_max + k_zark_tcp_read_size)
      << "read-ahead stays bounded";

  // The client catches up: everything written arrives, in order.
  size_t written = off;
  c.set_window(65535);
  c.pump_until([&] { return c.m_received.size() >= written; }, 30000ms);
  ASSERT_EQ(c.m_received.size(), written);
  EXPECT_TRUE(std::equal(c.m_received.begin(), c.m_received.end(), down.begin()));
}

TEST_F(zark_lwip_tcp_proxy_stack, client_window_closes_while_the_remote_does_not_read) {
  ASSERT_NO_FATAL_FAILURE(start_connected(4096));
  remote_server &remote = m_conn->remote;
  raw_client &c = m_conn->client;
  zark_lwip_tcp_sess *&sp = m_conn->sess;

  bytes up = pattern(12u << 20, 4);
  // The window shuts, and stays shut, once the remote's buffers are full.
  bool stuck = false;
  while (c.bytes_sent() < up.size() && !stuck) {
    size_t at = c.bytes_sent();
    bytes piece(up.begin() + long(at), up.begin() + long(std::min(up.size(), at + 65536)));
    stuck = !c.send(piece, 1000ms);
  }
  ASSERT_TRUE(stuck) << "sent everything without the window closing";
  EXPECT_EQ(c.m_window, 0u);
  EXPECT_TRUE(sp->rx_pending.load()) << "client data waits for the socket";

  // The remote reads: the window opens and the rest arrives intact.
  std::atomic<bool> done{false};
  bytes got;
  std::thread reader([&] {
    got = remote.read_n(up.size(), 60000ms);
    done = true;
  });
  bool ok = true;
  while (c.bytes_sent() < up.size() && ok) {
    size_t at = c.bytes_sent();
    bytes piece(up.begin() + long(at), up.begin() + long(std::min(up.size(), at + 65536)));
    ok = c.send(piece, 10000ms);
  }
  c.pump_until([&] { return done.load(); }, 30000ms);
  reader.join();
  ASSERT_TRUE(ok);
  EXPECT_EQ(got.size(), up.size());
  EXPECT_TRUE(got == up);
}

TEST_F(zark_lwip_tcp_proxy_stack, remote_closing_first_fins_client_who_may_send) {
  ASSERT_NO_FATAL_FAILURE(start_connected());
  remote_server &remote = m_conn->remote;
  raw_client &c = m_conn->client;
  zark_lwip_tcp_sess *&sp = m_conn->sess;
  ASSERT_EQ(write(remote.conn(), "bye", 3), 3);
  ASSERT_EQ(shutdown(remote.conn(), SHUT_WR), 0);
  ASSERT_TRUE(c.pump_until([&] { return c.m_fin; }, 3000ms)) << "FIN after the remote's data";
  EXPECT_EQ(std::string(c.m_received.begin(), c.m_received.end()), "bye");
  EXPECT_FALSE(c.m_rst);

  ASSERT_TRUE(c.send({'m', 'o', 'r', 'e'}));
  EXPECT_EQ(remote.read_n(4, 3000ms), (bytes{'m', 'o', 'r', 'e'})) << "the client can still send";
  c.fin();
  ASSERT_TRUE(test::wait_until([&] { return sp->has(SESS_DETACHED); }, 3000ms));

  // Released once the last read is more than 60 s old: the socket closes.
  m_clock += k_zark_tcp_release_after + 1;
  EXPECT_TRUE(test::wait_until([&] { return m_proxy->session_count() == 0; }, 3000ms));
  EXPECT_TRUE(remote.sees_eof(3000ms));
}

TEST_F(zark_lwip_tcp_proxy_stack, client_closing_first_writes_its_data_then_closes) {
  ASSERT_NO_FATAL_FAILURE(start_connected());
  remote_server &remote = m_conn->remote;
  raw_client &c = m_conn->client;
  zark_lwip_tcp_sess *&sp = m_conn->sess;
  bytes up = pattern(20000, 5);
  ASSERT_TRUE(c.send(up));
  c.fin();
  EXPECT_EQ(remote.read_n(up.size(), 3000ms), up) << "pending client data reaches the remote";
  EXPECT_TRUE(c.pump_until([&] { return c.m_fin; }, 3000ms)) << "the stack closes with a FIN";
  EXPECT_FALSE(c.m_rst);
  EXPECT_TRUE(sp->has(SESS_DETACHED));

  // What the remote sends now is not read, and never reaches the client.
  size_t before = c.m_received.size();
  ASSERT_EQ(write(remote.conn(), "late", 4), 4);
  c.pump_until([] { return false; }, 600ms);
  EXPECT_EQ(c.m_received.size(), before);

  m_clock += k_zark_tcp_release_after + 1;
  EXPECT_TRUE(test::wait_until([&] { return m_proxy->session_count() == 0; }, 3000ms));
  EXPECT_TRUE(remote.sees_eof(3000ms));
}

TEST_F(zark_lwip_tcp_proxy_stack, refused_connect_gives_a_fin_and_a_log_line) {
  start();
  uint16_t closed_port;
  {
    remote_server gone;  // a port nobody listens on once this closes
    closed_port = gone.port();
  }
  uint32_t src = next_client();
  raw_client c = client_to(src, loopback(), closed_port);
  ASSERT_TRUE(c.connect());
  EXPECT_TRUE(c.pump_until([&] { return c.m_fin || c.m_rst; }, 3000ms));
  EXPECT_TRUE(c.m_fin);
  EXPECT_FALSE(c.m_rst);
  zark_lwip_tcp_sess *sp = session(src, loopback(), closed_port);
  ASSERT_NE(sp, nullptr);
  EXPECT_TRUE(sp->has(SESS_SOCK_ERROR));
  EXPECT_EQ(m_proxy->access_log_size(), 1u);
  // Its last activity stays its creation: released 60 s after it.
  m_clock += k_zark_tcp_release_after + 1;
  EXPECT_TRUE(test::wait_until([&] { return m_proxy->session_count() == 0; }, 3000ms));
}

TEST_F(zark_lwip_tcp_proxy_stack, idle_session_expires_after_600_s_without_data) {
  ASSERT_NO_FATAL_FAILURE(start_connected());
  raw_client &c = m_conn->client;
  // Client data does not count as activity.
  ASSERT_TRUE(c.send({'x'}));
  m_clock += k_zark_tcp_expire_after - 1;
  c.pump_until([] { return false; }, 700ms);
  EXPECT_FALSE(c.m_fin) << "not yet";
  m_clock += 2;
  EXPECT_TRUE(c.pump_until([&] { return c.m_fin; }, 3000ms)) << "expired: FIN to the client";
  EXPECT_FALSE(c.m_rst);
}

TEST_F(zark_lwip_tcp_proxy_stack, client_reset_detaches_the_session) {
  ASSERT_NO_FATAL_FAILURE(start_connected());
  remote_server &remote = m_conn->remote;
  uint32_t &src = m_conn->src;
  zark_lwip_tcp_sess *&sp = m_conn->sess;
  bytes rst = test::tcp_segment(src, 40000, loopback(), remote.port(), 1001, 0, test::k_tcp_rst);
  m_lwip->input(rst.data(), int32_t(rst.size()));
  EXPECT_TRUE(test::wait_until([&] { return sp->has(SESS_DETACHED); }, 2000ms));
}

TEST_F(zark_lwip_tcp_proxy_stack, client_end_reaches_the_remote_at_once) {
  // However the client's connection ends, its remote sees the end at once,
  // as it would with no exit node in between: a server that serves one
  // connection at a time takes its next client only then. The session and
  // its socket are still held until the release.
  enum class end { fin, reset, fin_after_remote_fin };
  const struct {
    const char *name;
    end how;
  } cases[] = {{"FIN", end::fin},
               {"reset", end::reset},
               {"FIN after the remote's FIN", end::fin_after_remote_fin}};
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_NO_FATAL_FAILURE(start_connected());
    remote_server &remote = m_conn->remote;
    raw_client &c = m_conn->client;
    zark_lwip_tcp_sess *sp = m_conn->sess;
    if (tc.how == end::fin_after_remote_fin) {
      ASSERT_EQ(shutdown(remote.conn(), SHUT_WR), 0);
      ASSERT_TRUE(c.pump_until([&] { return c.m_fin; }, 3000ms));
    }
    const bytes last = {'l', 'a', 's', 't'};
    ASSERT_TRUE(c.send(last));
    ASSERT_EQ(remote.read_n(last.size(), 3000ms), last);
    if (tc.how == end::reset) {
      c.reset();
    } else {
      c.fin();
    }
    ASSERT_TRUE(test::wait_until([&] { return sp->has(SESS_DETACHED); }, 3000ms));
    EXPECT_TRUE(remote.sees_eof(2000ms)) << "the remote learns of the end before the release";
    m_clock += k_zark_tcp_release_after - 1;
    c.pump_until([] { return false; }, 600ms);
    EXPECT_EQ(m_proxy->session_count(), 1) << "held until its last remote data is old enough";
    m_clock += 2;
    EXPECT_TRUE(test::wait_until([&] { return m_proxy->session_count() == 0; }, 3000ms));
    m_conn.reset();
    m_lwip.reset();
  }
}

// What a connection's out-of-order queue holds, and the heap it pins (its
// segment records and their buffers, as the allocator sized them).
struct ooseq_use {
  size_t segments = 0, buffers = 0, bytes = 0, heap = 0;
  bool operator==(const ooseq_use &o) const {
    return segments == o.segments && buffers == o.buffers && bytes == o.bytes && heap == o.heap;
  }
};

// A client that sends small segments with gaps, never filling them, pins
// no more than the bound on the connection's out-of-order queue; once it
// fills the gaps, the stream arrives whole.
TEST_F(zark_lwip_tcp_proxy_stack, stream_gaps_pin_no_more_than_out_of_order_bound) {
  ASSERT_NO_FATAL_FAILURE(start_connected());
  remote_server &remote = m_conn->remote;
  raw_client &c = m_conn->client;
  zark_lwip_tcp_sess *&sp = m_conn->sess;
  c.pump_until([] { return false; }, 100ms);  // the handshake's ACK is processed
  auto probe = [&] {
    ooseq_use use;
    on_stack_thread([&] {
      for (struct tcp_seg *seg = sp->pcb->ooseq; seg != nullptr; seg = seg->next) {
        use.segments++;
        use.buffers += pbuf_clen(seg->p);
        use.bytes += seg->p->tot_len;
        // Records and buffers come straight from malloc in this build.
        use.heap += malloc_usable_size(seg);
        for (struct pbuf *q = seg->p; q != nullptr; q = q->next) use.heap += malloc_usable_size(q);
      }
    });
    return use;
  };

  // One byte at every other offset of a window: 16383 segments, each a gap
  // after the one before. Unbounded, they pinned about 2 MiB.
  const size_t window = 32768;
  bytes stream = pattern(window, 9);
  for (size_t off = 1; off + 1 < window; off += 2) {
    c.send_ahead(off, bytes{stream[off]});
    // The stack takes at least one batch of queued input (16 packets)
    // before a job posted behind it: a wait every 16 segments keeps the
    // input queue short, so none of them is dropped for a full queue.
    if (off % 32 == 31) on_stack_thread([] {});
  }
  ooseq_use use = probe(), again;
  for (int i = 0; i < 50 && !((again = probe()) == use); i++) {  // until the input has all gone in
    use = again;
    std::this_thread::sleep_for(50ms);
  }
  (void)m_peers.take(0ms);  // the stack's duplicate ACKs

  EXPECT_GT(use.segments, 0u) << "out-of-order data is kept, up to the bound";
  EXPECT_LE(use.buffers, 64u);
  EXPECT_LE(use.bytes, window);
  // 64 buffers of at most one tunnel MTU each, with their records.
  EXPECT_LE(use.heap, size_t(96) << 10);

  // The client fills the gaps: the stream reaches the remote whole (what
  // the stack did not take is sent again until it is acknowledged).
  ASSERT_TRUE(c.send(stream));
  EXPECT_TRUE(c.pump_until([&] { return c.all_acked(); }, 5000ms));
  EXPECT_EQ(remote.read_n(stream.size(), 5000ms), stream);
}

// One client address holds a bounded number of sessions: the next
// connection is reset after its handshake, other clients are unaffected,
// and a released session makes room again.
TEST_F(zark_lwip_tcp_proxy_stack, sessions_per_client_capped_others_untouched) {
  start();
  remote_server remote;
  const uint32_t greedy = next_client();
  const uint32_t other = next_client();
  testing::internal::CaptureStdout();
  auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < k_zark_tcp_sessions_per_client; i++) {
    raw_client c(*m_lwip, m_peers, greedy, uint16_t(20000 + i), loopback(), remote.port());
    ASSERT_TRUE(c.connect()) << "connection " << i;
  }
  ASSERT_TRUE(test::wait_until(
      [&] { return m_proxy->session_count() == k_zark_tcp_sessions_per_client; }, 3000ms));

  struct {
    const char *name;
    uint32_t src;
    uint16_t sport;
    bool reset;
  } cases[] = {
      {"one more from the capped client", greedy, 30000, true},
      {"and another", greedy, 30001, true},
      {"another client", other, 30000, false},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    raw_client c(*m_lwip, m_peers, k.src, k.sport, loopback(), remote.port());
    ASSERT_TRUE(c.connect()) << "the handshake completes either way";
    c.pump_until([&] { return c.m_rst; }, k.reset ? 2000ms : 300ms);
    EXPECT_EQ(c.m_rst, k.reset);
    EXPECT_EQ(
        m_proxy->sess_find(htonl(k.src), k.sport, htonl(loopback()), remote.port()) == nullptr,
        k.reset);
  }
  EXPECT_EQ(m_proxy->session_count(), k_zark_tcp_sessions_per_client + 1);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::string log = testing::internal::GetCapturedStdout();
  char want[128];
  snprintf(want, sizeof want,
           "VELEC_00292: Creating TCP session from %#x refused: it holds %d sessions.",
           unsigned(htonl(greedy)), k_zark_tcp_sessions_per_client);
  size_t lines = 0;
  for (size_t at = log.find("VELEC_00292:"); at != std::string::npos;
       at = log.find("VELEC_00292:", at + 1))
    lines++;
  EXPECT_NE(log.find(want), std::string::npos) << log.substr(0, 2000);
  EXPECT_LE(lines, size_t(took) + 1) << "at most a line a second";

  // The client resets one connection; once released, it may connect again.
  bytes rst = test::tcp_segment(greedy, 20000, loopback(), remote.port(), 1001, 0, test::k_tcp_rst);
  m_lwip->input(rst.data(), int32_t(rst.size()));
  zark_lwip_tcp_sess *gone =
      m_proxy->sess_find(htonl(greedy), 20000, htonl(loopback()), remote.port());
  ASSERT_NE(gone, nullptr);
  ASSERT_TRUE(test::wait_until([&] { return gone->has(SESS_DETACHED); }, 2000ms));
  m_clock += k_zark_tcp_release_after + 1;
  ASSERT_TRUE(test::wait_until(
      [&] { return m_proxy->session_count() == k_zark_tcp_sessions_per_client; }, 3000ms));
  raw_client again(*m_lwip, m_peers, greedy, 30002, loopback(), remote.port());
  ASSERT_TRUE(again.connect());
  again.pump_until([&] { return again.m_rst; }, 300ms);
  EXPECT_FALSE(again.m_rst);
  EXPECT_EQ(m_proxy->session_count(), k_zark_tcp_sessions_per_client + 1);
}

TEST_F(zark_lwip_tcp_proxy_stack, teardown_with_live_sessions_closes_their_sockets) {
  ASSERT_NO_FATAL_FAILURE(start_connected());
  remote_server &remote = m_conn->remote;
  raw_client &c = m_conn->client;
  // Leave remote data queued on the stack side as well.
  c.set_window(0);
  bytes down = pattern(200000, 6);
  (void)write(remote.conn(), down.data(), down.size());
  c.pump_until([] { return false; }, 300ms);
  m_lwip.reset();
  EXPECT_TRUE(remote.sees_eof(2000ms)) << "the socket is closed";
}

}  // namespace
}  // namespace vel
