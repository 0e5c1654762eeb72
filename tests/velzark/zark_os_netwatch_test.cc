/*
 * Tests of reading rtnetlink notifications: route changes and the uplink's
 * address changes are seen, the tunnel's own address changes and other
 * families are not, and malformed datagrams are read no further.
 */
#include "zark_os_netwatch.h"

#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <string.h>
#include <sys/socket.h>

#include <vector>

namespace vel {
namespace {

constexpr int k_tun_index = 7;

// One message of type with a body of body_len zero bytes; for address
// messages the body is an ifaddrmsg of family and index.
void add_message(std::vector<uint8_t> *buf, uint16_t type, int family = AF_INET, int index = 2,
                 uint32_t claimed_len = 0) {
  const size_t body =
      type == RTM_NEWADDR || type == RTM_DELADDR ? sizeof(struct ifaddrmsg) : sizeof(struct rtmsg);
  struct nlmsghdr h;
  memset(&h, 0, sizeof h);
  h.nlmsg_len = claimed_len != 0 ? claimed_len : uint32_t(NLMSG_LENGTH(body));
  h.nlmsg_type = type;
  const size_t at = buf->size();
  buf->resize(at + NLMSG_SPACE(body), 0);
  memcpy(buf->data() + at, &h, sizeof h);
  if (body == sizeof(struct ifaddrmsg)) {
    struct ifaddrmsg ifa;
    memset(&ifa, 0, sizeof ifa);
    ifa.ifa_family = uint8_t(family);
    ifa.ifa_index = uint32_t(index);
    memcpy(buf->data() + at + NLMSG_HDRLEN, &ifa, sizeof ifa);
  }
}

TEST(ZarkNetlinkEvents, table) {
  struct event_case {
    const char *name;
    std::vector<uint8_t> datagram;
    bool route, uplink;
  };
  std::vector<event_case> cases(7);
  cases[0] = {"a new route", {}, true, false};
  add_message(&cases[0].datagram, RTM_NEWROUTE);
  cases[1] = {"the uplink lost its address", {}, false, true};
  add_message(&cases[1].datagram, RTM_DELADDR);
  cases[2] = {"the tunnel got its address", {}, false, false};
  add_message(&cases[2].datagram, RTM_NEWADDR, AF_INET, k_tun_index);
  cases[3] = {"an IPv6 address", {}, false, false};
  add_message(&cases[3].datagram, RTM_NEWADDR, AF_INET6);
  cases[4] = {"several in one datagram", {}, true, true};
  add_message(&cases[4].datagram, RTM_NEWADDR, AF_INET, k_tun_index);
  add_message(&cases[4].datagram, RTM_DELROUTE);
  add_message(&cases[4].datagram, RTM_NEWADDR);
  cases[5] = {"a length past the datagram ends the reading", {}, false, false};
  add_message(&cases[5].datagram, RTM_NEWROUTE, AF_INET, 2, 4096);
  cases[6] = {"a cut datagram", {}, false, false};
  add_message(&cases[6].datagram, RTM_NEWADDR);
  cases[6].datagram.resize(NLMSG_HDRLEN + 2);
  for (const event_case &c : cases) {
    SCOPED_TRACE(c.name);
    zark_netlink_events ev;
    zark_netlink_read_events(
        c.datagram.data(), c.datagram.size(), [](int index) { return index == k_tun_index; }, &ev);
    EXPECT_EQ(ev.route_changed, c.route);
    EXPECT_EQ(ev.uplink_address_changed, c.uplink);
  }
}

}  // namespace
}  // namespace vel
