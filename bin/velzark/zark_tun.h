/*
 * zark_tun: the TUN device of one client session. It draws the tunnel
 * address 10.155.X.Y, has the device configured (address pair, MTU), and
 * hands the tunnel raw IPv4 packets, one per call, and takes them from it.
 *
 * IPv6: the tunnel carries IPv4 only, and a device of the tunnel's MTU can
 * carry no IPv6 at all. So that IPv6 traffic does not leave around the
 * tunnel, a second device of IPv6's minimum MTU takes it once the
 * connection stands (route_ipv6); every packet that reaches it is answered
 * with ICMPv6 "no route". Both devices, and every route through them, go
 * away when the object does, or when the process dies.
 *
 * The device carries a virtio-net header in front of each packet, both
 * ways, so that TCP goes through it in large steps:
 * - writes: the packets of one receive run are held (hold_write) and
 *   written when the run ends (write_held) or when 16 are held,
 *   consecutive TCP segments of one flow merged into one write
 *   (zark_tun_coalesce), so the kernel's receive path runs once per run of
 *   segments and its acknowledgement leaves before the sender's burst ends;
 * - reads: the kernel hands out TCP data of up to 64 KiB at once and leaves
 *   checksums to the device; tun_read hands it on as the plain segments the
 *   tunnel carries (zark_tun_split), one per call.
 * A device adopted from elsewhere has no header and no offloads.
 *
 * Threads: made and destroyed on the client manager's thread, which alone
 * (g_role_tun_reader) reads (tun_read waits at most a second, so it can see a stop request);
 * writes come from the ICE library's thread (g_role_ice). The descriptors are
 * non-blocking; a read and a write may run at the same time.
 */
#ifndef ZARK_TUN_H
#define ZARK_TUN_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "odr_fd.h"
#include "zark_thread_roles.h"
#include "zark_tun_coalesce.h"
#include "zark_tun_split.h"

struct vtc_handle;

namespace vel {

class zark_os;

class zark_tun {
  struct passkey {};

 public:
  // Opens and configures the device. Null when it cannot be opened (logged).
  static std::shared_ptr<zark_tun> open();
  // Takes over descriptors opened elsewhere, already configured (tests: a
  // datagram socket pair stands in for each device). fd6 may be invalid.
  static std::shared_ptr<zark_tun> adopt(odr_fd fd, odr_fd fd6, std::string local_ip);

  explicit zark_tun(passkey);
  // "Close tun(4)."; closing removes the devices and their routes.
  ~zark_tun();
  zark_tun(const zark_tun &) = delete;
  zark_tun &operator=(const zark_tun &) = delete;

  const std::string &local_ip() const { return m_local_ip; }
  const std::string &peer_ip() const { return m_peer_ip; }
  const std::string &name() const { return m_name; }

  // Waits up to a second for a packet: 1 readable, 0 time-out, -1 failure.
  int is_readable();
  // One IPv4 packet of at most size bytes: its length, -2 when none came
  // within a second, -1 on a read error (logged). IPv6 packets are answered
  // here and never returned.
  ssize_t tun_read(void *buf, size_t size) REQUIRES(g_role_tun_reader);
  // One more packet without waiting (the rest of a burst): its length, -2
  // when the device is empty, -1 on a read error (logged).
  ssize_t tun_read_nowait(void *buf, size_t size) REQUIRES(g_role_tun_reader);
  // One packet of the current receive run, written by write_held at the
  // latest. A failed write is not logged: the packet is lost, as on a wire.
  void hold_write(const void *pkt, size_t len) REQUIRES(g_role_ice);
  // The receive run has ended: every held packet goes to the device.
  void write_held() REQUIRES(g_role_ice);

  // Routes IPv6 into the IPv6 device (see above); a machine without IPv6
  // gets a log line, once per process.
  void route_ipv6();

 private:
  // Logs a failed read of the tunnel device (errno e); -1.
  ssize_t read_failed(int e);
  bool open_devices();
  // Reads every waiting packet of the IPv6 device and answers each.
  void answer_ipv6();
  // One packet of at most size bytes, without the device's header: the
  // next segment of a large packet, or what read(2) gives. -1 with errno
  // EAGAIN also for a packet that cannot be handed on (dropped).
  ssize_t read_packet(void *buf, size_t size) REQUIRES(g_role_tun_reader);
  ssize_t dropped_from_device(const zark_vnet_hdr &hdr, size_t len) REQUIRES(g_role_tun_reader);
  static int write_unit(const struct iovec *iov, int iovcnt, void *self);
  void write_alone(const uint8_t *pkt, size_t len) REQUIRES(g_role_ice);

  std::shared_ptr<zark_os> m_os;
  struct vtc_handle *m_log;
  odr_fd m_fd;
  odr_fd m_fd6;  // the IPv6 device; invalid without IPv6
  std::string m_name;
  std::string m_name6;
  std::string m_local_ip;
  std::string m_peer_ip;
  // Reads since the IPv6 device was last looked at.
  unsigned m_reads GUARDED_BY(g_role_tun_reader) = 0;
  bool m_found_empty = false;  // reader thread only: the last read without waiting found nothing
  // The device takes and gives a virtio-net header with each packet.
  bool m_vnet_hdr = false;
  // A large TCP packet read from the device, handed on segment by segment.
  std::vector<uint8_t> m_large GUARDED_BY(g_role_tun_reader);
  zark_tun_split m_split GUARDED_BY(g_role_tun_reader);
  bool m_drop_logged GUARDED_BY(g_role_tun_reader) = false;
  zark_tun_coalesce m_held GUARDED_BY(g_role_ice);
  bool m_merge_refused_logged GUARDED_BY(g_role_ice) = false;
};

// The tunnel address drawn from r, drawing again through next() while it is
// one of the tunnel network's reserved addresses. Dotted text.
std::string zark_tun_pick_address(int (*next)());

}  // namespace vel

#endif
