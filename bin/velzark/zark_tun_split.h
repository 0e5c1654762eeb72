/*
 * zark_tun_split: what the TUN device hands out with its offloads on, made
 * into the plain IPv4 packets the tunnel carries. The kernel leaves TCP and
 * UDP checksums to the device (zark_tun_complete_checksum) and hands out
 * TCP data of up to 64 KiB as one packet with the segment size beside it
 * (GSO); zark_tun_split cuts such a packet into the segments the kernel
 * would have sent: the same headers, each with its own length,
 * identification, sequence number and checksums, FIN and PSH on the last
 * only, CWR on the first only. One large read then stands for dozens of
 * packets, and the kernel's TCP sends in large steps.
 *
 * Pure: no descriptor. Threads: one owner (the TUN reader).
 */
#ifndef ZARK_TUN_SPLIT_H
#define ZARK_TUN_SPLIT_H

#include <stddef.h>
#include <stdint.h>

#include "zark_tun_coalesce.h"

namespace vel {

// Fills in the checksum a packet's header says the kernel left to the
// device (flags NEEDS_CSUM); false when its offsets do not fit the packet.
bool zark_tun_complete_checksum(uint8_t *pkt, size_t len, const zark_vnet_hdr &hdr);

class zark_tun_split {
 public:
  // Takes a GSO TCPv4 packet to cut; it must stay in place until next()
  // has handed out its last segment. False when it is not one (not IPv4
  // TCP, a segment size of 0, headers that do not fit).
  bool start(const uint8_t *pkt, size_t len, const zark_vnet_hdr &hdr);
  bool pending() const { return m_pkt != nullptr; }
  // The next segment, into out: its length; 0 when none is left or it does
  // not fit size.
  size_t next(uint8_t *out, size_t size);

 private:
  const uint8_t *m_pkt = nullptr;
  size_t m_len = 0;
  size_t m_hdr = 0;  // IP and TCP header
  size_t m_ihl = 0;
  size_t m_mss = 0;
  size_t m_offset = 0;  // of the next segment's data
  unsigned m_index = 0;
};

}  // namespace vel

#endif
