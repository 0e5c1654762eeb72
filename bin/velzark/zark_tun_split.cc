/*
 * zark_tun_split: the TUN device's offloaded packets made plain (see
 * zark_tun_split.h). Threads: the owner's only.
 */
#include "zark_tun_split.h"

#include <string.h>

#include <algorithm>

#include "zark_be.h"
#include "zark_inet_sum.h"

namespace vel {

namespace {

// Copied without a byte swap, unlike the zark_store_be16 fields: the sum goes out in the order it
// was added up.
void store_sum(uint8_t *at, uint16_t v) { memcpy(at, &v, 2); }

}  // namespace

bool zark_tun_complete_checksum(uint8_t *pkt, size_t len, const zark_vnet_hdr &hdr) {
  if ((hdr.flags & k_vnet_needs_csum) == 0) return true;
  const size_t start = hdr.csum_start, at = size_t(hdr.csum_start) + hdr.csum_offset;
  if (start >= len || at + 2 > len) return false;
  // The field holds the pseudo-header's sum already. A sum of zero goes as
  // all ones, as the kernel writes it: zero in a UDP header means none.
  uint16_t sum = uint16_t(~zark_ones_fold(zark_ones_sum(pkt + start, len - start)));
  store_sum(pkt + at, sum != 0 ? sum : 0xffff);
  return true;
}

bool zark_tun_split::start(const uint8_t *pkt, size_t len, const zark_vnet_hdr &hdr) {
  m_pkt = nullptr;
  // The ECN bit is masked off first, so 0x81 passes like 0x01. A gso_size of 0 must not get
  // through: next() would never advance m_offset.
  if ((hdr.gso_type & ~k_vnet_gso_ecn) != k_vnet_gso_tcpv4 || hdr.gso_size == 0) return false;
  if (len < 40 || (pkt[0] >> 4) != 4 || pkt[9] != k_ip_proto_tcp) return false;
  const size_t ihl = size_t(pkt[0] & 0x0f) * 4;
  if (ihl < 20 || len < ihl + 20) return false;
  // The high nibble counts 32-bit words: 0x80 gives 32 bytes, so with a 20-byte IP header hdr_len
  // is 52.
  const size_t hdr_len = ihl + size_t(pkt[ihl + 12] >> 4) * 4;
  if (hdr_len < ihl + 20 || hdr_len > len) return false;
  m_pkt = pkt;
  m_len = len;
  m_ihl = ihl;
  m_hdr = hdr_len;
  m_mss = hdr.gso_size;
  m_offset = hdr_len;
  m_index = 0;
  return true;
}

size_t zark_tun_split::next(uint8_t *out, size_t size) {
  if (m_pkt == nullptr) return 0;
  // With m_len 2852, m_hdr 52 and m_mss 1200, the calls carry 1200, 1200 and 400 bytes from
  // offsets 52, 1252 and 2452. A packet without data still yields one segment, its headers alone.
  const size_t data = std::min(m_mss, m_len - m_offset);
  const size_t total = m_hdr + data;
  if (total > size) {
    m_pkt = nullptr;
    return 0;
  }
  memcpy(out, m_pkt, m_hdr);
  memcpy(out + m_hdr, m_pkt + m_offset, data);
  const bool last = m_offset + data >= m_len;

  zark_store_be16(out + 2, uint16_t(total));
  zark_store_be16(out + 4, uint16_t(zark_load_be16(m_pkt + 4) + m_index));
  // Zeroed before summing, since the sum covers this field too.
  zark_store_be16(out + 10, 0);
  store_sum(out + 10, uint16_t(~zark_ones_fold(zark_ones_sum(out, m_ihl))));

  uint8_t *th = out + m_ihl;
  // Adds the data bytes already handed out, 2400 for the third segment above; the cast wraps at
  // 2^32 as sequence numbers do.
  zark_store_be32(th + 4, uint32_t(zark_load_be32(m_pkt + m_ihl + 4) + (m_offset - m_hdr)));
  if (!last) th[13] &= uint8_t(~(k_tcp_fin | k_tcp_psh));
  if (m_index > 0) th[13] &= uint8_t(~k_tcp_cwr);
  zark_store_be16(th + k_tcp_csum_offset, 0);
  const size_t tcp_len = total - m_ihl;
  // Computed afresh over the whole segment, so whatever partial sum the kernel left in the field
  // does not matter.
  store_sum(th + k_tcp_csum_offset,
            uint16_t(~zark_ones_fold(
                zark_ones_sum(th, tcp_len, zark_ones_pseudo_v4(out, k_ip_proto_tcp, tcp_len)))));

  m_offset += data;
  m_index++;
  if (last) m_pkt = nullptr;
  return total;
}

}  // namespace vel
