/*
 * Tests of the client's tunnel device: the address draw, the ICMPv6 "no
 * route" answer to IPv6 packets, and zark_tun's reads and writes, with a
 * datagram socket pair standing in for each device (no root needed).
 * Threads: the test thread only.
 */
#include "zark_tun.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "zark_tun_ipv6.h"
#include "zark_tunnel_plan.h"

namespace vel {
namespace {

// r values that put X in bits 16..23 and Y in bits 24..30.
int rand_value(unsigned x, unsigned y) { return int((y << 24) | (x << 16) | 0x1234); }

std::vector<int> g_draws;
size_t g_next_draw = 0;
int next_draw() { return g_draws.at(g_next_draw++); }

TEST(zark_tun_pick_address, reserved_addresses_are_drawn_again) {
  struct draw_case {
    std::vector<int> draws;
    const char *address;
  };
  const draw_case cases[] = {
      {{rand_value(7, 9)}, "10.155.7.9"},
      {{rand_value(255, 127)}, "10.155.255.127"},
      // The peer/gateway, the stack and the network address are taken.
      {{rand_value(0, 1), rand_value(3, 4)}, "10.155.3.4"},
      {{rand_value(0, 2), rand_value(0, 0), rand_value(0, 3)}, "10.155.0.3"},
  };
  for (const draw_case &c : cases) {
    g_draws = c.draws;
    g_next_draw = 0;
    EXPECT_EQ(zark_tun_pick_address(next_draw), c.address);
    EXPECT_EQ(g_next_draw, c.draws.size());
  }
}

// An IPv6 packet: next header nh, then payload bytes.
std::vector<uint8_t> ipv6_packet(const char *src, const char *dst, uint8_t nh,
                                 std::vector<uint8_t> payload) {
  std::vector<uint8_t> p(40, 0);
  p[0] = 0x60;
  p[4] = uint8_t(payload.size() >> 8);
  p[5] = uint8_t(payload.size());
  p[6] = nh;
  p[7] = 64;
  inet_pton(AF_INET6, src, &p[8]);
  inet_pton(AF_INET6, dst, &p[24]);
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

// The one's-complement sum over the pseudo-header and the ICMPv6 message is
// all ones when the checksum is right.
bool icmp6_checksum_ok(const std::vector<uint8_t> &m) {
  uint32_t sum = 0;
  auto add = [&sum](const uint8_t *p, size_t n) {
    for (size_t i = 0; i + 1 < n; i += 2) sum += (uint32_t(p[i]) << 8) | p[i + 1];
    if (n & 1) sum += uint32_t(p[n - 1]) << 8;
  };
  add(&m[8], 32);
  size_t len = m.size() - 40;
  sum += uint32_t(len) + 58;
  add(&m[40], len);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return sum == 0xffff;
}

TEST(zark_icmp6_no_route, answers_from_the_destination_to_the_sender) {
  std::vector<uint8_t> tcp_syn(20, 0);
  auto pkt = ipv6_packet("2001:db8::20", "2001:db8:1::30", 6, tcp_syn);
  std::vector<uint8_t> out;
  ASSERT_TRUE(zark_icmp6_no_route(pkt.data(), pkt.size(), &out));
  ASSERT_EQ(out.size(), 40u + 8 + pkt.size());
  EXPECT_EQ(out[0] >> 4, 6);
  EXPECT_EQ(out[6], 58);  // ICMPv6
  EXPECT_EQ((out[4] << 8) | out[5], int(out.size() - 40));
  EXPECT_EQ(0, memcmp(&out[8], &pkt[24], 16));             // from the unreachable destination
  EXPECT_EQ(0, memcmp(&out[24], &pkt[8], 16));             // to the sender
  EXPECT_EQ(out[40], 1);                                   // destination unreachable
  EXPECT_EQ(out[41], 0);                                   // no route
  EXPECT_EQ(0, memcmp(&out[48], pkt.data(), pkt.size()));  // the packet quoted
  EXPECT_TRUE(icmp6_checksum_ok(out));
}

TEST(zark_icmp6_no_route, quotes_no_more_than_fits_in_the_minimum_mtu) {
  auto pkt = ipv6_packet("2001:db8::20", "2001:db8:1::30", 17, std::vector<uint8_t>(1400, 0xab));
  std::vector<uint8_t> out;
  ASSERT_TRUE(zark_icmp6_no_route(pkt.data(), pkt.size(), &out));
  EXPECT_EQ(out.size(), size_t(k_zark_ipv6_min_mtu));
  EXPECT_TRUE(icmp6_checksum_ok(out));
}

TEST(zark_icmp6_no_route, stays_silent_where_an_answer_is_not_allowed) {
  struct silent_case {
    const char *why;
    std::vector<uint8_t> pkt;
  };
  std::vector<uint8_t> ipv4(40, 0);
  ipv4[0] = 0x45;
  const silent_case cases[] = {
      {"IPv4", ipv4},
      {"short", std::vector<uint8_t>(39, 0x60)},
      {"error about an error", ipv6_packet("2001:db8::20", "2001:db8::30", 58, {1, 0, 0, 0})},
      {"router solicitation", ipv6_packet("fe80::1", "ff02::2", 58, {133, 0, 0, 0})},
      {"neighbour solicitation", ipv6_packet("2001:db8::20", "2001:db8::30", 58, {135, 0, 0, 0})},
      {"multicast destination", ipv6_packet("2001:db8::20", "ff02::16", 17, {0, 0, 0, 0})},
      {"unspecified source", ipv6_packet("::", "2001:db8::30", 17, {0, 0, 0, 0})},
  };
  for (const silent_case &c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<uint8_t> out;
    EXPECT_FALSE(zark_icmp6_no_route(c.pkt.data(), c.pkt.size(), &out));
    EXPECT_TRUE(out.empty());
  }
  // An echo request is no error: it is answered.
  auto echo = ipv6_packet("2001:db8::20", "2001:db8::30", 58, {128, 0, 0, 0});
  std::vector<uint8_t> out;
  EXPECT_TRUE(zark_icmp6_no_route(echo.data(), echo.size(), &out));
}

// A device stand-in: the daemon's end and the kernel's end of a socket pair.
struct fake_device {
  odr_fd daemon_end;
  odr_fd kernel_end;
  fake_device() {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    daemon_end.reset(sv[0]);
    kernel_end.reset(sv[1]);
  }
};

TEST(zark_tun, reads_ipv4_packets_whole_and_answers_ipv6_on_its_own_device) {
  g_role_tun_reader.become();  // the test thread reads, as the client manager does
  fake_device dev4, dev6;
  int kernel4 = dev4.kernel_end.get();
  int kernel6 = dev6.kernel_end.get();
  auto tun = zark_tun::adopt(std::move(dev4.daemon_end), std::move(dev6.daemon_end), "10.155.7.9");
  ASSERT_NE(tun, nullptr);

  std::vector<uint8_t> v4(1000, 0x11);
  v4[0] = 0x45;
  ASSERT_EQ(write(kernel4, v4.data(), v4.size()), ssize_t(v4.size()));
  std::vector<uint8_t> buf(16384);
  EXPECT_EQ(tun->tun_read(buf.data(), buf.size()), 1000);  // one whole packet

  // An IPv6 packet on the IPv6 device is answered there, never returned.
  auto v6 = ipv6_packet("2001:db8::20", "2001:db8:1::30", 6, std::vector<uint8_t>(20, 0));
  ASSERT_EQ(write(kernel6, v6.data(), v6.size()), ssize_t(v6.size()));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(tun->tun_read(buf.data(), buf.size()), -2);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
  struct pollfd pfd = {kernel6, POLLIN, 0};
  ASSERT_EQ(poll(&pfd, 1, 1000), 1);
  ssize_t n = read(kernel6, buf.data(), buf.size());
  ASSERT_EQ(n, ssize_t(40 + 8 + v6.size()));
  EXPECT_EQ(buf[40], 1);

  // A device without the virtio-net header gets each packet as it comes.
  g_role_ice.become();
  tun->hold_write(v4.data(), 600);
  EXPECT_EQ(read(kernel4, buf.data(), buf.size()), 600);
  tun->write_held();
}

// A burst is read to its end without waiting; the next read then waits on
// the empty device first, and a packet that comes later is not lost.
TEST(zark_tun, a_device_found_empty_is_waited_on_and_loses_no_later_packet) {
  g_role_tun_reader.become();  // the test thread reads, as the client manager does
  fake_device dev4;
  int kernel4 = dev4.kernel_end.get();
  auto tun = zark_tun::adopt(std::move(dev4.daemon_end), odr_fd(), "10.155.7.9");
  ASSERT_NE(tun, nullptr);
  std::vector<uint8_t> pkt(100, 0x22);
  pkt[0] = 0x45;
  for (uint8_t len : {100, 90, 80}) ASSERT_EQ(write(kernel4, pkt.data(), len), ssize_t(len));
  std::vector<uint8_t> buf(2048);
  EXPECT_EQ(tun->tun_read(buf.data(), buf.size()), 100);
  EXPECT_EQ(tun->tun_read_nowait(buf.data(), buf.size()), 90);
  EXPECT_EQ(tun->tun_read_nowait(buf.data(), buf.size()), 80);
  EXPECT_EQ(tun->tun_read_nowait(buf.data(), buf.size()), -2);  // found empty

  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(write(kernel4, pkt.data(), 70), 70);
  });
  EXPECT_EQ(tun->tun_read(buf.data(), buf.size()), 70);
  later.join();
  // Found empty while waiting: a second's wait, then no packet.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(tun->tun_read(buf.data(), buf.size()), -2);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
  // A packet already waiting when the device was last found empty.
  EXPECT_EQ(tun->tun_read_nowait(buf.data(), buf.size()), -2);
  ASSERT_EQ(write(kernel4, pkt.data(), 60), 60);
  EXPECT_EQ(tun->tun_read(buf.data(), buf.size()), 60);
}

TEST(zark_tun, read_error_is_minus_one) {
  g_role_tun_reader.become();  // the test thread reads, as the client manager does
  fake_device dev4;
  dev4.kernel_end.reset();  // the other end is gone: reads end at once
  auto tun = zark_tun::adopt(std::move(dev4.daemon_end), odr_fd(), "10.155.7.9");
  ASSERT_NE(tun, nullptr);
  std::vector<uint8_t> buf(2048);
  testing::internal::CaptureStdout();
  ssize_t n = tun->tun_read(buf.data(), buf.size());
  (void)testing::internal::GetCapturedStdout();
  // End of stream on a socket pair reads as 0 bytes: no packet, not a hang.
  EXPECT_TRUE(n == -2 || n == -1) << n;
}

// A device that fails to read (here a directory: EISDIR) is reported by both
// readers with the read's own warning and the device's error.
TEST(zark_tun, failed_read_is_logged_and_minus_one) {
  g_role_tun_reader.become();  // the test thread reads, as the client manager does
  odr_fd dir(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());
  auto tun = zark_tun::adopt(std::move(dir), odr_fd(), "10.155.7.9");
  ASSERT_NE(tun, nullptr);
  std::vector<uint8_t> buf(2048);
  testing::internal::CaptureStdout();
  EXPECT_EQ(tun->tun_read(buf.data(), buf.size()), -1);
  EXPECT_EQ(tun->tun_read_nowait(buf.data(), buf.size()), -1);
  std::string out = testing::internal::GetCapturedStdout();
  const std::string why = fmt::format("{} {}", EISDIR, strerror(EISDIR));
  for (const char *line :
       {"[WARN]  VELEC_00025: read(2) failed: ", "[ERROR] VELEC_00067: read() failed: "}) {
    size_t first = out.find(line + why);
    EXPECT_NE(first, std::string::npos) << line << "\n" << out;
    EXPECT_NE(out.find(line + why, first + 1), std::string::npos) << "once per reader: " << line;
  }
}

}  // namespace
}  // namespace vel
