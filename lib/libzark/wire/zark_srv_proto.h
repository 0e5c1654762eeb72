/*
 * zark_srv_proto: the service socket's protocol, shared by the service and
 * its client (libzark.so), without any I/O. A client
 * connects, sends one request whose first byte is the command code (further
 * bytes are ignored) and reads the reply: the code byte again, then the
 * status text "-s %d" without a terminating zero. The service then closes
 * the connection. An unknown code gets no reply at all.
 *
 *   code 0 "zark_check"    does the daemon run?          200 or 404
 *   code 2 "zark_execute"  make sure the daemon runs     200 or 503
 *   code 3 "ping"          is the service alive?         200
 *
 * The codes are the message types of the daemon's control socket; code 1
 * ("zark_ctl") belongs to the daemon alone.
 * Threads: none of its own; pure functions.
 */
#ifndef ZARK_SRV_PROTO_H
#define ZARK_SRV_PROTO_H

#include <stddef.h>
#include <sys/types.h>

#include "zark_ctl_proto.h"

namespace vel {

inline constexpr const char *k_srv_sock = "velzark_srv.sock";

inline constexpr int k_srv_zark_check = k_msg_zark_check;
inline constexpr int k_srv_zark_execute = k_msg_zark_execute;
inline constexpr int k_srv_ping = k_msg_ping;

// The reply's status word comes after this one: "-s 200".
inline constexpr const char *k_srv_status_tag = "-s";

inline constexpr int k_srv_status_ok = 200;
inline constexpr int k_srv_status_not_running = 404;
inline constexpr int k_srv_status_unavailable = 503;

inline constexpr size_t k_srv_request_max = 4096;  // bytes read per connection
inline constexpr size_t k_srv_reply_size = 4096;   // bytes of the reply buffer

// The command code of a request of len >= 1 bytes: its first byte read as a
// signed 8-bit number, so bytes from 128 up are negative (unknown) codes.
int zark_srv_request_code(const char *request, size_t len);

// "zark_check", "zark_execute" or "ping"; nullptr for any other code.
const char *zark_srv_command_name(int code);

// Writes the reply to code with status into buf: the length, or -1 when it
// does not fit.
ssize_t zark_srv_format_reply(char *buf, size_t size, int code, int status);

}  // namespace vel

#endif
