/*
 * Tests of the merging of received packets into the TUN device: which runs
 * of TCP segments become one write, that a merged write is what the kernel
 * would have built from its segments, and that nothing is reordered within
 * a flow or merged that the kernel would keep apart.
 * Threads: the test thread alone.
 */
#include "zark_tun_coalesce.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zark_lwip_packets.h"

namespace vel {
namespace {

using test::bytes;

constexpr uint8_t k_psh = 0x08;
constexpr uint8_t k_ece = 0x40;
constexpr uint32_t k_src = test::ip4(203, 0, 113, 5);
constexpr uint32_t k_dst = test::ip4(10, 155, 7, 9);
constexpr uint32_t k_isn = 1000000;
constexpr size_t k_mss = 960;

// One write the device got: its header and the packet behind it.
struct device_write {
  zark_vnet_hdr hdr;
  bytes packet;
};

struct fake_device {
  std::vector<device_write> writes;
  int refuse_merged = 0;  // errno for every merged write, 0: take it

  static int take(const struct iovec *iov, int iovcnt, void *user) {
    auto *self = static_cast<fake_device *>(user);
    device_write w;
    EXPECT_EQ(iov[0].iov_len, sizeof w.hdr);
    memcpy(&w.hdr, iov[0].iov_base, sizeof w.hdr);
    if (w.hdr.gso_type != 0 && self->refuse_merged != 0) return self->refuse_merged;
    for (int i = 1; i < iovcnt; i++) {
      const auto *b = static_cast<const uint8_t *>(iov[i].iov_base);
      w.packet.insert(w.packet.end(), b, b + iov[i].iov_len);
    }
    self->writes.push_back(std::move(w));
    return 0;
  }
};

bytes payload_of(size_t n, uint8_t fill) { return bytes(n, fill); }

// A data segment of flow `port`: the k-th of size k_mss from the start.
bytes segment(uint16_t port, uint32_t seq, size_t len = k_mss, uint8_t flags = test::k_tcp_ack,
              uint8_t fill = 0x61) {
  return test::tcp_segment(k_src, 443, k_dst, port, seq, 77, flags, payload_of(len, fill));
}

// Recomputes both checksums after a test changed a header field.
void refresh_sums(bytes &p) {
  test::put16(p, 10, 0);
  test::put16(p, 10, test::fold(test::sum16(p.data(), 20)));
  test::put16(p, 36, 0);
  const size_t tcp_len = p.size() - 20;
  test::put16(
      p, 36,
      test::fold(test::sum16(p.data() + 20, tcp_len, test::pseudo_sum(k_src, k_dst, 6, tcp_len))));
}

std::vector<device_write> pass(const std::vector<bytes> &packets) {
  zark_tun_coalesce c;
  for (const bytes &p : packets) EXPECT_TRUE(c.add(p.data(), p.size()));
  fake_device dev;
  c.flush(fake_device::take, &dev);
  EXPECT_TRUE(c.empty());
  return dev.writes;
}

// The payload bytes of each write, so a case can say which packets went
// together: each packet's payload is filled with its own letter.
std::string letters(const device_write &w) {
  std::string s;
  const size_t hdr = 20 + size_t(w.packet[32] >> 4) * 4;
  const size_t step = w.hdr.gso_size != 0 ? w.hdr.gso_size : w.packet.size() - hdr;
  for (size_t at = hdr; at < w.packet.size(); at += step ? step : 1) s += char(w.packet[at]);
  return s;
}

TEST(ZarkTunCoalesce, ARunOfSegmentsIsOneWriteTheKernelCanSplitBackIntoThem) {
  std::vector<bytes> in;
  for (int k = 0; k < 3; k++)
    in.push_back(segment(50000, k_isn + k * k_mss, k_mss, test::k_tcp_ack, uint8_t('a' + k)));
  in.push_back(segment(50000, k_isn + 3 * k_mss, 100, test::k_tcp_ack | k_psh, 'd'));
  auto out = pass(in);
  ASSERT_EQ(out.size(), 1u);
  const device_write &w = out[0];
  EXPECT_EQ(w.hdr.gso_type, 1);  // TCPv4
  EXPECT_EQ(w.hdr.flags, 1);     // the kernel completes the checksum
  EXPECT_EQ(w.hdr.gso_size, k_mss);
  EXPECT_EQ(w.hdr.hdr_len, 40);
  EXPECT_EQ(w.hdr.csum_start, 20);
  EXPECT_EQ(w.hdr.csum_offset, 16);
  const size_t total = 40 + 3 * k_mss + 100;
  ASSERT_EQ(w.packet.size(), total);
  EXPECT_EQ(test::get16(w.packet, 2), total);
  EXPECT_EQ(test::fold(test::sum16(w.packet.data(), 20)), 0);  // a valid IP header
  EXPECT_EQ(test::get32(w.packet, 24), k_isn);                 // the first's sequence
  EXPECT_EQ(w.packet[33], test::k_tcp_ack | k_psh);            // the last's PSH
  // The checksum field holds the pseudo-header's sum, not complemented.
  const uint32_t pseudo = test::pseudo_sum(k_src, k_dst, 6, total - 20);
  EXPECT_EQ(test::get16(w.packet, 36), uint16_t(~test::fold(pseudo)));
  EXPECT_EQ(letters(w), "abcd");
  // Everything else of the header is the first segment's.
  for (size_t at : {0u,  1u,  4u,  5u,  6u,  7u,  8u,  9u,  20u, 21u, 22u,
                    23u, 28u, 29u, 30u, 31u, 32u, 34u, 35u, 38u, 39u})
    EXPECT_EQ(w.packet[at], in[0][at]) << "header byte " << at;
}

TEST(ZarkTunCoalesce, SegmentsTheKernelWouldKeepApartAreWrittenApartInOrder) {
  auto with = [](bytes p, auto change) {
    change(p);
    refresh_sums(p);
    return p;
  };
  auto damaged = [](bytes p) {
    p[100] ^= 1;
    return p;
  };
  const uint32_t s0 = k_isn, s1 = k_isn + k_mss, s2 = k_isn + 2 * k_mss;
  struct {
    const char *name;
    std::vector<bytes> in;
    std::vector<std::string> writes;  // the letters of each write, in order
  } cases[] = {
      {"a gap in the sequence",
       {segment(1, s0, k_mss, 0x10, 'a'), segment(1, s2, k_mss, 0x10, 'b')},
       {"a", "b"}},
      {"PSH ends a run",
       {segment(1, s0, k_mss, 0x10, 'a'), segment(1, s1, k_mss, 0x18, 'b'),
        segment(1, s2, k_mss, 0x10, 'c')},
       {"ab", "c"}},
      {"a short segment ends a run",
       {segment(1, s0, k_mss, 0x10, 'a'), segment(1, s1, 500, 0x10, 'b'),
        segment(1, s1 + 500, k_mss, 0x10, 'c')},
       {"ab", "c"}},
      {"a longer segment than the first",
       {segment(1, s0, 500, 0x10, 'a'), segment(1, s0 + 500, k_mss, 0x10, 'b')},
       {"a", "b"}},
      {"another window",
       {segment(1, s0, k_mss, 0x10, 'a'),
        with(segment(1, s1, k_mss, 0x10, 'b'), [](bytes &p) { test::put16(p, 34, 1000); })},
       {"a", "b"}},
      {"another TTL",
       {segment(1, s0, k_mss, 0x10, 'a'),
        with(segment(1, s1, k_mss, 0x10, 'b'), [](bytes &p) { p[8] = 3; })},
       {"a", "b"}},
      {"a damaged TCP checksum",
       {segment(1, s0, k_mss, 0x10, 'a'), damaged(segment(1, s1, k_mss, 0x10, 'b')),
        segment(1, s2, k_mss, 0x10, 'c')},
       {"a", "b", "c"}},
      {"FIN, SYN and RST stand alone",
       {segment(1, s0, k_mss, 0x10, 'a'), segment(1, s1, k_mss, 0x11, 'b'),
        segment(2, s0, k_mss, 0x12, 'c'), segment(3, s0, k_mss, 0x14, 'd')},
       {"a", "b", "c", "d"}},
      {"a fragment",
       {with(segment(1, s0, k_mss, 0x10, 'a'), [](bytes &p) { test::put16(p, 6, 0x2000); }),
        segment(1, s1, k_mss, 0x10, 'b')},
       {"a", "b"}},
      // An empty ECN-echo acknowledgement between two segments must stay
      // between them, though the second one continues the first.
      {"a packet of the flow that cannot merge",
       {segment(1, s0, k_mss, 0x10, 'a'), segment(1, s1, 0, 0x10 | k_ece, 'x'),
        segment(1, s1, k_mss, 0x10, 'b'), segment(1, s2, k_mss, 0x10, 'c')},
       {"a", "", "bc"}},
      {"two flows interleaved, each merged in its order",
       {segment(1, s0, k_mss, 0x10, 'a'), segment(2, s0, k_mss, 0x10, 'x'),
        segment(1, s1, k_mss, 0x10, 'b'), segment(2, s1, k_mss, 0x10, 'y')},
       {"ab", "xy"}},
  };
  for (const auto &c : cases) {
    auto out = pass(c.in);
    std::vector<std::string> got;
    for (const device_write &w : out) got.push_back(letters(w));
    EXPECT_EQ(got, c.writes) << c.name;
    // A packet written alone is written as it came, behind an empty header.
    for (const device_write &w : out)
      if (w.hdr.gso_type == 0) {
        EXPECT_EQ(w.hdr.flags, 0) << c.name;
        bool found = false;
        for (const bytes &p : c.in) found |= p == w.packet;
        EXPECT_TRUE(found) << c.name;
      }
  }
}

TEST(ZarkTunCoalesce, OtherPacketsPassUnchanged) {
  bytes udp = test::udp_datagram(k_src, 53, k_dst, 5353, bytes(100, 1));
  bytes icmp = test::icmp_echo(k_src, k_dst, 1, 1);
  bytes junk = {0x60, 1, 2};
  auto out = pass({udp, icmp, junk});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].packet, udp);
  EXPECT_EQ(out[1].packet, icmp);
  EXPECT_EQ(out[2].packet, junk);
}

