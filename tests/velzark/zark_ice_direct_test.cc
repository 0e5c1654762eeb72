/*
 * Tests of the direct send of a plain UDP pair: a batch across several
 * slices arrives as its own datagrams, whole and in order, over IPv4 and
 * IPv6 loopback, also where runs of equal datagrams go as one message; the
 * route keeps its own socket when the original closes; which datagrams make
 * a run; a socket that refuses runs still gets every datagram; what it
 * refuses to open and what the system refuses to send.
 * Threads: the test thread alone; every receive waits a bounded time.
 */
#include "zark_ice_direct.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "odr_fd.h"

namespace vel {
namespace {

// A bound UDP socket on the loopback address of family, and its address.
struct udp_end {
  odr_fd fd;
  struct sockaddr_storage addr {};
};

bool bind_loopback(int family, udp_end *end) {
  end->fd.reset(socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!end->fd.valid()) return false;
  socklen_t len;
  if (family == AF_INET) {
    auto *sin = reinterpret_cast<struct sockaddr_in *>(&end->addr);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *sin;
  } else {
    auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(&end->addr);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_addr = in6addr_loopback;
    len = sizeof *sin6;
  }
  if (bind(end->fd.get(), reinterpret_cast<struct sockaddr *>(&end->addr), len) != 0) return false;
  return getsockname(end->fd.get(), reinterpret_cast<struct sockaddr *>(&end->addr), &len) == 0;
}

const struct sockaddr *as_sockaddr(const struct sockaddr_storage &ss) {
  return reinterpret_cast<const struct sockaddr *>(&ss);
}

// Up to want datagrams, each waited for at most a second.
std::vector<std::string> receive(int fd, size_t want) {
  std::vector<std::string> got;
  char buf[2048];
  while (got.size() < want) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) break;
    got.emplace_back(buf, size_t(n));
  }
  return got;
}

std::string pattern(size_t size, int seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; i++) s[i] = char((seed * 31 + int(i)) & 0xff);
  return s;
}

// Runs test with two sockets bound to loopback, once over IPv4 and once
// over IPv6 (skipped on a machine without IPv6 loopback).
void on_each_loopback(const std::function<void(udp_end &from, udp_end &to)> &test) {
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    udp_end from, to;
    if (!bind_loopback(family, &from) || !bind_loopback(family, &to)) {
      ASSERT_EQ(family, AF_INET6) << "no IPv4 loopback";
      continue;  // no IPv6 loopback on this machine
    }
    test(from, to);
  }
}

TEST(ZarkIceDirect, BatchArrivesInOrderAsOwnDatagramsAcrossSlices) {
  on_each_loopback([](udp_end &from, udp_end &to) {
    auto route = zark_ice_direct_route::open(from.fd.get(), as_sockaddr(to.addr));
    ASSERT_NE(route, nullptr);
    // The route sends on its own duplicate: closing the original (as libnice
    // may) leaves it working, from the same address.
    from.fd.reset();

    const size_t count = 2 * k_zark_ice_send_batch_max + 6;  // three slices
    std::vector<std::string> packets;
    std::vector<zark_packet> batch;
    for (size_t i = 0; i < count; i++) packets.push_back(pattern(1 + (i * 37) % 97, int(i)));
    packets[5].clear();  // an empty datagram is a datagram too
    for (const std::string &p : packets) batch.push_back({p.data(), p.size()});
    EXPECT_EQ(route->send(batch.data(), 0), 0);
    ASSERT_EQ(route->send(batch.data(), batch.size()), int(count));

    std::vector<std::string> got = receive(to.fd.get(), count);
    ASSERT_EQ(got.size(), count);
    for (size_t i = 0; i < count; i++) EXPECT_EQ(got[i], packets[i]) << "datagram " << i;
  });
}

// A batch as a bulk transfer sends it: runs of full datagrams, each ended
// by a shorter one or by a lone small one, longer than the kernel's limits.
std::vector<std::string> bulk_batch() {
  std::vector<std::string> packets;
  int seed = 0;
  auto add = [&](size_t size, size_t n) {
    for (size_t i = 0; i < n; i++) packets.push_back(pattern(size, seed++));
  };
  add(1024, 70);  // more than one message holds
  add(300, 1);    // the run's shorter last one
  add(40, 1);     // alone: an acknowledgement
  add(1024, 5);
  add(1024, 1);
  add(1200, 60);  // more bytes than one message holds
  add(2000, 3);   // too large for a run
  add(1024, 2);
  return packets;
}

