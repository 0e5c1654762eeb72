/*
 * Tests of the pure parts of the gateway and route code: the route command
 * lines, the rtnetlink dump request, the reading of dump datagrams (one
 * captured from a test namespace, others built here for the edge cases) and
 * which IPv6 addresses count for the IPv6 availability test.
 * Threads: the test thread only.
 */
#include "zark_os_route.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <string.h>

#include <string>
#include <vector>

#include "zark_os.h"

namespace vel {
namespace {

using step = zark_route_dump_step;

// A single host is written as a network with the full mask 255.255.255.255. The program path is
// used as given, and each line ends with a newline.
TEST(zark_route_commands, host_net_lines) {
  EXPECT_EQ(zark_route_host_net_command("/sbin/route", "add", "203.0.113.10", "192.0.2.1"),
            "/sbin/route add -net 203.0.113.10 netmask 255.255.255.255 gw 192.0.2.1\n");
  EXPECT_EQ(zark_route_host_net_command("/usr/sbin/route", "del", "198.51.100.7", "192.0.2.1"),
            "/usr/sbin/route del -net 198.51.100.7 netmask 255.255.255.255 gw 192.0.2.1\n");
  // No gateway found: the line still goes out, and the route program says no.
  EXPECT_EQ(zark_route_host_net_command("/sbin/route", "add", "203.0.113.10", ""),
            "/sbin/route add -net 203.0.113.10 netmask 255.255.255.255 gw \n");
}

TEST(zark_route_commands, half_default_routes_through_the_tunnel_peer) {
  const std::vector<std::string> want = {
      "/sbin/route add -net 0.0.0.0 netmask 128.0.0.0 gw 10.155.0.1\n",
      "/sbin/route add -net 128.0.0.0 netmask 128.0.0.0 gw 10.155.0.1\n"};
  EXPECT_EQ(zark_route_add_default_commands("/sbin/route"), want);
}

// The 28 bytes are a 16 byte nlmsghdr and a 12 byte rtmsg. Netlink numbers are in host order, and
// the bytes here are those of a little-endian machine: port 12345 is 0x3039 and so appears as
// 0x39, 0x30.
TEST(zark_route_dump, request_is_the_28_byte_dump_of_any_family) {
  const std::vector<uint8_t> want = {28,   0,    0, 0,  // length
                                     26,   0,           // RTM_GETROUTE
                                     0x01, 0x03,        // NLM_F_REQUEST | NLM_F_DUMP (0x301)
                                     1,    0,    0, 0,  // sequence number
                                     0x39, 0x30, 0, 0,  // port 12345
                                     0,    0,    0, 0, 0, 0,
                                     0,    0,    0, 0, 0, 0};  // rtmsg: any family, all zero
  EXPECT_EQ(zark_route_dump_request(1, 12345), want);
}

// Takes two digits per byte and stops at the end of the text; a single digit left over is ignored.
std::vector<uint8_t> from_hex(const char *hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2)
    out.push_back((uint8_t)std::stoul(std::string(hex + i, 2), nullptr, 16));
  return out;
}

// The first datagram of the dump in a namespace with these routes, read with
// sequence number 1 from port 19007 (0x4a3f):
//   default via 192.0.2.1 dev eth0
//   192.0.2.0/24 dev eth0 proto kernel scope link src 192.0.2.10
//   203.0.113.0/24 via 192.0.2.254 dev eth0
// plus the local table's IPv4 routes and ::1.
constexpr const char *k_captured_dump =
    "3400000018000200010000003f4a000002000000fe0300010000000008000f00fe00000008000500c00002010800"
    "0400030000003c00000018000200010000003f4a000002180000fe02fd010000000008000f00fe00000008000100"
    "c000020008000700c000020a08000400030000003c00000018000200010000003f4a000002180000fe0300010000"
    "000008000f00fe00000008000100cb00710008000500c00002fe08000400030000003c0000001800020001000000"
    "3f4a000002080000ff02fe020000000008000f00ff000000080001007f000000080007007f000001080004000100"
    "00003c00000018000200010000003f4a000002200000ff02fe020000000008000f00ff000000080001007f000001"
    "080007007f00000108000400010000003c00000018000200010000003f4a000002200000ff02fd03000000000800"
    "0f00ff000000080001007fffffff080007007f00000108000400010000003c00000018000200010000003f4a0000"
    "02200000ff02fe020000000008000f00ff00000008000100c000020a08000700c000020a08000400030000003c00"
    "000018000200010000003f4a000002200000ff02fd030000000008000f00ff00000008000100c00002ff08000700"
    "c000020a08000400030000007400000018000200010000003f4a00000a800000ff0200020000000008000f00ff00"
    "000014000100000000000000000000000000000000010800060000000000080004000100000024000c0000000000"
    "000000000000000000000000000000000000000000000000000000000500140000000000";
// The second datagram: NLMSG_DONE.
constexpr const char *k_captured_done = "1400000003000200010000003f4a000000000000";
constexpr uint32_t k_captured_port = 0x4a3f;

TEST(zark_route_dump, captured_dump_gives_the_default_gateway) {
  std::vector<uint8_t> d = from_hex(k_captured_dump);
  ASSERT_EQ(d.size(), 588u);
  zark_gateway_scan scan;
  EXPECT_EQ(zark_gateway_scan_datagram(d.data(), d.size(), 1, k_captured_port, &scan), step::more);
  EXPECT_EQ(scan.gateway, "192.0.2.1");
  EXPECT_EQ(scan.gatewayless_defaults, 0);

  std::vector<uint8_t> done = from_hex(k_captured_done);
  // The same scan goes through both datagrams, as in a real dump: the end message adds nothing and
  // must not clear the gateway already found.
  EXPECT_EQ(zark_gateway_scan_datagram(done.data(), done.size(), 1, k_captured_port, &scan),
            step::done);
  EXPECT_EQ(scan.gateway, "192.0.2.1");
}

TEST(zark_route_dump, captured_dump_of_another_request_is_foreign) {
  std::vector<uint8_t> d = from_hex(k_captured_dump);
  zark_gateway_scan scan;
  // The datagram carries sequence number 1, so 2 does not match. A wrong sequence number or a
  // wrong port is enough on its own, and a foreign datagram leaves the scan untouched.
  EXPECT_EQ(zark_gateway_scan_datagram(d.data(), d.size(), 2, k_captured_port, &scan),
            step::foreign);
  EXPECT_EQ(zark_gateway_scan_datagram(d.data(), d.size(), 1, k_captured_port + 1, &scan),
            step::foreign);
  EXPECT_EQ(scan.gateway, "");
}

// The first message is 52 bytes long. 0, 3 and 15 are too short for a header, 16 to 51 cut the
// first message, 53 leaves one stray byte after it, and 300 and 587 cut later messages. 52 is not
// in the list: a datagram that ends exactly with a message is well formed.
TEST(zark_route_dump, captured_dump_cut_anywhere_is_an_error_or_reads_no_further) {
  std::vector<uint8_t> d = from_hex(k_captured_dump);
  // A message that runs past the end of the datagram is never read.
  for (size_t len : {0u, 3u, 15u, 16u, 40u, 51u, 53u, 300u, 587u}) {
    SCOPED_TRACE(len);
    zark_gateway_scan scan;
    EXPECT_EQ(zark_gateway_scan_datagram(d.data(), len, 1, k_captured_port, &scan), step::error);
  }
}

// Builds datagrams of route messages for the cases the capture lacks.
class dump_builder {
 public:
  // The defaults equal those of scan_of, so a datagram built without arguments is taken as the
  // answer to our own request.
  explicit dump_builder(uint32_t seq = 7, uint32_t port = 4242) : m_seq(seq), m_port(port) {}

