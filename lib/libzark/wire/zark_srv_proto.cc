/*
 * zark_srv_proto: request codes, command names and replies (see the header).
 * Threads: any.
 */
#include "zark_srv_proto.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>

namespace vel {

namespace {
struct command_name {
  int code;
  const char *name;
};
constexpr command_name k_commands[] = {
    {k_srv_zark_check, "zark_check"},
    {k_srv_zark_execute, "zark_execute"},
    {k_srv_ping, "ping"},
};
}  // namespace

int zark_srv_request_code(const char *request, size_t len) {
  if (len == 0) return -1;
  return static_cast<int8_t>(request[0]);
}

const char *zark_srv_command_name(int code) {
  for (const command_name &c : k_commands)
    if (c.code == code) return c.name;
  return nullptr;
}

ssize_t zark_srv_format_reply(char *buf, size_t size, int code, int status) {
  if (size < 2) {
    errno = ENOBUFS;
    return -1;
  }
  buf[0] = static_cast<char>(code);
  // snprintf needs room for its zero, which is not sent.
  int n = snprintf(buf + 1, size - 1, "%s %d", k_srv_status_tag, status);
  if (n < 0) return -1;
  if (static_cast<size_t>(n) >= size - 1) {
    errno = ENOBUFS;
    return -1;
  }
  return 1 + n;
}

}  // namespace vel
