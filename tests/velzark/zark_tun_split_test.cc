/*
 * Tests of the TUN device's large packets made plain: a merged run of
 * segments splits back into exactly the segments it came from, the flags
 * go where the kernel puts them, a checksum left to the device is filled
 * in, and what cannot be split is refused.
 * Threads: the test thread alone.
 */
#include "zark_tun_split.h"

#include <gtest/gtest.h>

#include <vector>

#include "zark_lwip_packets.h"
#include "zark_tun_coalesce.h"

namespace vel {
namespace {

using test::bytes;

constexpr uint32_t k_src = test::ip4(10, 155, 7, 9);
constexpr uint32_t k_dst = test::ip4(203, 0, 113, 5);
constexpr uint8_t k_psh = 0x08;
constexpr size_t k_mss = 960;

bytes segment(uint32_t seq, size_t len, uint8_t flags, uint16_t id) {
  bytes data(len);
  for (size_t i = 0; i < len; i++) data[i] = uint8_t(seq + i);
  bytes p = test::tcp_segment(k_src, 40000, k_dst, 5201, seq, 9, flags, data);
  test::put16(p, 4, id);
  test::put16(p, 10, 0);
  test::put16(p, 10, test::fold(test::sum16(p.data(), 20)));
  return p;
}

std::vector<bytes> split_all(const bytes &pkt, const zark_vnet_hdr &hdr) {
  zark_tun_split split;
  std::vector<bytes> out;
  if (!split.start(pkt.data(), pkt.size(), hdr)) return out;
  bytes buf(2048);
  for (int guard = 0; split.pending() && guard < 100; guard++) {
    size_t n = split.next(buf.data(), buf.size());
    if (n == 0) break;
    out.emplace_back(buf.begin(), buf.begin() + ptrdiff_t(n));
  }
  return out;
}

// The kernel's large packet: what the merging side writes for the same
// segments, so each side checks the other.
struct merged {
  zark_vnet_hdr hdr;
  bytes packet;
};

merged merge(const std::vector<bytes> &segments) {
  zark_tun_coalesce c;
  for (const bytes &s : segments) EXPECT_TRUE(c.add(s.data(), s.size()));
  merged m;
  c.flush(
      [](const struct iovec *iov, int iovcnt, void *user) {
        auto *m = static_cast<merged *>(user);
        memcpy(&m->hdr, iov[0].iov_base, sizeof m->hdr);
        for (int i = 1; i < iovcnt; i++) {
          const auto *b = static_cast<const uint8_t *>(iov[i].iov_base);
          m->packet.insert(m->packet.end(), b, b + iov[i].iov_len);
        }
        return 0;
      },
      &m);
  return m;
}

TEST(ZarkTunSplit, ALargePacketSplitsIntoExactlyTheSegmentsItStandsFor) {
  for (size_t last_len : {k_mss, size_t(1), size_t(500)}) {
    std::vector<bytes> segments;
    for (uint16_t k = 0; k < 5; k++)
      segments.push_back(segment(7000 + k * k_mss, k == 4 ? last_len : k_mss,
                                 uint8_t(test::k_tcp_ack | (k == 4 ? k_psh : 0)),
                                 uint16_t(300 + k)));
    merged m = merge(segments);
    ASSERT_EQ(m.hdr.gso_type, 1);
    EXPECT_EQ(split_all(m.packet, m.hdr), segments) << "last segment " << last_len;
  }
}

TEST(ZarkTunSplit, FinAndPshGoOnTheLastSegmentAndCwrOnTheFirst) {
  // 3 segments' worth of data in one packet with every such flag set.
  bytes big = segment(1, 3 * k_mss - 10, test::k_tcp_ack | k_psh | test::k_tcp_fin | 0x80, 1);
  zark_vnet_hdr hdr;
  hdr.gso_type = 1;
  hdr.gso_size = k_mss;
  auto out = split_all(big, hdr);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0][33], test::k_tcp_ack | 0x80);
  EXPECT_EQ(out[1][33], test::k_tcp_ack);
  EXPECT_EQ(out[2][33], test::k_tcp_ack | k_psh | test::k_tcp_fin);
  for (size_t i = 0; i < out.size(); i++) {
    const bytes &s = out[i];
    EXPECT_EQ(test::get16(s, 2), s.size());
    EXPECT_EQ(test::get16(s, 4), 1 + i);  // identification counts up
    EXPECT_EQ(test::get32(s, 24), 1 + i * k_mss);
    EXPECT_EQ(test::fold(test::sum16(s.data(), 20)), 0);
    EXPECT_EQ(test::fold(test::sum16(s.data() + 20, s.size() - 20,
                                     test::pseudo_sum(k_src, k_dst, 6, s.size() - 20))),
              0);
  }
  EXPECT_EQ(out[2].size(), 40 + k_mss - 10);
}

TEST(ZarkTunSplit, WhatIsNotALargeTcpPacketIsRefused) {
  bytes tcp = segment(1, 3000, test::k_tcp_ack, 1);
  bytes udp = test::udp_datagram(k_src, 1, k_dst, 2, bytes(3000, 0));
  bytes six(3000, 0);
  six[0] = 0x60;
  bytes cut(tcp.begin(), tcp.begin() + 30);  // the TCP header does not fit
  zark_vnet_hdr tcpv4;
  tcpv4.gso_type = 1;
  tcpv4.gso_size = k_mss;
  zark_vnet_hdr no_size = tcpv4;
  no_size.gso_size = 0;
  zark_vnet_hdr udp_gso = tcpv4;
  udp_gso.gso_type = 5;
  struct {
    const char *name;
    const bytes &pkt;
    zark_vnet_hdr hdr;
  } cases[] = {
      {"UDP", udp, tcpv4},           {"IPv6", six, tcpv4},
      {"cut short", cut, tcpv4},     {"segment size 0", tcp, no_size},
      {"UDP offload", tcp, udp_gso},
  };
  for (const auto &c : cases) {
    zark_tun_split split;
    EXPECT_FALSE(split.start(c.pkt.data(), c.pkt.size(), c.hdr)) << c.name;
    EXPECT_FALSE(split.pending()) << c.name;
  }
  // A segment that does not fit the caller's buffer ends the packet.
  zark_tun_split split;
  ASSERT_TRUE(split.start(tcp.data(), tcp.size(), tcpv4));
  bytes small(500);
  EXPECT_EQ(split.next(small.data(), small.size()), 0u);
  EXPECT_FALSE(split.pending());
}

TEST(ZarkTunSplit, AChecksumLeftToTheDeviceIsFilledIn) {
  bytes udp = test::udp_datagram(k_src, 1234, k_dst, 53, bytes(101, 7));
  const uint16_t good = test::get16(udp, 26);
  // What the kernel hands out: the pseudo-header's sum in the field.
  const size_t udp_len = udp.size() - 20;
  test::put16(udp, 26, uint16_t(~test::fold(test::pseudo_sum(k_src, k_dst, 17, udp_len))));
  zark_vnet_hdr hdr;
  hdr.flags = 1;
  hdr.csum_start = 20;
  hdr.csum_offset = 6;
  ASSERT_TRUE(zark_tun_complete_checksum(udp.data(), udp.size(), hdr));
  EXPECT_EQ(test::get16(udp, 26), good);

  hdr.csum_offset = uint16_t(udp.size());  // past the end
  EXPECT_FALSE(zark_tun_complete_checksum(udp.data(), udp.size(), hdr));
  zark_vnet_hdr none;  // nothing left to the device
  EXPECT_TRUE(zark_tun_complete_checksum(udp.data(), udp.size(), none));
}

}  // namespace
}  // namespace vel
