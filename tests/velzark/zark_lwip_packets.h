/*
 * Raw IPv4 packets for the stack glue's tests: builders for what a peer's
 * device sends (ICMP echo, TCP segments, UDP datagrams) and a parser for
 * what the stack sends back. Addresses are given and returned in host byte
 * order; checksums are computed and verified here.
 * Threads: whichever test thread calls them; no shared state.
 */
#ifndef ZARK_LWIP_PACKETS_H
#define ZARK_LWIP_PACKETS_H

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

namespace vel::test {

using bytes = std::vector<uint8_t>;

constexpr uint8_t k_proto_icmp = 1;
constexpr uint8_t k_proto_tcp = 6;
constexpr uint8_t k_proto_udp = 17;

constexpr uint8_t k_tcp_fin = 0x01;
constexpr uint8_t k_tcp_syn = 0x02;
constexpr uint8_t k_tcp_rst = 0x04;
constexpr uint8_t k_tcp_ack = 0x10;

constexpr uint32_t ip4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return (uint32_t(a) << 24) | (uint32_t(b) << 16) | (uint32_t(c) << 8) | d;
}

inline void put16(bytes &b, size_t at, uint16_t v) {
  b[at] = uint8_t(v >> 8);
  b[at + 1] = uint8_t(v);
}
inline void put32(bytes &b, size_t at, uint32_t v) {
  put16(b, at, uint16_t(v >> 16));
  put16(b, at + 2, uint16_t(v));
}
inline uint16_t get16(const bytes &b, size_t at) { return uint16_t((b[at] << 8) | b[at + 1]); }
inline uint32_t get32(const bytes &b, size_t at) {
  return (uint32_t(get16(b, at)) << 16) | get16(b, at + 2);
}

// The Internet checksum's running sum over data, added to sum.
inline uint32_t sum16(const uint8_t *data, size_t len, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < len; i += 2) sum += uint32_t((data[i] << 8) | data[i + 1]);
  if (len & 1) sum += uint32_t(data[len - 1] << 8);
  return sum;
}
inline uint16_t fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum);
}
inline uint32_t pseudo_sum(uint32_t src, uint32_t dst, uint8_t proto, size_t len) {
  return (src >> 16) + (src & 0xffff) + (dst >> 16) + (dst & 0xffff) + proto + uint32_t(len);
}

// An IPv4 packet (20-byte header, DF clear) around payload.
inline bytes ipv4(uint32_t src, uint32_t dst, uint8_t proto, const bytes &payload, uint8_t ttl = 64,
                  uint16_t id = 1) {
  bytes p(20 + payload.size());
  p[0] = 0x45;
  put16(p, 2, uint16_t(p.size()));
  put16(p, 4, id);
  p[8] = ttl;
  p[9] = proto;
  put32(p, 12, src);
  put32(p, 16, dst);
  put16(p, 10, fold(sum16(p.data(), 20)));
  std::copy(payload.begin(), payload.end(), p.begin() + 20);
  return p;
}

inline bytes icmp_echo(uint32_t src, uint32_t dst, uint16_t ident, uint16_t seq,
                       const bytes &data = bytes(16, 0x5a)) {
  bytes m(8 + data.size());
  m[0] = 8;  // echo request
  put16(m, 4, ident);
  put16(m, 6, seq);
  std::copy(data.begin(), data.end(), m.begin() + 8);
  put16(m, 2, fold(sum16(m.data(), m.size())));
  return ipv4(src, dst, k_proto_icmp, m);
}

// A TCP segment; a SYN carries an MSS option of 1460.
inline bytes tcp_segment(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport, uint32_t seq,
                         uint32_t ack, uint8_t flags, const bytes &data = {}) {
  size_t hlen = (flags & k_tcp_syn) ? 24 : 20;
  bytes t(hlen + data.size());
  put16(t, 0, sport);
  put16(t, 2, dport);
  put32(t, 4, seq);
  put32(t, 8, ack);
  t[12] = uint8_t((hlen / 4) << 4);
  t[13] = flags;
  put16(t, 14, 65535);
  if (hlen == 24) {
    t[20] = 2;
    t[21] = 4;
    put16(t, 22, 1460);
  }
  std::copy(data.begin(), data.end(), t.begin() + hlen);
  put16(t, 16, fold(sum16(t.data(), t.size(), pseudo_sum(src, dst, k_proto_tcp, t.size()))));
  return ipv4(src, dst, k_proto_tcp, t);
}

