/*
 * zark_icmp_probe: the client's echo probe and the test for its reply (see
 * zark_icmp_probe.h).
 */
#include "zark_icmp_probe.h"

#include <arpa/inet.h>
#include <string.h>

#include "zark_inet_sum.h"

namespace vel {

namespace {

// An IPv4 header without options, as the request is built; a reply may carry a longer one.
constexpr size_t k_ip_header = 20;
constexpr size_t k_icmp_header = 8;
constexpr uint8_t k_proto_icmp = 1;
constexpr uint8_t k_echo_request = 8;
constexpr uint8_t k_echo_reply = 0;
constexpr uint8_t k_ttl = 64;
// A payload that names the sender for whoever captures it.
constexpr char k_payload[] = "velzark-probe";

void put16(uint8_t *p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

uint16_t get16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }

}  // namespace

uint16_t zark_inet_checksum(const uint8_t *data, size_t len) {
  return zark_inet_fold(zark_inet_sum(data, len));
}

std::vector<uint8_t> zark_icmp_probe_request(const std::string &local, const std::string &peer,
                                             uint16_t sequence) {
  struct in_addr src, dst;
  if (inet_pton(AF_INET, local.c_str(), &src) != 1 || inet_pton(AF_INET, peer.c_str(), &dst) != 1)
    return {};
  // Leaves out the terminating NUL: 13 payload bytes, so the packet is 20 + 8 + 13 = 41 bytes.
  const size_t payload = sizeof k_payload - 1;
  std::vector<uint8_t> pkt(k_ip_header + k_icmp_header + payload, 0);
  uint8_t *ip = pkt.data();
  // Version 4 and a header of five 32-bit words, 20 bytes.
  ip[0] = 0x45;
  put16(ip + 2, uint16_t(pkt.size()));
  put16(ip + 4, sequence);  // the IP identifier only has to differ between packets
  ip[8] = k_ttl;
  ip[9] = k_proto_icmp;
  memcpy(ip + 12, &src, 4);
  memcpy(ip + 16, &dst, 4);
  // Summed while the checksum field is still zero from the vector's fill, and after every other
  // header field is set.
  put16(ip + 10, zark_inet_checksum(ip, k_ip_header));
  uint8_t *icmp = ip + k_ip_header;
  icmp[0] = k_echo_request;
  put16(icmp + 4, k_probe_echo_id);
  put16(icmp + 6, sequence);
  memcpy(icmp + k_icmp_header, k_payload, payload);
  // Covers the ICMP header and payload but not the IP header, so it comes after the payload copy.
  put16(icmp + 2, zark_inet_checksum(icmp, k_icmp_header + payload));
  return pkt;
}

bool zark_icmp_probe_is_reply(const uint8_t *pkt, size_t len, uint32_t peer_be) {
  if (len < k_ip_header || (pkt[0] >> 4) != 4) return false;
  // The length field counts 32-bit words: a first byte of 0x46 gives 24, and the ICMP header then
  // starts at byte 24.
  const size_t ihl = size_t(pkt[0] & 0x0f) * 4;
  if (ihl < k_ip_header || len < ihl + k_icmp_header || pkt[9] != k_proto_icmp) return false;
  if (memcmp(pkt + 12, &peer_be, 4) != 0) return false;
  const uint8_t *icmp = pkt + ihl;
  // The sequence number is not compared, so a late reply to an earlier probe counts too.
  return icmp[0] == k_echo_reply && icmp[1] == 0 && get16(icmp + 4) == k_probe_echo_id;
}

}  // namespace vel
