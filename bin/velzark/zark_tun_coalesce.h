/*
 * zark_tun_coalesce: the packets of one receive run from the exit node, on
 * their way into the TUN device. They are held until the run ends, then
 * written; consecutive segments of one TCP flow go as one write: one large
 * segment behind a virtio-net header that tells the kernel it stands for
 * segments of the first one's size (GSO). The kernel's receive path
 * (netfilter, IP, TCP) then runs once per run of segments instead of once
 * per packet, which is most of what a download costs the client.
 *
 * Segments merge only where the kernel's own receive offload would merge
 * them: IPv4 without options or fragments, TCP with ACK and no other flag
 * but PSH on the last, the same addresses, ports, TOS, TTL, acknowledgement,
 * window and options, each starting where the last ended, all but the last
 * of the first one's size, valid checksums. Everything else is written alone
 * and unchanged, in order within its flow.
 *
 * Pure: no descriptor; writes go through a callback. Threads: one owner
 * (the ICE library's thread, which receives).
 */
#ifndef ZARK_TUN_COALESCE_H
#define ZARK_TUN_COALESCE_H

#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

#include <array>
#include <vector>

namespace vel {

// The header the device takes in front of each packet (struct
// virtio_net_hdr, in the host's byte order as a TUN device expects it).
struct zark_vnet_hdr {
  uint8_t flags = 0;
  uint8_t gso_type = 0;
  uint16_t hdr_len = 0;
  uint16_t gso_size = 0;
  uint16_t csum_start = 0;
  uint16_t csum_offset = 0;
};
static_assert(sizeof(zark_vnet_hdr) == 10);
// Its values (<linux/virtio_net.h>): the checksum is left to the taker, and
// the packet stands for TCPv4 segments of gso_size, ECN marks among them.
inline constexpr uint8_t k_vnet_needs_csum = 1;
inline constexpr uint8_t k_vnet_gso_tcpv4 = 1;
inline constexpr uint8_t k_vnet_gso_ecn = 0x80;

class zark_tun_coalesce {
 public:
  static constexpr size_t k_max_packets = 64;
  static constexpr size_t k_max_packet = 65535;
  // One merged write stays within an IPv4 packet's length.
  static constexpr size_t k_max_merged = 65535;

  // One write: header and packet bytes, in order; the header is iov[0].
  // 0 when the device took it, else the errno of the failed write.
  using write_fn = int (*)(const struct iovec *iov, int iovcnt, void *user);

  zark_tun_coalesce();

  // Copies one packet in. False when no more fit, or the packet is longer
  // than any IPv4 packet: write what is held, then add it again (a packet
  // too long is refused again, and the caller writes it alone).
  bool add(const uint8_t *pkt, size_t len);
  bool empty() const { return m_count == 0; }
  // Whether a packet could begin a merged run (a TCP data segment without
  // PSH), by its headers alone. One that cannot, arriving while nothing is
  // held, is best written at once: nothing would join it, and a round
  // trip's lone packet does not wait for the end of the run.
  static bool may_begin_run(const uint8_t *pkt, size_t len);
  size_t held() const { return m_count; }

  // Writes every held packet, merged where it can be, and holds none after.
  // A merged write the device refuses as invalid is written again packet
  // by packet, and from then on nothing is merged (a kernel without the
  // offload). Other failures lose the write, as a failed write of a
  // single packet would.
  void flush(write_fn write, void *user);
  bool merge_refused() const { return m_merge_refused; }

 private:
  struct held_packet {
    uint32_t offset = 0;  // in m_bytes
    uint32_t size = 0;
    uint16_t hdr_size = 0;  // IPv4 and TCP header; 0: cannot merge
    uint16_t payload = 0;
    uint32_t seq = 0;
    bool psh = false;
    bool tcp = false;       // IPv4 TCP: flow is known
    uint8_t flow[12] = {};  // addresses and ports
  };
  // Packets written as one: the first is held[first], the rest follow
  // through next[].
  struct run {
    size_t first = 0;
    size_t last = 0;
    size_t count = 0;
    size_t total = 0;  // bytes of the merged packet
    uint32_t next_seq = 0;
    bool closed = false;  // a short or PSH segment ended it
  };

  void classify(held_packet &p) const;
  bool extends(const run &r, const held_packet &p) const;
  void write_run(const run &r, write_fn write, void *user);
  int write_alone(size_t i, write_fn write, void *user);

  std::vector<uint8_t> m_bytes;
  size_t m_used = 0;
  std::array<held_packet, k_max_packets> m_held;
  std::array<size_t, k_max_packets> m_next{};
  size_t m_count = 0;
  bool m_merge_refused = false;
  std::vector<struct iovec> m_iov;
  // The merged packet's header: the first segment's, rewritten.
  zark_vnet_hdr m_vnet;
  std::array<uint8_t, 120> m_merged_hdr{};
};

}  // namespace vel

#endif
