/*
 * Tests of the rule text of client mode's firewall table: what each plan
 * lets through, the whole text of a connected client, and the text that
 * nothing unchecked can reach.
 * Threads: the test thread only.
 */
#include "zark_os_firewall.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vel {
namespace {

// Uses EXPECT because gtest's ASSERT macros work only in functions returning void. A bad address
// is reported with its text, and the test goes on.
uint32_t ip(const char *text) {
  uint32_t a = 0;
  EXPECT_TRUE(zark_firewall_parse_ipv4(text, &a)) << text;
  return a;
}

// The base the other plans are cut down from. Each server has its own address and port, so a rule
// that pairs the wrong ones shows in the text. 8443 differs from the 443 a plan has when no signal
// port is set.
zark_firewall_plan connected_plan() {
  zark_firewall_plan p;
  p.tun_name = "tun0";
  p.tun_local = ip("10.155.7.9");
  p.signal_addresses = {ip("203.0.113.10"), ip("203.0.113.11")};
  p.signal_port = 8443;
  p.stun_addresses = {ip("203.0.113.20")};
  p.stun_port = 3478;
  p.turn_addresses = {ip("203.0.113.21")};
  p.turn_port = 3479;
  p.exit_nodes = {ip("192.0.2.10"), ip("198.51.100.4")};
  return p;
}

TEST(zark_firewall, connected_client_text) {
  std::string why;
  // The table is declared, deleted and declared again, so loading the text replaces an older table
  // and also works when there was none. Rules are tried in order: the output chain's policy is
  // accept, and it is the closing drop that stops whatever no earlier line let out. TURN gets a
  // UDP and a TCP rule, STUN only UDP.
  EXPECT_EQ(zark_firewall_ruleset(connected_plan(), &why),
            "table inet velzark\n"
            "delete table inet velzark\n"
            "table inet velzark {\n"
            "  set exit_nodes {\n"
            "    type ipv4_addr\n"
            "    elements = { 192.0.2.10, 198.51.100.4 }\n"
            "  }\n"
            "  chain input {\n"
            "    type filter hook input priority 0; policy accept;\n"
            "    iifname \"tun0\" ip daddr 10.155.7.9 ct state established,related accept\n"
            "    iifname \"tun0\" drop\n"
            "  }\n"
            "  chain forward {\n"
            "    type filter hook forward priority 0; policy accept;\n"
            "    iifname \"tun0\" drop\n"
            "  }\n"
            "  chain output {\n"
            "    type filter hook output priority 0; policy accept;\n"
            "    oifname \"lo\" accept\n"
            "    meta nfproto ipv6 reject with icmpx type no-route\n"
            "    oifname \"tun0\" accept\n"
            "    ip daddr { 203.0.113.10, 203.0.113.11 } tcp dport 8443 accept\n"
            "    ip daddr { 203.0.113.20 } udp dport 3478 accept\n"
            "    ip daddr { 203.0.113.21 } udp dport 3479 accept\n"
            "    ip daddr { 203.0.113.21 } tcp dport 3479 accept\n"
            "    ip daddr @exit_nodes meta l4proto udp accept\n"
            "    udp sport 68 udp dport 67 accept\n"
            "    meta skuid 0 udp dport 53 accept\n"
            "    meta skuid 0 tcp dport 53 accept\n"
            "    drop\n"
            "  }\n"
            "}\n");
  EXPECT_TRUE(why.empty());
}

// Each plan as the daemon meets it on its way: the lines that must be there
// and those that must not.
TEST(zark_firewall, plans_along_the_way) {
  struct row {
    const char *name;
    zark_firewall_plan plan;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  zark_firewall_plan start;  // client_start, or a resumed daemon: no device, no servers yet
  start.signal_addresses = {ip("203.0.113.10")};
  zark_firewall_plan no_turn = connected_plan();
  no_turn.turn_addresses.clear();
  // A server rule needs both an address and a port. TURN loses its rules here through the empty
  // address list although its port is still 3479; STUN loses its rule through port 0 although its
  // address is still there.
  no_turn.stun_port = 0;  // no port known: no rule
  zark_firewall_plan no_exit = connected_plan();
  // The set is still declared, only without an elements line, because the output chain refers to
  // @exit_nodes in any case.
  no_exit.exit_nodes.clear();
  zark_firewall_plan no_local = connected_plan();
  // Zero means that no address is known. The accept rule for established traffic cannot be written
  // without it, while the drop for the device stays.
  no_local.tun_local = 0;
  zark_firewall_plan empty;
  const row rows[] = {
      {"before the device",
       start,
       {"ip daddr { 203.0.113.10 } tcp dport 443 accept\n", "    drop\n  }\n}\n",
        "meta nfproto ipv6 reject with icmpx type no-route\n",
        "ip daddr @exit_nodes meta l4proto udp accept\n"},
       {"iifname", "oifname \"tun", "elements", "udp dport 3478"}},
      {"no TURN, no STUN port",
       no_turn,
       {"oifname \"tun0\" accept\n"},
       {"203.0.113.21", "203.0.113.20"}},
      {"exit node not named yet",
       no_exit,
       {"  set exit_nodes {\n    type ipv4_addr\n  }\n"},
       {"elements"}},
      // Without its address nothing from the device is let in.
      {"device without address", no_local, {"iifname \"tun0\" drop\n"}, {"ct state"}},
      {"nothing known", empty, {"oifname \"lo\" accept\n", "    drop\n"}, {"ip daddr {"}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    std::string why;
    std::string text = zark_firewall_ruleset(r.plan, &why);
    // A refused plan gives an empty text, in which every absent string would count as rightly
    // missing, so the row stops here.
    ASSERT_FALSE(text.empty()) << why;
    for (const std::string &s : r.present) EXPECT_NE(text.find(s), std::string::npos) << s << text;
    for (const std::string &s : r.absent) EXPECT_EQ(text.find(s), std::string::npos) << s << text;
    // loopback first, IPv6 dropped before anything else is let out
    EXPECT_LT(text.find("oifname \"lo\" accept"),
              text.find("meta nfproto ipv6 reject with icmpx type no-route"));
    EXPECT_LT(text.find("meta nfproto ipv6 reject with icmpx type no-route"),
              text.find("ip daddr @exit_nodes"));
  }
}

TEST(zark_firewall, device_names_that_cannot_be_spliced) {
  struct row {
    const char *name;
    bool ok;
  };
  // The kernel's limit of 16 bytes includes the terminating zero, so 15 characters pass and 16 do
  // not. Names are written between double quotes in the rules: a quote would end the string early,
  // and a newline would start another rule line.
  const row rows[] = {
      {"tun0", true},
      {"tun15", true},
      {"a.b-c_d", true},
      {"abcdefghijklmno", true},
      {"", false},
      {"abcdefghijklmnop", false},  // 16: longer than the kernel allows
      {"tun0\" accept", false},
      {"tun0\ndrop", false},
      {"tun0;", false},
      {"tun*", false},
      {"t{u}n", false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(zark_firewall_name_ok(r.name), r.ok);
    zark_firewall_plan p = connected_plan();
    p.tun_name = r.name;
    std::string why;
    std::string text = zark_firewall_ruleset(p, &why);
    if (r.ok) {
      // The empty name is left out of the refusals below: the name check rejects it, but in a plan
      // it stands for no device yet, and such a plan still gives a text.
      EXPECT_NE(text.find(std::string("oifname \"") + r.name + "\" accept"), std::string::npos);
    } else if (*r.name != '\0') {
      EXPECT_TRUE(text.empty()) << text;
      EXPECT_EQ(why, "bad device name");
    }
  }
}

TEST(zark_firewall, addresses_and_removal) {
  const char *good[] = {"192.0.2.1", "0.0.0.0", "255.255.255.255"};
  // The whole text must be one dotted IPv4 address of four parts, so even a single trailing space
  // is refused.
  const char *bad[] = {"",         "192.0.2",     "192.0.2.256", "example.com", "2001:db8::1",
                       "1.2.3.4 ", "1.2.3.4;drop"};
  uint32_t a;
  for (const char *t : good) EXPECT_TRUE(zark_firewall_parse_ipv4(t, &a)) << t;
  for (const char *t : bad) EXPECT_FALSE(zark_firewall_parse_ipv4(t, &a)) << t;
  // Made first, so that removing a table that is not there succeeds too.
  EXPECT_EQ(zark_firewall_remove_script(), "table inet velzark\ndelete table inet velzark\n");
}

}  // namespace
}  // namespace vel
