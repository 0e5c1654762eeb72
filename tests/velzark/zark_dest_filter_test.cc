/*
 * Tests of the destination filter: the refused ranges as a table of
 * addresses on both sides of every boundary, the exit node's own addresses,
 * and when the own-address list is read again.
 * Threads: the test's own.
 */
#include "zark_dest_filter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace vel {
namespace {

using namespace std::chrono_literals;

// Tests the filter in layers: the fixed ranges alone, the ranges together with a list of own
// addresses given by the caller, and the filter object that fetches this list itself and reuses it
// for refresh_interval. Addresses are passed in network byte order, as inet_pton leaves them. The
// caching tests put fake_host in place of the address source and the clock, so time moves only
// when a test moves it, and the count of reads tells a fresh list from a reused one.
uint32_t addr(const char *dotted) {
  struct in_addr a;
  EXPECT_EQ(inet_pton(AF_INET, dotted, &a), 1) << dotted;
  return a.s_addr;
}

struct range_case {
  const char *addr;
  bool refused;
};

TEST(zark_dest_filter, refused_ranges_and_their_neighbours) {
  const range_case cases[] = {
      // 0.0.0.0/8, "this network"
      {"0.0.0.0", true},
      {"0.255.255.255", true},
      {"1.0.0.0", false},
      // 10.0.0.0/8
      {"9.255.255.255", false},
      {"10.0.0.1", true},
      {"10.155.0.2", true},
      {"10.255.255.255", true},
      {"11.0.0.0", false},
      // 127.0.0.0/8
      {"126.255.255.255", false},
      {"100.63.255.255", false},
      {"100.64.0.1", true},
      {"100.127.255.255", true},
      {"100.128.0.0", false},
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"128.0.0.0", false},
      // 169.254.0.0/16
      {"169.253.255.255", false},
      {"169.254.169.254", true},
      {"169.255.0.0", false},
      // 172.16.0.0/12
      {"172.15.255.255", false},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      // 192.168.0.0/16
      {"192.167.255.255", false},
      {"191.255.255.255", false},
      {"192.0.0.1", true},
      {"192.0.0.255", true},
      {"192.0.1.0", false},
      {"192.168.1.1", true},
      {"192.169.0.0", false},
      // 224.0.0.0/4 multicast, 240.0.0.0/4 reserved and broadcast
      {"198.17.255.255", false},
      {"198.18.0.1", true},
      {"198.19.255.255", true},
      {"198.20.0.0", false},
      {"223.255.255.255", false},
      {"224.0.0.1", true},
      {"239.255.255.250", true},
      {"240.0.0.1", true},
      {"255.255.255.255", true},
      // public addresses, test networks included
      {"8.8.8.8", false},
      {"192.0.2.80", false},
      {"198.51.100.7", false},
      {"203.0.113.5", false},
  };
  for (const range_case &c : cases) {
    EXPECT_EQ(zark_dest_refused_range(addr(c.addr)), c.refused) << c.addr;
    // With no own addresses, given as null and a count of zero, the answer must equal that of the
    // range check alone.
    EXPECT_EQ(zark_dest_refused(addr(c.addr), nullptr, 0), c.refused) << c.addr;
  }
}

TEST(zark_dest_filter, own_addresses_are_refused_like_private_ones) {
  const uint32_t own[] = {addr("203.0.113.1"), addr("198.51.100.9")};
  EXPECT_TRUE(zark_dest_refused(addr("203.0.113.1"), own, 2));
  EXPECT_TRUE(zark_dest_refused(addr("198.51.100.9"), own, 2));
  // One above an own address and still allowed: own addresses match whole, not by subnet.
  EXPECT_FALSE(zark_dest_refused(addr("203.0.113.2"), own, 2));
  EXPECT_TRUE(zark_dest_refused(addr("10.0.0.1"), own, 2));
}

TEST(zark_dest_filter, host_addresses_include_loopback) {
  std::vector<uint32_t> own;
  // Asks the real machine, so loopback is the one address the test can count on.
  ASSERT_EQ(zark_dest_host_addresses(own), 0);
  bool loopback = false;
  for (uint32_t a : own) loopback |= a == addr("127.0.0.1");
  EXPECT_TRUE(loopback);
}

// An address source whose answers the test sets, with a clock it moves.
struct fake_host {
  std::vector<uint32_t> addresses;
  int result = 0;
  int reads = 0;
  // Starts at the clock's epoch. The first lookup must still read the list, so the filter can't
  // take time zero for a recent read.
  zark_dest_filter::clock::time_point now{};

  // Both callbacks hold a pointer to this object, so it must outlive the filter and stay in place.
  // The tests declare the host first for that reason.
  zark_dest_filter make() {
    return zark_dest_filter(
        [this](std::vector<uint32_t> &out) {
          // Counted before the result is looked at, so failed reads count too.
          reads++;
          out = addresses;
          // A failed read hands back an empty list, which would wipe the filter's own addresses if
          // it were stored.
          if (result != 0) out.clear();
          return result;
        },
        [this] { return now; });
  }
};

TEST(zark_dest_filter, own_addresses_are_read_again_after_the_refresh_interval) {
  fake_host host;
  host.addresses = {addr("203.0.113.1")};
  zark_dest_filter filter = host.make();
  EXPECT_TRUE(filter.refused(addr("203.0.113.1")));
  EXPECT_FALSE(filter.refused(addr("203.0.113.2")));
  // Two questions but one read: the second was answered from the kept list.
  EXPECT_EQ(host.reads, 1);

  // A new address is not seen before the interval is over...
  host.addresses = {addr("203.0.113.2")};
  host.now += zark_dest_filter::refresh_interval - 1s;
  EXPECT_FALSE(filter.refused(addr("203.0.113.2")));
  EXPECT_EQ(host.reads, 1);
  // ...and is refused from then on, while the old one is free again.
  host.now += 1s;
  EXPECT_TRUE(filter.refused(addr("203.0.113.2")));
  EXPECT_FALSE(filter.refused(addr("203.0.113.1")));
  EXPECT_EQ(host.reads, 2);
}

TEST(zark_dest_filter, failed_read_keeps_the_last_list) {
  fake_host host;
  host.addresses = {addr("203.0.113.1")};
  zark_dest_filter filter = host.make();
  EXPECT_TRUE(filter.refused(addr("203.0.113.1")));
  host.result = -1;
  host.now += zark_dest_filter::refresh_interval;
  EXPECT_TRUE(filter.refused(addr("203.0.113.1")));
  // The second read proves that the failing source was really asked, so the refusal above came
  // from the kept list and not from a skipped refresh.
  EXPECT_EQ(host.reads, 2);
}

TEST(zark_dest_filter, fixed_ranges_need_no_read) {
  fake_host host;
  zark_dest_filter filter = host.make();
  EXPECT_TRUE(filter.refused(addr("127.0.0.1")));
  EXPECT_TRUE(filter.refused(addr("224.0.0.251")));
  // A hit in the fixed ranges settles the answer before the own list is needed, even on a filter
  // that has never read it.
  EXPECT_EQ(host.reads, 0);
}

}  // namespace
}  // namespace vel