// Sends bulk_batch() on route to the socket of to, which must get every
// datagram as its own, whole and in order.
void send_bulk_and_receive_all(const zark_ice_direct_route &route, const udp_end &to) {
  // Room for the whole batch: nothing may be lost on the receiving side.
  int buf = 4 << 20;
  ASSERT_EQ(setsockopt(to.fd.get(), SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf), 0);
  std::vector<std::string> packets = bulk_batch();
  std::vector<zark_packet> batch;
  for (const std::string &p : packets) batch.push_back({p.data(), p.size()});
  ASSERT_EQ(route.send(batch.data(), batch.size()), int(batch.size()));
  std::vector<std::string> got = receive(to.fd.get(), packets.size());
  ASSERT_EQ(got.size(), packets.size());
  for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i], packets[i]) << "datagram " << i;
}

TEST(ZarkIceDirect, RunsOfEqualDatagramsArriveAsTheirOwnDatagrams) {
  on_each_loopback([](udp_end &from, udp_end &to) {
    auto route = zark_ice_direct_route::open(from.fd.get(), as_sockaddr(to.addr));
    ASSERT_NE(route, nullptr);
    send_bulk_and_receive_all(*route, to);
    EXPECT_TRUE(route->segments());
  });
}

TEST(ZarkIceDirect, ASocketThatRefusesRunsGetsEveryDatagramOneByOne) {
  udp_end from, to;
  ASSERT_TRUE(bind_loopback(AF_INET, &from));
  ASSERT_TRUE(bind_loopback(AF_INET, &to));
  // Without UDP checksums the kernel cuts no message into datagrams.
  int on = 1;
  ASSERT_EQ(setsockopt(from.fd.get(), SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
  auto route = zark_ice_direct_route::open(from.fd.get(), as_sockaddr(to.addr));
  ASSERT_NE(route, nullptr);
  send_bulk_and_receive_all(*route, to);
  EXPECT_FALSE(route->segments());
}

TEST(ZarkIceDirect, WhichDatagramsMakeARun) {
  struct {
    const char *name;
    std::vector<size_t> sizes;
    size_t run;
  } cases[] = {
      {"nothing", {}, 0},
      {"one", {1024}, 1},
      {"equal ones", {1024, 1024, 1024}, 3},
      {"a shorter last one", {1024, 1024, 500, 1024}, 3},
      {"a longer one ends it before", {1024, 1024, 1025}, 2},
      {"an empty first one goes alone", {0, 0}, 1},
      {"an empty one ends it", {1024, 0}, 1},
      {"too large for a run", {1300, 1300}, 1},
      {"the largest that runs", {1232, 1232}, 2},
      {"at most 64", std::vector<size_t>(80, 100), 64},
      {"at most one IP packet", std::vector<size_t>(60, 1200), 54},
  };
  for (const auto &c : cases) {
    std::vector<zark_packet> d;
    for (size_t size : c.sizes) d.push_back({nullptr, size});
    EXPECT_EQ(zark_ice_direct_run(d.data(), d.size()), c.run) << c.name;
  }
}

TEST(ZarkIceDirect, OpenRefusesWhatCannotCarryAndSendReportsARefusal) {
  udp_end from, to;
  ASSERT_TRUE(bind_loopback(AF_INET, &from));
  ASSERT_TRUE(bind_loopback(AF_INET, &to));
  struct sockaddr_un unix_addr {};
  unix_addr.sun_family = AF_UNIX;
  struct {
    const char *name;
    int fd;
    const struct sockaddr *to;
  } refused[] = {
      {"no socket", -1, as_sockaddr(to.addr)},
      {"closed descriptor", 1 << 20, as_sockaddr(to.addr)},
      {"no address", from.fd.get(), nullptr},
      {"not an IP address", from.fd.get(), reinterpret_cast<const struct sockaddr *>(&unix_addr)},
  };
  for (const auto &c : refused)
    EXPECT_EQ(zark_ice_direct_route::open(c.fd, c.to), nullptr) << c.name;

  // An IPv6 destination on an IPv4 socket: the system refuses the first
  // datagram, and nothing goes out.
  struct sockaddr_in6 v6 {};
  v6.sin6_family = AF_INET6;
  v6.sin6_addr = in6addr_loopback;
  v6.sin6_port = reinterpret_cast<struct sockaddr_in *>(&to.addr)->sin_port;
  auto route = zark_ice_direct_route::open(from.fd.get(), reinterpret_cast<struct sockaddr *>(&v6));
  ASSERT_NE(route, nullptr);
  const std::string one = pattern(20, 1);
  const zark_packet d[] = {{one.data(), one.size()}, {one.data(), one.size()}};
  EXPECT_EQ(route->send(d, 2), ZARK_ICE_ERR_FAILED);
  struct pollfd p = {to.fd.get(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 100), 0) << "a refused send delivered something";
}

}  // namespace
}  // namespace vel
