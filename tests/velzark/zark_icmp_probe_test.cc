/*
 * Tests of the echo probe: the request is a valid IPv4 ICMP echo (both
 * checksums verify), and only replies to our probes from the exit node are
 * taken for them.
 */
#include "zark_icmp_probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace vel {
namespace {

uint32_t addr(const char *dotted) {
  struct in_addr a;
  EXPECT_EQ(inet_pton(AF_INET, dotted, &a), 1);
  return a.s_addr;
}

// The reply an exit node's stack makes: addresses swapped, type 0, ICMP
// checksum fixed.
std::vector<uint8_t> reply_to(std::vector<uint8_t> pkt) {
  for (int i = 0; i < 4; i++) std::swap(pkt[12 + i], pkt[16 + i]);
  pkt[20] = 0;
  pkt[22] = pkt[23] = 0;
  uint16_t sum = zark_inet_checksum(pkt.data() + 20, pkt.size() - 20);
  pkt[22] = uint8_t(sum >> 8);
  pkt[23] = uint8_t(sum);
  return pkt;
}

TEST(ZarkIcmpProbe, request_is_a_valid_echo) {
  std::vector<uint8_t> pkt = zark_icmp_probe_request("10.155.7.9", "10.155.0.1", 3);
  ASSERT_GE(pkt.size(), 28u);
  EXPECT_EQ(pkt[0], 0x45);
  EXPECT_EQ(size_t(pkt[2] << 8 | pkt[3]), pkt.size());
  EXPECT_EQ(pkt[9], 1);
  EXPECT_EQ(zark_inet_checksum(pkt.data(), 20), 0);  // a valid header sums to zero
  EXPECT_EQ(zark_inet_checksum(pkt.data() + 20, pkt.size() - 20), 0);
  EXPECT_EQ(pkt[20], 8);
  EXPECT_EQ(pkt[26] << 8 | pkt[27], 3);
  EXPECT_TRUE(zark_icmp_probe_request("10.155.7.9", "not an address", 1).empty());
}

TEST(ZarkIcmpProbe, only_our_replies_from_the_exit_node_count) {
  const uint32_t peer = addr("10.155.0.1");
  const std::vector<uint8_t> request = zark_icmp_probe_request("10.155.7.9", "10.155.0.1", 1);
  const std::vector<uint8_t> reply = reply_to(request);
  struct reply_case {
    const char *name;
    std::vector<uint8_t> pkt;
    bool ours;
  };
  std::vector<reply_case> cases = {
      {"our reply", reply, true},
      {"the request itself", request, false},
      {"from another address", reply, false},
      {"another identifier", reply, false},
      {"a TCP packet", reply, false},
      {"cut short", std::vector<uint8_t>(reply.begin(), reply.begin() + 25), false},
      {"IPv6", reply, false},
  };
  cases[2].pkt[15] = 2;  // source 10.155.0.2
  cases[3].pkt[24] ^= 1;
  cases[4].pkt[9] = 6;
  cases[6].pkt[0] = 0x60;
  for (const reply_case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(zark_icmp_probe_is_reply(c.pkt.data(), c.pkt.size(), peer), c.ours);
  }
}

}  // namespace
}  // namespace vel
