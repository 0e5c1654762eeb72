/*
 * Tests of closing ICE agents that hold TURN allocations, against a small
 * TURN server in this process: every allocation is deallocated, libnice
 * never warns about refreshes left behind, and agents closed while the loop
 * runs and right before the process exits are still deallocated and released
 * by the loop's stop (the sanitizer build's leak check runs at that exit).
 * Threads: the test thread drives; the TURN server answers on its own thread;
 * the agents' callbacks arrive on the library thread.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "odr_fd.h"
#include "zark_ice.h"
#include "zark_test_support.h"

namespace vel {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t k_cookie = 0x2112a442;
constexpr const char *k_user = "velz";
constexpr const char *k_password = "s3cret";
constexpr const char *k_realm = "velzark.test";
constexpr const char *k_nonce = "6e6f6e6365";

// Methods and attributes of STUN (RFC 5389) and TURN (RFC 5766).
constexpr uint16_t k_allocate = 0x003, k_refresh = 0x004;
constexpr uint16_t k_success = 0x100, k_error = 0x110;
constexpr uint16_t k_attr_error = 0x0009, k_attr_lifetime = 0x000d, k_attr_relayed = 0x0016,
                   k_attr_mapped = 0x0020, k_attr_integrity = 0x0008, k_attr_realm = 0x0014,
                   k_attr_nonce = 0x0015, k_attr_fingerprint = 0x8028;

uint32_t crc32(const uint8_t *p, size_t n) {
  uint32_t crc = 0xffffffffu;
  for (size_t i = 0; i < n; i++) {
    crc ^= p[i];
    for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// SHA-1 and HMAC-SHA1 of our own: the server signs its answers while the
// process exits, when OpenSSL may already have been cleaned up.
std::array<uint8_t, 20> sha1(const std::vector<uint8_t> &data) {
  uint32_t h[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
  std::vector<uint8_t> m = data;
  const uint64_t bits = uint64_t(data.size()) * 8;
  m.push_back(0x80);
  while (m.size() % 64 != 56) m.push_back(0);
  for (int i = 7; i >= 0; i--) m.push_back(uint8_t(bits >> (8 * i)));
  auto rol = [](uint32_t x, int n) { return (x << n) | (x >> (32 - n)); };
  for (size_t at = 0; at < m.size(); at += 64) {
    uint32_t w[80];
    for (int i = 0; i < 16; i++)
      w[i] = uint32_t(m[at + 4 * i]) << 24 | uint32_t(m[at + 4 * i + 1]) << 16 |
             uint32_t(m[at + 4 * i + 2]) << 8 | uint32_t(m[at + 4 * i + 3]);
    for (int i = 16; i < 80; i++) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; i++) {
      uint32_t f, k;
      if (i < 20) {
        f = (b & c) | (~b & d);
        k = 0x5a827999;
      } else if (i < 40) {
        f = b ^ c ^ d;
        k = 0x6ed9eba1;
      } else if (i < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = 0x8f1bbcdc;
      } else {
        f = b ^ c ^ d;
        k = 0xca62c1d6;
      }
      uint32_t t = rol(a, 5) + f + e + k + w[i];
      e = d;
      d = c;
      c = rol(b, 30);
      b = a;
      a = t;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
  }
  std::array<uint8_t, 20> out;
  for (int i = 0; i < 20; i++) out[i] = uint8_t(h[i / 4] >> (24 - 8 * (i % 4)));
  return out;
}

std::array<uint8_t, 20> hmac_sha1(const uint8_t *key, size_t key_len,
                                  const std::vector<uint8_t> &data) {
  std::vector<uint8_t> inner(64, 0x36), outer(64, 0x5c);
  for (size_t i = 0; i < key_len; i++) inner[i] ^= key[i], outer[i] ^= key[i];
  inner.insert(inner.end(), data.begin(), data.end());
  std::array<uint8_t, 20> inner_hash = sha1(inner);
  outer.insert(outer.end(), inner_hash.begin(), inner_hash.end());
  return sha1(outer);
}

// The long-term credentials' key, MD5(user:realm:password); made before any
// answer is signed.
std::array<uint8_t, 16> long_term_key() {
  static const std::array<uint8_t, 16> key = [] {
    std::string creds = std::string(k_user) + ":" + k_realm + ":" + k_password;
    std::array<uint8_t, 16> k{};
    unsigned len = 0;
    EVP_Digest(creds.data(), creds.size(), k.data(), &len, EVP_md5(), nullptr);
    return k;
  }();
  return key;
}

// One STUN message being written: header, attributes, then integrity and
// fingerprint over what precedes them.
class stun_writer {
 public:
  stun_writer(uint16_t type, const uint8_t *transaction) : m(20, 0) {
    put16(0, type);
    put32(4, k_cookie);
    memcpy(m.data() + 8, transaction, 12);
  }
  void attr(uint16_t type, const void *value, size_t len) {
    size_t at = m.size();
    m.resize(at + 4 + ((len + 3) & ~size_t(3)), 0);
    put16(at, type);
    put16(at + 2, uint16_t(len));
    memcpy(m.data() + at + 4, value, len);
    set_length(0);
  }
  void u32(uint16_t type, uint32_t value) {
    uint32_t be = htonl(value);
    attr(type, &be, 4);
  }
  void xor_address(uint16_t type, const struct sockaddr_in &a) {
    uint8_t v[8] = {0, 1};  // IPv4
    uint16_t port = htons(ntohs(a.sin_port) ^ uint16_t(k_cookie >> 16));
    uint32_t addr = a.sin_addr.s_addr ^ htonl(k_cookie);
    memcpy(v + 2, &port, 2);
    memcpy(v + 4, &addr, 4);
    attr(type, v, sizeof v);
  }
  void text(uint16_t type, const char *value) { attr(type, value, strlen(value)); }
  void integrity(const std::array<uint8_t, 16> &key) {
    set_length(24);
    std::array<uint8_t, 20> mac = hmac_sha1(key.data(), key.size(), m);
    attr(k_attr_integrity, mac.data(), mac.size());
  }
  void fingerprint() {
    set_length(8);
    u32(k_attr_fingerprint, crc32(m.data(), m.size()) ^ 0x5354554eu);
  }
  std::vector<uint8_t> m;

 private:
  void set_length(size_t extra) { put16(2, uint16_t(m.size() - 20 + extra)); }
  void put16(size_t at, uint16_t v) {
    v = htons(v);
    memcpy(m.data() + at, &v, 2);
  }
  void put32(size_t at, uint32_t v) {
    v = htonl(v);
    memcpy(m.data() + at, &v, 4);
  }
};

// The attributes of a request that the server looks at.
struct stun_request {
  uint16_t type = 0;
  const uint8_t *transaction = nullptr;
  bool has_integrity = false;
  bool has_lifetime = false;
  uint32_t lifetime = 0;
};

bool parse(const uint8_t *in, size_t n, stun_request *r) {
  if (n < 20 || (in[0] & 0xc0) != 0) return false;
  uint32_t cookie;
  memcpy(&cookie, in + 4, 4);
  if (ntohl(cookie) != k_cookie) return false;
  r->type = uint16_t(in[0] << 8 | in[1]);
  r->transaction = in + 8;
  size_t end = std::min(n, size_t(20) + size_t(in[2] << 8 | in[3]));
  for (size_t at = 20; at + 4 <= end;) {
    uint16_t type = uint16_t(in[at] << 8 | in[at + 1]);
    size_t len = size_t(in[at + 2] << 8 | in[at + 3]);
    if (at + 4 + len > end) return false;
    if (type == k_attr_integrity) r->has_integrity = true;
    if (type == k_attr_lifetime && len == 4) {
      uint32_t v;
      memcpy(&v, in + at + 4, 4);
      r->has_lifetime = true;
      r->lifetime = ntohl(v);
    }
    at += 4 + ((len + 3) & ~size_t(3));
  }
  return true;
}

// A TURN server on 127.0.0.1 that asks for long-term credentials, then
// grants every allocation and refresh. A refresh with lifetime 0 is a
// deallocation.
class fake_turn_server {
 public:
  fake_turn_server() : m_fd(socket(AF_INET, SOCK_DGRAM, 0)) {
    m_port = test::bind_loopback_udp(m_fd.get());
    if (m_port == 0) return;
    m_thread = std::thread([this] { serve(); });
  }
  ~fake_turn_server() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
  }
  uint16_t port() const { return m_port; }
  // Clients (one socket each) granted an allocation, and those that gave it
  // back; a retransmitted request counts once.
  int allocations() const {
    std::lock_guard<std::mutex> lock(m_mu);
    return int(m_allocated.size());
  }
  int deallocations() const {
    std::lock_guard<std::mutex> lock(m_mu);
    return int(m_deallocated.size());
  }

 private:
  void serve() {
    while (!m_stop) {
      struct pollfd pfd = {m_fd.get(), POLLIN, 0};
      if (poll(&pfd, 1, 50) <= 0) continue;
      uint8_t in[1500];
      struct sockaddr_in from = {};
      socklen_t from_len = sizeof from;
      ssize_t n = recvfrom(m_fd.get(), in, sizeof in, 0, (struct sockaddr *)&from, &from_len);
      stun_request r;
      if (n <= 0 || !parse(in, size_t(n), &r)) continue;
      const uint16_t method = r.type & 0x3eef;
      if ((r.type & 0x0110) != 0 || (method != k_allocate && method != k_refresh)) continue;
      std::vector<uint8_t> out = r.has_integrity ? grant(r, method, from) : challenge(r, method);
      sendto(m_fd.get(), out.data(), out.size(), 0, (struct sockaddr *)&from, from_len);
    }
  }
  std::vector<uint8_t> challenge(const stun_request &r, uint16_t method) {
    stun_writer w(method | k_error, r.transaction);
    const uint8_t code[] = {0, 0, 4, 1, 'U', 'n', 'a', 'u', 't', 'h', 'o', 'r', 'i', 'z', 'e', 'd'};
    w.attr(k_attr_error, code, sizeof code);
    w.text(k_attr_realm, k_realm);
    w.text(k_attr_nonce, k_nonce);
    w.fingerprint();
    return w.m;
  }
  std::vector<uint8_t> grant(const stun_request &r, uint16_t method,
                             const struct sockaddr_in &from) {
    stun_writer w(method | k_success, r.transaction);
    uint32_t lifetime = r.has_lifetime ? r.lifetime : 600;
    std::lock_guard<std::mutex> lock(m_mu);
    if (method == k_allocate) {
      m_allocated.insert(ntohs(from.sin_port));
      struct sockaddr_in relayed = from;
      relayed.sin_port = htons(uint16_t(40000 + m_allocated.size()));
      w.xor_address(k_attr_relayed, relayed);
      w.xor_address(k_attr_mapped, from);
    } else if (lifetime == 0) {
      m_deallocated.insert(ntohs(from.sin_port));
    }
    w.u32(k_attr_lifetime, lifetime);
    w.integrity(m_key);
    w.fingerprint();
    return w.m;
  }

  const std::array<uint8_t, 16> m_key = long_term_key();
  odr_fd m_fd;
  uint16_t m_port = 0;
  std::atomic<bool> m_stop{false};
  mutable std::mutex m_mu;
  std::set<uint16_t> m_allocated;    // guarded by m_mu
  std::set<uint16_t> m_deallocated;  // guarded by m_mu
  std::thread m_thread;
};

// An agent on loopback with the TURN server, gathered until its relay
// candidate came.
struct relay_agent {
  std::unique_ptr<zark_ice_agent> agent;
  std::mutex mu;
  std::condition_variable cv;
  bool relayed = false;
  bool done = false;

  // Starts gathering; false when the agent refused.
  bool start(uint16_t turn_port) {
    zark_ice_config c;
    c.allow_loopback = true;
    c.excluded_interface_prefixes = test::non_loopback_interfaces();
    c.turn_server = {"127.0.0.1", turn_port, k_user, k_password};
    c.cb_candidate = [](zark_ice_agent *, const char *sdp, void *u) {
      auto *self = static_cast<relay_agent *>(u);
      std::lock_guard<std::mutex> lock(self->mu);
      if (strstr(sdp, " typ relay") != nullptr) self->relayed = true;
      self->cv.notify_all();
    };
    c.cb_gathering_done = [](zark_ice_agent *, void *u) {
      auto *self = static_cast<relay_agent *>(u);
      std::lock_guard<std::mutex> lock(self->mu);
      self->done = true;
      self->cv.notify_all();
    };
    c.user_ptr = this;
    agent = zark_ice_agent::create(c);
    return agent != nullptr && agent->gather() == ZARK_ICE_OK;
  }
  bool open(uint16_t turn_port) {
    if (!start(turn_port)) return false;
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, 10s, [this] { return relayed && done; });
  }
};

// libnice's warning about an agent released with its TURN refreshes alive.
std::atomic<int> g_refresh_warnings{0};
// libnice's count of streams made and destroyed, from its debug lines; a
// stream that is not removed goes only with its agent.
std::atomic<unsigned> g_streams_made{0}, g_streams_destroyed{0};
void count_refresh_warning(int, const char *message) {
  if (strstr(message, "nice_agent_close_async") != nullptr) g_refresh_warnings++;
  unsigned made = 0, destroyed = 0;
  if (sscanf(message, "Destroyed NiceStream (%u created, %u destroyed)", &made, &destroyed) == 2) {
    g_streams_made = made;
    g_streams_destroyed = destroyed;
  }
}

// Restores the process-wide log settings however the test ends.
struct warning_counter {
  warning_counter() {
    g_refresh_warnings = 0;
    zark_ice_set_log_handler(count_refresh_warning);
    zark_ice_set_log_level(ZARK_ICE_LOG_WARN);
  }
  ~warning_counter() { zark_ice_set_log_handler(nullptr); }
};

TEST(ZarkIceClose, EveryRelayIsDeallocatedWithoutTheLibraryWarning) {
  warning_counter warnings;
  fake_turn_server turn;
  ASSERT_NE(turn.port(), 0);
  constexpr int k_agents = 3;
  {
    relay_agent agents[k_agents];
    for (relay_agent &a : agents) ASSERT_TRUE(a.open(turn.port()));
    EXPECT_EQ(turn.allocations(), k_agents);
  }
  EXPECT_TRUE(test::wait_until([&] { return turn.deallocations() == k_agents; }, 5000ms))
      << turn.deallocations() << " of " << k_agents << " deallocated";
  EXPECT_EQ(g_refresh_warnings.load(), 0);
}

// The child of the exit test: what it checks once the loop has stopped.
fake_turn_server *g_exit_turn = nullptr;
void check_after_the_loop_stopped() {
  if (g_refresh_warnings.load() != 0) _exit(3);
  if (g_streams_destroyed.load() != 3 || g_streams_made.load() != 3) _exit(7);
  if (g_exit_turn->deallocations() != g_exit_turn->allocations() || g_exit_turn->allocations() < 2)
    _exit(4);
}

[[noreturn]] void close_agents_then_exit() {
  zark_ice_set_log_handler(count_refresh_warning);
  zark_ice_set_log_level(ZARK_ICE_LOG_DEBUG);
  // Registered before the loop exists, so it runs after the loop's stop.
  atexit(check_after_the_loop_stopped);
  g_exit_turn = new fake_turn_server();  // lives (and answers) until the end
  if (g_exit_turn->port() == 0) _exit(5);
  {
    relay_agent early;  // closed while the loop runs
    if (!early.open(g_exit_turn->port())) _exit(6);
  }
  auto gathered = std::make_unique<relay_agent>();
  if (!gathered->open(g_exit_turn->port())) _exit(6);
  auto gathering = std::make_unique<relay_agent>();
  if (!gathering->start(g_exit_turn->port())) _exit(6);
  // Their closes are still under way when the loop stops; the second one's
  // allocation, if granted before, is given back too.
  gathered.reset();
  gathering.reset();
  exit(0);
}

TEST(ZarkIceClose, ClosesUnderWayWhenTheProcessExitsStillEnd) {
  const std::string saved_style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit status 3: libnice warned; 4: an allocation was not given back;
  // 7: an agent was not released (its stream lives on); with the
  // sanitizers, a leak fails the exit too.
  EXPECT_EXIT(close_agents_then_exit(), testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, saved_style);
}

}  // namespace
}  // namespace vel