  struct route {
    uint8_t family = AF_INET;
    uint8_t table = RT_TABLE_MAIN;
    uint8_t dst_len = 0;
    const char *dst = nullptr;
    const char *gateway = nullptr;
    int rta_table = -1;  // an RTA_TABLE attribute when >= 0
  };

  // The attributes follow the route header in a fixed order: destination, gateway, table. Without
  // a destination the gateway comes first, which the malformed attribute test relies on to find
  // its bytes.
  dump_builder &add(const route &r) {
    std::vector<uint8_t> body(sizeof(struct rtmsg), 0);
    struct rtmsg rt = {};
    rt.rtm_family = r.family;
    rt.rtm_table = r.table;
    rt.rtm_dst_len = r.dst_len;
    rt.rtm_type = RTN_UNICAST;
    memcpy(body.data(), &rt, sizeof rt);
    if (r.dst != nullptr) attr(body, RTA_DST, addr(r.dst));
    if (r.gateway != nullptr) attr(body, RTA_GATEWAY, addr(r.gateway));
    if (r.rta_table >= 0) attr(body, RTA_TABLE, (uint32_t)r.rta_table);
    message(RTM_NEWROUTE, body);
    return *this;
  }
  dump_builder &done() {
    message(NLMSG_DONE, std::vector<uint8_t>(4, 0));
    return *this;
  }
  // The body is all zero, so even an error message with error code 0 has to fail the dump.
  dump_builder &error() {
    message(NLMSG_ERROR, std::vector<uint8_t>(sizeof(struct nlmsgerr), 0));
    return *this;
  }
  std::vector<uint8_t> bytes;

