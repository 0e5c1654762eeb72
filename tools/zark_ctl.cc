/*
 * zark_ctl: sends one datagram to the daemon's control socket, for tests and
 * demonstrations. Nothing comes back; the daemon's log and status file show
 * what it did.
 *
 *   zark_ctl [-s socket] TYPE [TEXT]   the byte TYPE (-128..255), then TEXT
 *   zark_ctl [-s socket] -n SIZE TYPE [TEXT]
 *                                      the same, padded with 'a' to SIZE bytes
 *   zark_ctl [-s socket] -x HEX        exactly the bytes given in hex ("" sends
 *                                      an empty datagram)
 *
 * Threads: one.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "odr_fd.h"
#include "zark_build.h"
#include "zark_ctl_proto.h"

namespace {

constexpr size_t k_max_size = 65536;  // bytes; far above what the daemon receives

[[noreturn]] void usage() {
  fprintf(stderr,
          "usage: zark_ctl [-s socket] [-n size] TYPE [TEXT]\n"
          "       zark_ctl [-s socket] -x HEX\n"
          "default socket: %s/%s\n",
          ZARK_DIR_VAR, vel::k_ctl_sock);
  exit(2);
}

bool parse_long(const char *s, long lo, long hi, long *out) {
  char *end = nullptr;
  errno = 0;
  long v = strtol(s, &end, 0);
  if (errno != 0 || end == s || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

bool decode_hex(const char *hex, std::string *out) {
  size_t n = strlen(hex);
  if (n % 2 != 0) return false;
  for (size_t i = 0; i < n; i += 2) {
    char pair[3] = {hex[i], hex[i + 1], '\0'};
    char *end = nullptr;
    unsigned long v = strtoul(pair, &end, 16);
    if (end != pair + 2) return false;
    out->push_back((char)v);
  }
  return true;
}

}  // namespace

int main(int argc, char *argv[]) {
  std::string path = std::string(ZARK_DIR_VAR) + "/" + vel::k_ctl_sock;
  const char *hex = nullptr;
  long size = -1;
  int opt;
  while ((opt = getopt(argc, argv, "s:n:x:")) != -1) {
    switch (opt) {
      case 's':
        path = optarg;
        break;
      case 'n':
        if (!parse_long(optarg, 1, (long)k_max_size, &size)) usage();
        break;
      case 'x':
        hex = optarg;
        break;
      default:
        usage();
    }
  }

  std::string datagram;
  if (hex != nullptr) {
    if (optind != argc || size >= 0 || !decode_hex(hex, &datagram)) usage();
  } else {
    long type;
    if (optind >= argc || argc - optind > 2 || !parse_long(argv[optind], -128, 255, &type)) usage();
    datagram.push_back((char)type);
    if (optind + 1 < argc) datagram += argv[optind + 1];
    if (size >= 0) {
      if ((size_t)size < datagram.size()) usage();
      datagram.resize((size_t)size, 'a');
    }
  }

  struct sockaddr_un sun;
  memset(&sun, 0, sizeof sun);
  sun.sun_family = AF_UNIX;
  if (path.size() >= sizeof sun.sun_path) {
    fprintf(stderr, "zark_ctl: socket path too long: %s\n", path.c_str());
    return 1;
  }
  memcpy(sun.sun_path, path.c_str(), path.size());

  odr_fd sock(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) {
    fprintf(stderr, "zark_ctl: socket: %s\n", strerror(errno));
    return 1;
  }
  if (sendto(sock.get(), datagram.data(), datagram.size(), 0, (struct sockaddr *)&sun, sizeof sun) <
      0) {
    fprintf(stderr, "zark_ctl: sendto %s: %s\n", path.c_str(), strerror(errno));
    return 1;
  }
  return 0;
}
