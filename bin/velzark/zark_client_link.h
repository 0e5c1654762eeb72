/*
 * zark_client_link: one attempt of client mode to reach an exit node, as
 * the client manager sees it: negotiating, then ready (packets flow both
 * ways) or failed with an error code. The daemon's is zark_peer_client;
 * tests put scripted links in its place.
 *
 * Threads: the manager's thread calls every member; a link's own threads
 * change what ready(), error() and last_heard() report and call
 * zark_wake::notify() on the attempt's wake when they do.
 */
#ifndef ZARK_CLIENT_LINK_H
#define ZARK_CLIENT_LINK_H

#include <chrono>
#include <memory>
#include <string>

#include "zark_packet.h"

namespace vel {

class zark_tun;
class zark_wake;

class zark_client_link {
 public:
  virtual ~zark_client_link() = default;

  virtual bool ready() const = 0;
  // 0 while negotiating or ready; the reason the attempt gave up otherwise.
  virtual int error() const = 0;
  // One datagram, or a run of datagrams: how many were sent, or -1.
  virtual int send(const char *data, int len) = 0;
  virtual int send_batch(const zark_packet *datagrams, int count) = 0;
  // When the last datagram from the exit node arrived; the time the link
  // became ready until then.
  virtual std::chrono::steady_clock::time_point last_heard() const = 0;
  // The exit node's public address, for log lines; empty until known.
  virtual std::string exit_node() const = 0;
  // The network changed under the link: its routes that bypass the tunnel
  // must follow the new gateway.
  virtual void follow_gateway() = 0;
};

// What the manager asks for in one attempt.
struct zark_client_attempt {
  std::string country;
  std::shared_ptr<zark_tun> tun;
  // A lost connection is being replaced: the tunnel's routes stand, so the
  // routes that bypass it are made as soon as their addresses are known,
  // before the connectivity checks need them.
  bool replacing = false;
  // The user wants no plain tunnel: an exit node that would give one is
  // refused (error k_client_error_not_encrypted) before any packet goes to it.
  bool require_encryption = false;
  // Notified whenever the link's readiness or error changes.
  zark_wake *wake = nullptr;
};

}  // namespace vel

#endif
