/*
 * zark_tun_coalesce: one receive run's packets into the TUN device, merged
 * where the kernel can take them as one (see zark_tun_coalesce.h).
 * Threads: the owner's only.
 */
#include "zark_tun_coalesce.h"

#include <errno.h>
#include <string.h>

#include "zark_be.h"
#include "zark_inet_sum.h"

namespace vel {

namespace {

constexpr size_t k_ipv4_hdr = 20;  // merged packets carry no IP options
constexpr size_t k_tcp_min_hdr = 20;
constexpr uint16_t k_ip_mf_and_offset = 0x3fff;

// Runs looked back at for a packet's flow: more flows than this in one
// receive run are written unmerged, which is correct, only slower.
constexpr size_t k_flows_looked_at = 16;

// A run holds at most the device's held packets, so the space for them
// all is one allocation, made once.
constexpr size_t k_bytes_held = 128 * 1024;

uint64_t pseudo_sum(const uint8_t *ip, size_t tcp_len) {
  return zark_ones_pseudo_v4(ip, k_ip_proto_tcp, tcp_len);
}

bool same_bytes(const uint8_t *a, const uint8_t *b, size_t from, size_t to) {
  return memcmp(a + from, b + from, to - from) == 0;
}

const zark_vnet_hdr k_plain_hdr{};

}  // namespace

zark_tun_coalesce::zark_tun_coalesce() : m_bytes(k_bytes_held) { m_iov.reserve(k_max_packets + 2); }

bool zark_tun_coalesce::add(const uint8_t *pkt, size_t len) {
  if (m_count == k_max_packets || len > k_max_packet || len == 0) return false;
  if (m_used + len > m_bytes.size()) return false;
  memcpy(m_bytes.data() + m_used, pkt, len);
  held_packet &p = m_held[m_count];
  p = held_packet{};
  p.offset = uint32_t(m_used);
  p.size = uint32_t(len);
  classify(p);
  m_used += len;
  m_count++;
  return true;
}

bool zark_tun_coalesce::may_begin_run(const uint8_t *pkt, size_t len) {
  if (len < k_ipv4_hdr + k_tcp_min_hdr || pkt[0] != 0x45 || pkt[9] != k_ip_proto_tcp) return false;
  const uint8_t *th = pkt + k_ipv4_hdr;
  return th[13] == k_tcp_ack && k_ipv4_hdr + size_t(th[12] >> 4) * 4 < len;
}

// Which flow a packet is of (any IPv4 TCP packet), and whether it may merge.
void zark_tun_coalesce::classify(held_packet &p) const {
  const uint8_t *b = m_bytes.data() + p.offset;
  const size_t n = p.size;
  if (n < k_ipv4_hdr || (b[0] >> 4) != 4 || b[9] != k_ip_proto_tcp) return;
  const size_t ihl = size_t(b[0] & 0x0f) * 4;
  if (ihl < k_ipv4_hdr || n < ihl + k_tcp_min_hdr || zark_load_be16(b + 2) != n) return;
  memcpy(p.flow, b + 12, 8);
  memcpy(p.flow + 8, b + ihl, 4);
  p.tcp = true;

  if (ihl != k_ipv4_hdr || (zark_load_be16(b + 6) & k_ip_mf_and_offset) != 0) return;
  const uint8_t *th = b + ihl;
  const size_t doff = size_t(th[12] >> 4) * 4;
  if (doff < k_tcp_min_hdr || ihl + doff >= n) return;  // no payload: nothing to merge
  // ACK, PSH at most besides; no reserved bit, no ECN signal.
  if ((th[12] & 0x0f) != 0 || (th[13] & ~(k_tcp_ack | k_tcp_psh)) != 0 || !(th[13] & k_tcp_ack))
    return;
  // A damaged packet is left for the kernel to drop: a merged one would be
  // taken as checked.
  if (zark_ones_fold(zark_ones_sum(b, ihl)) != 0xffff) return;
  if (zark_ones_fold(zark_ones_sum(th, n - ihl, pseudo_sum(b, n - ihl))) != 0xffff) return;
  p.hdr_size = uint16_t(ihl + doff);
  p.payload = uint16_t(n - ihl - doff);
  p.seq = zark_load_be32(th + 4);
  p.psh = (th[13] & k_tcp_psh) != 0;
}

bool zark_tun_coalesce::extends(const run &r, const held_packet &p) const {
  const held_packet &first = m_held[r.first];
  if (r.closed || p.hdr_size == 0 || p.hdr_size != first.hdr_size) return false;
  if (p.seq != r.next_seq || p.payload > first.payload || r.total + p.payload > k_max_merged)
    return false;
  const uint8_t *a = m_bytes.data() + first.offset;
  const uint8_t *b = m_bytes.data() + p.offset;
  const size_t t = k_ipv4_hdr;
  // Everything but the lengths, IP identification, checksums, sequence
  // number and PSH must match: version, TOS, fragment bits, TTL, protocol,
  // addresses, ports, acknowledgement, window, urgent pointer and options.
  return same_bytes(a, b, 0, 2) && same_bytes(a, b, 6, 10) && same_bytes(a, b, 12, t + 4) &&
         same_bytes(a, b, t + 8, t + 13) && same_bytes(a, b, t + 14, t + 16) &&
         same_bytes(a, b, t + 18, first.hdr_size);
}

void zark_tun_coalesce::flush(write_fn write, void *user) {
  const bool merge = !m_merge_refused;
  std::array<run, k_max_packets> runs;
  size_t nruns = 0;
  for (size_t i = 0; i < m_count; i++) {
    const held_packet &p = m_held[i];
    m_next[i] = k_max_packets;
    // The newest run of the packet's flow, if it is recent.
    run *same_flow = nullptr;
    if (merge && p.tcp) {
      const size_t oldest = nruns > k_flows_looked_at ? nruns - k_flows_looked_at : 0;
      for (size_t k = nruns; k-- > oldest;) {
        if (memcmp(m_held[runs[k].first].flow, p.flow, sizeof p.flow) == 0 &&
            m_held[runs[k].first].tcp) {
          same_flow = &runs[k];
          break;
        }
      }
    }
    if (same_flow != nullptr && extends(*same_flow, p)) {
      m_next[same_flow->last] = i;
      same_flow->last = i;
      same_flow->count++;
      same_flow->total += p.payload;
      same_flow->next_seq += p.payload;
      if (p.psh || p.payload < m_held[same_flow->first].payload) same_flow->closed = true;
      continue;
    }
    run &r = runs[nruns++];
    r = run{};
    r.first = r.last = i;
    r.count = 1;
    r.total = p.size;
    r.next_seq = p.seq + p.payload;
    // A packet that cannot merge ends its flow's run: what follows it must
    // not be written before it.
    r.closed = p.hdr_size == 0 || p.psh;
  }
  for (size_t k = 0; k < nruns; k++) write_run(runs[k], write, user);
  m_count = 0;
  m_used = 0;
}

int zark_tun_coalesce::write_alone(size_t i, write_fn write, void *user) {
  const held_packet &p = m_held[i];
  struct iovec iov[2] = {{const_cast<zark_vnet_hdr *>(&k_plain_hdr), sizeof k_plain_hdr},
                         {m_bytes.data() + p.offset, p.size}};
  return write(iov, 2, user);
}

void zark_tun_coalesce::write_run(const run &r, write_fn write, void *user) {
  if (r.count == 1) {
    (void)write_alone(r.first, write, user);
    return;
  }
  const held_packet &first = m_held[r.first];
  const held_packet &last = m_held[r.last];
  const uint8_t *bytes = m_bytes.data();
  // The first segment's headers, rewritten for the whole run.
  uint8_t *h = m_merged_hdr.data();
  memcpy(h, bytes + first.offset, first.hdr_size);
  uint8_t *th = h + k_ipv4_hdr;
  zark_store_be16(h + 2, uint16_t(r.total));
  zark_store_be16(h + 10, 0);
  const uint16_t ip_sum = uint16_t(~zark_ones_fold(zark_ones_sum(h, k_ipv4_hdr)));
  memcpy(h + 10, &ip_sum, 2);
  if (last.psh) th[13] |= k_tcp_psh;
  // The kernel completes the TCP checksum per segment from the
  // pseudo-header's sum (CHECKSUM_PARTIAL).
  const uint16_t partial = zark_ones_fold(pseudo_sum(h, r.total - k_ipv4_hdr));
  memcpy(th + k_tcp_csum_offset, &partial, 2);

  m_vnet.flags = k_vnet_needs_csum;
  m_vnet.gso_type = k_vnet_gso_tcpv4;
  m_vnet.hdr_len = first.hdr_size;
  m_vnet.gso_size = first.payload;
  m_vnet.csum_start = uint16_t(k_ipv4_hdr);
  m_vnet.csum_offset = k_tcp_csum_offset;
  m_iov.clear();
  m_iov.push_back({&m_vnet, sizeof m_vnet});
  m_iov.push_back({h, first.hdr_size});
  for (size_t i = r.first; i != k_max_packets; i = m_next[i]) {
    const held_packet &p = m_held[i];
    m_iov.push_back({const_cast<uint8_t *>(bytes) + p.offset + p.hdr_size, p.payload});
  }
  if (write(m_iov.data(), int(m_iov.size()), user) != EINVAL) return;
  m_merge_refused = true;
  for (size_t i = r.first; i != k_max_packets; i = m_next[i]) (void)write_alone(i, write, user);
}

}  // namespace vel
