/*
 * zark_tunnel_plan: the tunnel's addressing plan and MTU, shared by both
 * ends of a peer connection: the client's TUN device and the exit node's
 * stack interface. Plain constants, so that neither side drags in the
 * other's headers.
 *
 *   10.155.0.0/16  the tunnel network
 *   10.155.0.1     the TUN device's peer in client mode, and the gateway of
 *                  the exit node's stack interface
 *   10.155.0.2     the exit node's stack address
 *   10.155.X.Y     a client's own tunnel address, drawn at random
 */
#ifndef ZARK_TUNNEL_PLAN_H
#define ZARK_TUNNEL_PLAN_H

#include <stddef.h>
#include <stdint.h>

namespace vel {

// Host byte order.
inline constexpr uint32_t k_zark_tunnel_net = 0x0a9b0000;
inline constexpr uint32_t k_zark_tunnel_mask = 0xffff0000;
inline constexpr uint32_t k_zark_tunnel_gw = 0x0a9b0001;
inline constexpr uint32_t k_zark_lwip_addr = 0x0a9b0002;

inline constexpr const char *k_zark_tunnel_peer_text = "10.155.0.1";

// One MTU for the TUN device, the stack interface and every packet that
// crosses an ICE connection (bytes).
inline constexpr uint16_t k_zark_tunnel_mtu = 1000;

// Names the kernel gives the client's TUN devices ("tun0", "tun1", ...). No
// ICE candidate may ever be gathered on them.
inline constexpr const char *k_zark_tun_name_prefix = "tun";

// The client's tunnel address 10.155.X.Y drawn from r (a value below 2^31):
// X from bits 16 to 23, Y from bits 24 to 30. Host byte order.
constexpr uint32_t zark_tunnel_addr_from_rand(uint32_t r) {
  return k_zark_tunnel_net | (((r >> 16) & 0xffu) << 8) | ((r >> 24) & 0xffu);
}

// A drawn address that some other party of the tunnel network already
// uses: the network's own address, the peer/gateway and the stack.
constexpr bool zark_tunnel_addr_reserved(uint32_t addr) {
  return addr == k_zark_tunnel_net || addr == k_zark_tunnel_gw || addr == k_zark_lwip_addr;
}

// Whether an exit node takes addr (host byte order) as a client's tunnel
// address: inside the tunnel network and none of its own, the gateway's,
// the stack's or the broadcast address.
constexpr bool zark_tunnel_client_addr_ok(uint32_t addr) {
  return (addr & k_zark_tunnel_mask) == k_zark_tunnel_net && !zark_tunnel_addr_reserved(addr) &&
         addr != (k_zark_tunnel_net | ~k_zark_tunnel_mask);
}

}  // namespace vel

#endif
