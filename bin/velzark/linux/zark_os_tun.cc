/*
 * zark_os (TUN part): opening TUN devices and queueing the ip commands that
 * configure them.
 * Threads: the client manager's thread (one client session at a time); the
 * kept name has the gateway's lock.
 */
#include "zark_os_tun.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "cmdctl.h"
#include "vlck.h"
#include "vtc_log.h"
#include "zark_os.h"
#include "zark_tunnel_plan.h"

namespace vel {

namespace {
constexpr const char *k_ip_path = "/sbin/ip";
}  // namespace

std::vector<std::string> zark_tun_setup_commands(const std::string &device,
                                                 const std::string &local, const std::string &peer,
                                                 unsigned mtu) {
  return {fmt::format("{} addr add dev {} local {} peer {}\n", k_ip_path, device, local, peer),
          fmt::format("{} link set dev {} up mtu {}\n", k_ip_path, device, mtu)};
}

std::vector<std::string> zark_tun_ipv6_route_commands(const std::string &device, unsigned mtu) {
  return {fmt::format("{} link set dev {} up mtu {}\n", k_ip_path, device, mtu),
          fmt::format("{} -6 route add ::/1 dev {}\n", k_ip_path, device),
          fmt::format("{} -6 route add 8000::/1 dev {}\n", k_ip_path, device)};
}

int zark_os::tun_open(std::string *name, tun_kind kind, const char *pattern) {
  odr_fd fd(open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  if (!fd.valid()) {
    vtc_log(m_log, 0, "VELEC_00068: Opening /dev/net/tun: %d %s", errno, strerror(errno));
    return -1;
  }
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  // The tunnel's device takes runs of TCP segments as one write, which
  // needs the virtio-net header (zark_tun).
  if (kind == tun_kind::tunnel) ifr.ifr_flags |= IFF_VNET_HDR;
  // The kernel fills in the first free name of the series.
  snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", pattern);
  if (ioctl(fd.get(), TUNSETIFF, &ifr) != 0) {
    vtc_log(m_log, 0, "VELEC_00069: ioctl(TUNSETIFF): %d %s", errno, strerror(errno));
    return -1;
  }
  // The kernel may then hand out TCP data of up to 64 KiB as one packet and
  // leave checksums to the device (zark_tun makes them plain packets). A
  // kernel that refuses still gives plain packets.
  if (kind == tun_kind::tunnel && ioctl(fd.get(), TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4) != 0)
    vtc_log(m_log, 1, "ioctl(TUNSETOFFLOAD): %d %s: the device carries one packet per read.", errno,
            strerror(errno));
  ifr.ifr_name[IFNAMSIZ - 1] = '\0';
  if (kind == tun_kind::tunnel) {
    vlck_guard hold(m_gateway_lock);
    m_tun_name = ifr.ifr_name;
  }
  if (name != nullptr) *name = ifr.ifr_name;
  return fd.release();
}

std::string zark_os::tun_name() const {
  vlck_guard hold(m_gateway_lock);
  return m_tun_name;
}

void zark_os::tun_setup(const std::string &local, const std::string &peer) {
  for (const std::string &line :
       zark_tun_setup_commands(tun_name(), local, peer, k_zark_tunnel_mtu))
    (void)ODR_Execute(1, "%s", line.c_str());  // the controller logs a failure
}

void zark_os::route_add_ipv6_into(const std::string &device, unsigned mtu) {
  for (const std::string &line : zark_tun_ipv6_route_commands(device, mtu))
    (void)ODR_Execute(1, "%s", line.c_str());
}

}  // namespace vel