// A SYN whose header carries exactly the given option bytes (a multiple of
// four), so the options end where the packet does.
inline bytes tcp_syn_with_options(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport,
                                  uint32_t seq, const bytes &options) {
  bytes t(20 + options.size());
  put16(t, 0, sport);
  put16(t, 2, dport);
  put32(t, 4, seq);
  t[12] = uint8_t((t.size() / 4) << 4);
  t[13] = k_tcp_syn;
  put16(t, 14, 65535);
  std::copy(options.begin(), options.end(), t.begin() + 20);
  put16(t, 16, fold(sum16(t.data(), t.size(), pseudo_sum(src, dst, k_proto_tcp, t.size()))));
  return ipv4(src, dst, k_proto_tcp, t);
}

inline bytes udp_datagram(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport,
                          const bytes &data) {
  bytes u(8 + data.size());
  put16(u, 0, sport);
  put16(u, 2, dport);
  put16(u, 4, uint16_t(u.size()));
  std::copy(data.begin(), data.end(), u.begin() + 8);
  put16(u, 6, fold(sum16(u.data(), u.size(), pseudo_sum(src, dst, k_proto_udp, u.size()))));
  return ipv4(src, dst, k_proto_udp, u);
}

// What the tests look at in a packet the stack sent.
struct parsed_ip {
  uint32_t src = 0, dst = 0;
  uint8_t proto = 0, ttl = 0;
  uint16_t id = 0;
  bool more_fragments = false;
  uint16_t frag_offset = 0;  // bytes
  bool header_checksum_ok = false;
  bytes payload;  // after the IP header
};

inline std::optional<parsed_ip> parse_ip(const bytes &p) {
  if (p.size() < 20 || (p[0] >> 4) != 4) return std::nullopt;
  size_t hlen = size_t(p[0] & 0x0f) * 4;
  if (hlen < 20 || p.size() < hlen || get16(p, 2) != p.size()) return std::nullopt;
  parsed_ip r;
  r.src = get32(p, 12);
  r.dst = get32(p, 16);
  r.proto = p[9];
  r.ttl = p[8];
  r.id = get16(p, 4);
  r.more_fragments = (p[6] & 0x20) != 0;
  r.frag_offset = uint16_t((get16(p, 6) & 0x1fff) * 8);
  r.header_checksum_ok = fold(sum16(p.data(), hlen)) == 0;
  r.payload.assign(p.begin() + long(hlen), p.end());
  return r;
}

struct parsed_tcp {
  uint16_t sport = 0, dport = 0;
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
  uint16_t mss = 0;  // from a SYN's option, 0 if none
  int wscale = -1;   // a SYN's window scale shift, -1 if none
  bool checksum_ok = false;
  bytes data;
};

inline std::optional<parsed_tcp> parse_tcp(const parsed_ip &ip) {
  const bytes &t = ip.payload;
  if (ip.proto != k_proto_tcp || t.size() < 20) return std::nullopt;
  size_t hlen = size_t(t[12] >> 4) * 4;
  if (hlen < 20 || t.size() < hlen) return std::nullopt;
  parsed_tcp r;
  r.sport = get16(t, 0);
  r.dport = get16(t, 2);
  r.seq = get32(t, 4);
  r.ack = get32(t, 8);
  r.flags = t[13];
  for (size_t i = 20; i < hlen;) {
    uint8_t kind = t[i];
    if (kind == 0) break;
    if (kind == 1) {
      i++;
      continue;
    }
    if (i + 1 >= hlen || t[i + 1] < 2) break;
    if (kind == 2 && t[i + 1] == 4 && i + 4 <= hlen) r.mss = get16(t, i + 2);
    if (kind == 3 && t[i + 1] == 3 && i + 3 <= hlen) r.wscale = t[i + 2];
    i += t[i + 1];
  }
  r.checksum_ok =
      fold(sum16(t.data(), t.size(), pseudo_sum(ip.src, ip.dst, k_proto_tcp, t.size()))) == 0;
  r.data.assign(t.begin() + long(hlen), t.end());
  return r;
}

struct parsed_udp {
  uint16_t sport = 0, dport = 0;
  bool checksum_ok = false;
  bytes data;
};

// A whole (unfragmented or reassembled) UDP datagram.
inline std::optional<parsed_udp> parse_udp(uint32_t src, uint32_t dst, const bytes &u) {
  if (u.size() < 8 || get16(u, 4) != u.size()) return std::nullopt;
  parsed_udp r;
  r.sport = get16(u, 0);
  r.dport = get16(u, 2);
  r.checksum_ok = fold(sum16(u.data(), u.size(), pseudo_sum(src, dst, k_proto_udp, u.size()))) == 0;
  r.data.assign(u.begin() + 8, u.end());
  return r;
}

}  // namespace vel::test

#endif
