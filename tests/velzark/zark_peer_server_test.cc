/*
 * Tests of the exit node's peer server: the check that a client's packets
 * come from its own tunnel address, the inactivity rule, the send gate
 * before the connection completed, and (against a scripted signalling
 * server) its manager's stop ending the real long poll.
 * Threads: the test thread; the manager's thread in the stop test.
 */
#include "zark_peer_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "vtc_log.h"
#include "zark.h"
#include "zark_fake_signal.h"
#include "zark_peer_juice.h"
#include "zark_peer_server_fakes.h"
#include "zark_peer_server_manager.h"
#include "zark_status.h"
#include "zark_test_support.h"
#include "zark_tunnel_plan.h"

namespace vel {
namespace {

using namespace std::chrono_literals;
using test::ipv4;

// A 20-byte IPv4 header from src to 203.0.113.30.
std::vector<uint8_t> ipv4_header(const char *src) {
  std::vector<uint8_t> p = {0x45, 0, 0, 20, 0, 0, 0x40, 0, 64,  17,
                            0,    0, 0, 0,  0, 0, 203,  0, 113, 30};
  uint32_t s = ipv4(src);
  memcpy(p.data() + 12, &s, 4);
  return p;
}

TEST(zark_packet_from_tunnel_addr, only_ipv4_from_the_reported_address) {
  const uint32_t tunnel = ipv4("10.155.7.9");
  std::vector<uint8_t> good = ipv4_header("10.155.7.9");
  std::vector<uint8_t> spoofed = ipv4_header("10.155.3.4");
  std::vector<uint8_t> ipv6 = good;
  ipv6[0] = 0x60;
  struct packet_case {
    const char *name;
    const std::vector<uint8_t> &pkt;
    size_t len;
    bool accepted;
  };
  const packet_case cases[] = {
      {"own address", good, good.size(), true},
      {"another client's address", spoofed, spoofed.size(), false},
      {"IPv6", ipv6, ipv6.size(), false},
      {"shorter than an IPv4 header", good, 19, false},
      {"empty", good, 0, false},
  };
  for (const packet_case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(zark_packet_from_tunnel_addr(c.pkt.data(), c.len, tunnel), c.accepted);
  }
}

class zark_peer_server_test : public ::testing::Test {
 protected:
  void SetUp() override {
    zark_log = vtc_logopen("zark", nullptr);
    ASSERT_NE(zark_log, nullptr);
  }
  void TearDown() override {
    vtc_logclose(zark_log);
    zark_log = nullptr;
  }
};

// Which tunnel addresses an exit node takes from a client.
TEST(zark_tunnel_client_addr_ok, only_client_addresses_of_the_tunnel_network) {
  const struct {
    const char *address;
    bool ok;
  } cases[] = {
      {"10.155.7.9", true},       {"10.155.0.3", true},  {"10.155.255.254", true},
      {"10.155.0.0", false},      {"10.155.0.1", false}, {"10.155.0.2", false},
      {"10.155.255.255", false},  {"10.154.7.9", false}, {"10.156.0.9", false},
      {"0.0.0.0", false},         {"127.0.0.1", false},  {"8.8.8.8", false},
      {"255.255.255.255", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.address);
    struct in_addr a;
    ASSERT_EQ(inet_pton(AF_INET, c.address, &a), 1);
    EXPECT_EQ(zark_tunnel_client_addr_ok(ntohl(a.s_addr)), c.ok);
  }
}

TEST_F(zark_peer_server_test, inactive_only_after_more_than_600_seconds) {
  time_t before = time(nullptr);
  zark_peer_server server({});
  time_t after = time(nullptr);
  // The last activity lies between before and after (its construction).
  EXPECT_TRUE(server.is_active(after));
  EXPECT_TRUE(server.is_active(before + 600));
  EXPECT_FALSE(server.is_active(after + 601));
  EXPECT_TRUE(server.is_active());
}

TEST_F(zark_peer_server_test, send_before_the_connection_completed_is_refused) {
  zark_peer_server server({});
  std::vector<uint8_t> packet = ipv4_header("10.155.7.9");
  testing::internal::CaptureStdout();
  int rc = server.send(packet.data(), (uint16_t)packet.size());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, -1);
  EXPECT_NE(out.find("peer_server [INFO]  Not ready to send yet.\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("VELEC_00045"), std::string::npos) << "never reaches the ICE library";
}

// The stop reaches a real server's long poll through the manager thread's
// token: the manager neither waits out the poll nor logs an error.
TEST_F(zark_peer_server_test, manager_stop_ends_a_real_long_poll_quietly) {
  trust_test_ca();
  test::scoped_workdir dir;
  fake_signal signal;
  signal.set_action("/s/listen", fake_signal::action::stay_silent);
  auto status = std::make_shared<zark_status>("status.json", 10ms);
  zark_peer_server_manager::parts p;
  p.status = status;
  p.make_server = [&signal](std::stop_token stop) -> zark_served_peer_ptr {
    auto server = std::make_unique<zark_peer_server>(std::move(stop));
    server->juice().set_api_server(signal.host_port());
    return server;
  };
  zark_peer_server_manager manager(std::move(p));
  captured_log log;
  manager.start();
  auto listening = [&signal] {
    for (const std::string &r : signal.requests())
      if (r.rfind("POST /s/listen ", 0) == 0) return true;
    return false;
  };
  ASSERT_TRUE(test::wait_until(listening, 10s)) << log.text();
  const auto t0 = std::chrono::steady_clock::now();
  manager.stop();
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 1500ms) << "the poll's reply wait ends at the stop request";
  EXPECT_FALSE(status->values().server_listening);
  EXPECT_TRUE(log.has("Stopping the HTTP request.")) << log.text();
  EXPECT_FALSE(log.has("VELEC_00033")) << log.text();
  EXPECT_FALSE(log.has("VELEC_00047")) << log.text();
  EXPECT_FALSE(log.has("[ERROR]")) << log.text();
}

}  // namespace
}  // namespace vel
