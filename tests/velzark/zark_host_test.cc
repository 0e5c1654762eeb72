/*
 * Tests of the host-route helpers: which host texts may be looked up at all,
 * resolution to IPv4 addresses, and the command line. Queueing through the
 * command controller needs a controller process, forked before any thread;
 * the peer integration test (test_peer_ice.sh) runs that part.
 * Threads: the test's own thread.
 */
#include "zark_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vtc_log.h"

namespace vel {
namespace {

class ZarkHost : public ::testing::Test {
 protected:
  void SetUp() override { m_log = vtc_logopen("host_test", nullptr); }
  void TearDown() override { vtc_logclose(m_log); }
  struct vtc_handle *m_log = nullptr;
};

TEST_F(ZarkHost, OnlyAddressesAndPlainHostNamesAreAccepted) {
  struct text_case {
    std::string text;
    bool ok;
  };
  const std::vector<text_case> cases = {
      {"192.0.2.7", true},
      {"turn.example.com", true},
      {"turn-1.example", true},
      {"TURN.Example.COM", true},
      {"", false},
      {"turn.example;reboot", false},
      {"turn example", false},
      {"$(id)", false},
      {"turn\nexample", false},
      {"2001:db8::1", false},
      {"turn_1.example", false},
      {"turn.example/32", false},
      {std::string(253, 'a'), true},
      {std::string(254, 'a'), false},
  };
  for (const text_case &c : cases)
    EXPECT_EQ(zark_host_text_ok(c.text), c.ok) << "\"" << c.text << "\"";
}

TEST_F(ZarkHost, DottedAddressNeedsNoLookup) {
  std::vector<std::string> addresses;
  ASSERT_EQ(zark_host_resolve_ipv4(m_log, "203.0.113.9", &addresses), 0);
  EXPECT_EQ(addresses, std::vector<std::string>{"203.0.113.9"});
}

TEST_F(ZarkHost, NameResolvesToItsIpv4AddressesOnce) {
  std::vector<std::string> addresses;
  ASSERT_EQ(zark_host_resolve_ipv4(m_log, "localhost", &addresses), 0);
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), "127.0.0.1"), addresses.end());
  std::vector<std::string> sorted = addresses;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "repeated address";
  for (const std::string &a : addresses) EXPECT_EQ(a.find(':'), std::string::npos) << a;
}

TEST_F(ZarkHost, RefusedTextIsLoggedAndNotLookedUp) {
  std::vector<std::string> addresses = {"stale"};
  testing::internal::CaptureStdout();
  EXPECT_EQ(zark_host_resolve_ipv4(m_log, "x;rm -rf /\n", &addresses), -1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(addresses.empty());
  EXPECT_NE(out.find("[ERROR] VELEC_00240: Not a host name or IPv4 address: \"x;rm -rf /?\""),
            std::string::npos)
      << out;
}

TEST_F(ZarkHost, RouteDelHostCommandLine) {
  EXPECT_EQ(zark_route_del_host_command("/sbin/route", "192.0.2.7"),
            "/sbin/route del -host 192.0.2.7\n");
}

}  // namespace
}  // namespace vel