 private:
  // The result is in network byte order, the form in which address attributes carry it, so attr
  // can copy it as it is.
  static uint32_t addr(const char *text) {
    struct in_addr a;
    EXPECT_EQ(inet_pton(AF_INET, text, &a), 1);
    return a.s_addr;
  }
  // Every attribute here is 8 bytes: a 4 byte header, which RTA_LENGTH(0) skips, and a 4 byte
  // value. The value is copied unchanged, so addresses arrive in network order and table numbers
  // in host order.
  static void attr(std::vector<uint8_t> &body, uint16_t type, uint32_t value) {
    struct rtattr rta = {};
    rta.rta_len = RTA_LENGTH(4);
    rta.rta_type = type;
    size_t at = body.size();
    body.resize(at + RTA_SPACE(4));
    memcpy(body.data() + at, &rta, sizeof rta);
    memcpy(body.data() + at + RTA_LENGTH(0), &value, 4);
  }
  // The header states the length without padding, while the buffer grows by the padded size, so
  // that the next message starts on a 4 byte boundary. A default route with only a gateway is 16 +
  // 12 + 8 = 36 bytes.
  void message(uint16_t type, const std::vector<uint8_t> &body) {
    struct nlmsghdr nh = {};
    nh.nlmsg_len = NLMSG_LENGTH(body.size());
    nh.nlmsg_type = type;
    nh.nlmsg_flags = NLM_F_MULTI;
    nh.nlmsg_seq = m_seq;
    nh.nlmsg_pid = m_port;
    size_t at = bytes.size();
    // The old size is taken before growing and data() after it, because resize may move the
    // buffer.
    bytes.resize(at + NLMSG_SPACE(body.size()));
    memcpy(bytes.data() + at, &nh, sizeof nh);
    memcpy(bytes.data() + at + NLMSG_LENGTH(0), body.data(), body.size());
  }
  uint32_t m_seq;
  uint32_t m_port;
};

struct scan_result {
  step result;
  std::string gateway;
  int gatewayless;
};

// Each call starts with a fresh scan, so a result depends on this one datagram alone.
scan_result scan_of(const dump_builder &b, uint32_t seq = 7, uint32_t port = 4242) {
  zark_gateway_scan scan;
  step s = zark_gateway_scan_datagram(b.bytes.data(), b.bytes.size(), seq, port, &scan);
  return {s, scan.gateway, scan.gatewayless_defaults};
}

TEST(zark_route_dump, which_routes_count_as_default) {
  using route = dump_builder::route;
  struct dump_case {
    const char *name;
    std::vector<route> routes;
    std::string gateway;
    int gatewayless;
  };
  const dump_case cases[] = {
      {"no destination", {{AF_INET, RT_TABLE_MAIN, 0, nullptr, "192.0.2.1"}}, "192.0.2.1", 0},
      {"destination 0.0.0.0/0",
       {{AF_INET, RT_TABLE_MAIN, 0, "0.0.0.0", "192.0.2.1"}},
       "192.0.2.1",
       0},
      {"the last default wins",
       {{AF_INET, RT_TABLE_MAIN, 0, nullptr, "192.0.2.1"},
        {AF_INET, RT_TABLE_MAIN, 0, nullptr, "192.0.2.2"}},
       "192.0.2.2",
       0},
      {"a half-default route is none",
       {{AF_INET, RT_TABLE_MAIN, 1, "0.0.0.0", "10.155.0.1"}},
       "",
       0},
      {"a network route is none",
       {{AF_INET, RT_TABLE_MAIN, 24, "203.0.113.0", "192.0.2.1"}},
       "",
       0},
      {"another table is ignored", {{AF_INET, RT_TABLE_LOCAL, 0, nullptr, "192.0.2.1"}}, "", 0},
      {"a table given by attribute counts",
       {{AF_INET, RT_TABLE_UNSPEC, 0, nullptr, "192.0.2.1", RT_TABLE_MAIN}},
       "192.0.2.1",
       0},
      {"a high table given by attribute is ignored",
       {{AF_INET, RT_TABLE_COMPAT, 0, nullptr, "192.0.2.1", 1000}},
       "",
       0},
      {"IPv6 routes are ignored", {{AF_INET6, RT_TABLE_MAIN, 0, nullptr, nullptr}}, "", 0},
      {"a default without a gateway is counted, not taken",
       {{AF_INET, RT_TABLE_MAIN, 0, nullptr, "192.0.2.1"},
        {AF_INET, RT_TABLE_MAIN, 0, nullptr, nullptr}},
       "192.0.2.1",
       1},
  };
  for (const dump_case &c : cases) {
    SCOPED_TRACE(c.name);
    dump_builder b;
    for (const route &r : c.routes) b.add(r);
    scan_result s = scan_of(b);
    // No case adds an end message, so the reading asks for more even when nothing in the datagram
    // counted.
    EXPECT_EQ(s.result, step::more);
    EXPECT_EQ(s.gateway, c.gateway);
    EXPECT_EQ(s.gatewayless, c.gatewayless);
  }
}

TEST(zark_route_dump, done_inside_a_datagram_ends_the_reading) {
  dump_builder b;
  b.add({AF_INET, RT_TABLE_MAIN, 0, nullptr, "192.0.2.1"}).done();
  b.add({AF_INET, RT_TABLE_MAIN, 0, nullptr, "192.0.2.9"});  // after the end: not read
  scan_result s = scan_of(b);
  EXPECT_EQ(s.result, step::done);
  EXPECT_EQ(s.gateway, "192.0.2.1");
}

TEST(zark_route_dump, error_messages_fail_the_dump) {
  dump_builder first;
  first.error();
  EXPECT_EQ(scan_of(first).result, step::error);
  dump_builder later;
  // A gateway read before the error does not save the dump.
  later.add({AF_INET, RT_TABLE_MAIN, 0, nullptr, "192.0.2.1"}).error();
  EXPECT_EQ(scan_of(later).result, step::error);
}

TEST(zark_route_dump, malformed_attributes_are_not_read_past_their_message) {
  dump_builder b;
  b.add({AF_INET, RT_TABLE_MAIN, 0, nullptr, "192.0.2.1"});
  // The gateway attribute claims more bytes than its message holds.
  size_t gw_attr = NLMSG_LENGTH(0) + NLMSG_ALIGN(sizeof(struct rtmsg));
  // This is the low byte of the attribute's length on a little-endian machine. The offset is 16 +
  // 12 = 28, the first attribute, since the route has no destination. The length goes from 8 to
  // 255 while only 8 bytes of the message are left.
  b.bytes[gw_attr] = 0xff;
  scan_result s = scan_of(b);
  EXPECT_EQ(s.result, step::more);
  EXPECT_EQ(s.gateway, "");
  EXPECT_EQ(s.gatewayless, 1);  // a default route whose gateway could not be read
  // A message too short for its route header is skipped.
  dump_builder shorty;
  shorty.add({AF_INET, RT_TABLE_MAIN, 0, nullptr, "192.0.2.1"});
  // The length is the first field of the header, so these 4 bytes replace it: 20 in all, leaving 4
  // bytes of body where the route header needs 12.
  uint32_t len = NLMSG_LENGTH(4);
  memcpy(shorty.bytes.data(), &len, 4);
  // The datagram is cut to the same 20 bytes, so the message is whole by its own length and is
  // skipped rather than reported as an error.
  shorty.bytes.resize(NLMSG_SPACE(4));
  EXPECT_EQ(scan_of(shorty).result, step::more);
  EXPECT_EQ(scan_of(shorty).gateway, "");
}

TEST(zark_ipv6_counts_as_global, table) {
  struct v6_case {
    const char *addr;
    bool global;
  };
  // What does not count runs from fe80 to feff: link-local up to febf, then the old site-local
  // range from fec0. fe7f and ff02 lie just outside on either side and count, as does the private
  // fd00::5.
  const v6_case cases[] = {
      {"2001:db8::1", true}, {"::1", true},  // the loopback address counts
      {"fd00::5", true},     {"fe80::1", false}, {"febf:ffff::1", false}, {"fec0::1", false},
      {"feff::1", false},    {"fe7f::1", true},  {"ff02::1", true},
  };
  for (const v6_case &c : cases) {
    SCOPED_TRACE(c.addr);
    struct in6_addr a;
    ASSERT_EQ(inet_pton(AF_INET6, c.addr, &a), 1);
    EXPECT_EQ(zark_ipv6_counts_as_global(a.s6_addr), c.global);
  }
}

}  // namespace
}  // namespace vel
