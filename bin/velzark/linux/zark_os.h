/*
 * zark_os: the daemon's single OS object, created on first use and shared by
 * reference-counted pointers. It owns what the daemon holds of the host: the
 * control socket now; the default gateway, the TUN device and the host routes
 * join it later.
 * Threads: created by the main thread before the options are read; the
 * control-socket operations (ipc_create, ipc_recv) run on the control receive
 * thread only.
 */
#ifndef ZARK_OS_H
#define ZARK_OS_H

#include <sys/types.h>

#include <memory>
#include <string>

#include "zark_fd.h"

struct vtc_handle;

namespace vel {

class zark_os {
  struct passkey {};

 public:
  // Name of the control socket, relative to the working directory.
  static constexpr const char *k_ipc_path = "velzark.sock";

  // The shared instance; the first call creates it.
  static std::shared_ptr<zark_os> instance();

  explicit zark_os(passkey);
  ~zark_os();
  zark_os(const zark_os &) = delete;
  zark_os &operator=(const zark_os &) = delete;

  // The "os" log handle; start-up writes its pid-file messages through it.
  struct vtc_handle *log() const {
    return m_log;
  }

  // Creates the control socket: removes a stale file, binds, and when owner is
  // given hands the socket file to that user. 0, or -1 after logging.
  int ipc_create(const char *owner);

  // Waits up to one second for a datagram and receives at most size bytes of
  // it. Returns the bytes received, -2 when the second passed without data,
  // -1 on a wait error. When datagram_len is given it receives the datagram's
  // full length, which exceeds size when the datagram was cut.
  ssize_t ipc_recv(char *buf, size_t size, size_t *datagram_len = nullptr);

 private:
  // Makes user the owner of the socket file; the group is kept. A user that
  // does not exist or a failed change is logged and leaves root the owner.
  void ipc_set_owner(const char *user);

  struct vtc_handle *m_log;
  std::string m_default_gateway;  // dotted IPv4, filled by the route code later
  std::string m_tun_name;         // filled by the TUN code later
  std::string m_ipc_path;
  zark_fd m_ipc_fd;
};

}  // namespace vel

#endif
