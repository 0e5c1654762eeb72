/*
 * The socket side of the UI control library, one request per call. Kept apart
 * from the entry points so that the reply evaluation touches no socket.
 * Threads: any.
 */
#ifndef UI_CTL_OS_H
#define UI_CTL_OS_H

#include <stddef.h>

#include <memory>
#include <string>

#include "zark_ctl_proto.h"
#include "zark_srv_proto.h"

namespace ui_ctl {

// The service's stream socket and the daemon's datagram socket, relative to
// the working directory that ODR_libinit made current.
inline constexpr const char *k_srv_sock = vel::k_srv_sock;
inline constexpr const char *k_ctl_sock = vel::k_ctl_sock;

// Requests are built in, and the service's reply received into, this many
// bytes; the first byte is the command code.
inline constexpr size_t k_request_size = 4096;

// The service's command code of the status query, and the daemon's message
// type of a control command.
inline constexpr char k_cmd_zark_check = vel::k_srv_zark_check;
inline constexpr char k_msg_zark_ctl = vel::k_msg_zark_ctl;

// Sends the request (command byte then text, at most k_request_size bytes) to
// the service and returns its reply: the received bytes, the echoed command
// byte included. False after a logged socket failure.
bool srv_request(const char *request, size_t len, std::string *reply);

// Sends one datagram to the daemon's control socket; failures are logged.
void ctl_send(const char *datagram, size_t len);

}  // namespace ui_ctl

#endif