TEST(ZarkTunCoalesce, OnlyADataSegmentWithoutPshIsWorthHolding) {
  struct {
    const char *name;
    bytes pkt;
    bool worth;
  } cases[] = {
      {"data", segment(1, k_isn), true},
      {"data with PSH (a round trip's request)", segment(1, k_isn, 64, 0x18), false},
      {"a pure acknowledgement", segment(1, k_isn, 0), false},
      {"FIN", segment(1, k_isn, 10, 0x11), false},
      {"UDP", test::udp_datagram(k_src, 1, k_dst, 2, bytes(10, 0)), false},
      {"cut short", segment(1, k_isn), false},
  };
  cases[5].pkt.resize(30);
  for (const auto &c : cases)
    EXPECT_EQ(zark_tun_coalesce::may_begin_run(c.pkt.data(), c.pkt.size()), c.worth) << c.name;
}

TEST(ZarkTunCoalesce, AMergedWriteStaysWithinOneIPv4Packet) {
  // 50 segments of 1400 bytes: 70,000 bytes of data cannot go as one.
  std::vector<bytes> in;
  for (uint32_t k = 0; k < 50; k++) in.push_back(segment(1, k_isn + k * 1400, 1400));
  auto out = pass(in);
  ASSERT_EQ(out.size(), 2u);
  size_t data = 0;
  for (const device_write &w : out) {
    EXPECT_LE(w.packet.size(), 65535u);
    data += w.packet.size() - 40;
  }
  EXPECT_EQ(data, 50u * 1400);
  EXPECT_EQ(test::get32(out[1].packet, 24), k_isn + (out[0].packet.size() - 40));
}

