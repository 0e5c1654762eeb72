/*
 * zark_ctl_proto: the daemon's control datagram on "velzark.sock", shared by
 * its sender (libzark.so) and its receiver (the daemon). One datagram per
 * message: the type byte, read as a signed 8-bit number, then the command
 * text, not terminated; nothing is sent back. The service's request codes
 * use the same numbers (zark_srv_proto.h).
 * Threads: none; constants and pure functions.
 */
#ifndef ZARK_CTL_PROTO_H
#define ZARK_CTL_PROTO_H

#include <stddef.h>
#include <stdint.h>

namespace vel {

inline constexpr const char *k_ctl_sock = "velzark.sock";

// At most this many bytes of a datagram are received (type byte included).
inline constexpr size_t k_ctl_datagram_max = 1024;

// Message types.
enum : int32_t {
  k_msg_zark_check = 0,
  k_msg_zark_ctl = 1,  // the only type the daemon handles: a control command
  k_msg_zark_execute = 2,
  k_msg_ping = 3,
};

// The logged name of a message type, or nullptr for a number without one.
constexpr const char *zark_ctl_type_name(int32_t type) {
  switch (type) {
    case k_msg_zark_check:
      return "zark_check";
    case k_msg_zark_ctl:
      return "zark_ctl";
    case k_msg_zark_execute:
      return "zark_execute";
    case k_msg_ping:
      return "ping";
    default:
      return nullptr;
  }
}

// The first word of a control command's text. "client_start" takes the
// country code as its second word ("client_start KR") and, when the user
// requires an encrypted tunnel, k_cmd_word_encrypted as its third
// ("client_start KR encrypted"); the others take none.
inline constexpr const char *k_cmd_client_start = "client_start";
inline constexpr const char *k_cmd_word_encrypted = "encrypted";
inline constexpr const char *k_cmd_client_stop = "client_stop";
inline constexpr const char *k_cmd_server_start = "server_start";

}  // namespace vel

#endif