TEST(ZarkTunCoalesce, HoldsAtMostItsCapacityAndRefusesNoPacketOnceFlushed) {
  zark_tun_coalesce c;
  bytes p = segment(1, k_isn);
  size_t added = 0;
  while (c.add(p.data(), p.size()) && added < 1000) added++;
  EXPECT_EQ(added, zark_tun_coalesce::k_max_packets);
  fake_device dev;
  c.flush(fake_device::take, &dev);
  EXPECT_TRUE(c.add(p.data(), p.size()));
  bytes huge(70000, 0x45);
  EXPECT_FALSE(c.add(huge.data(), huge.size()));
}

TEST(ZarkTunCoalesce, ADeviceThatRefusesMergedWritesGetsEveryPacketAlone) {
  zark_tun_coalesce c;
  fake_device dev;
  dev.refuse_merged = EINVAL;
  for (int round = 0; round < 2; round++) {
    for (uint32_t k = 0; k < 3; k++) {
      bytes p = segment(1, k_isn + (round * 3 + k) * k_mss);
      ASSERT_TRUE(c.add(p.data(), p.size()));
    }
    c.flush(fake_device::take, &dev);
  }
  EXPECT_TRUE(c.merge_refused());
  ASSERT_EQ(dev.writes.size(), 6u);
  for (const device_write &w : dev.writes) EXPECT_EQ(w.packet.size(), 40 + k_mss);

  // Any other failure loses that write only, as for a single packet.
  zark_tun_coalesce other;
  fake_device busy;
  busy.refuse_merged = ENOBUFS;
  for (uint32_t k = 0; k < 3; k++) {
    bytes p = segment(1, k_isn + k * k_mss);
    ASSERT_TRUE(other.add(p.data(), p.size()));
  }
  other.flush(fake_device::take, &busy);
  EXPECT_FALSE(other.merge_refused());
  EXPECT_TRUE(busy.writes.empty());
}

}  // namespace
}  // namespace vel
