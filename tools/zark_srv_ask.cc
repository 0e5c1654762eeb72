/*
 * zark_srv_ask: one request to the service's stream socket, for tests. Sends
 * the bytes given in hex ("" sends nothing), closes its sending side, reads
 * the reply to its end and prints the code byte in hex, the rest of the
 * reply as it came, a blank and the seconds from connect to the end:
 *
 *   zark_srv_ask SOCKET HEX      e.g. "03" prints "03-s 200 0.00"
 *
 * Exit status 0 once connected, whatever the reply; 1 otherwise.
 * Threads: one.
 */
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "odr.h"
#include "odr_fd.h"

namespace {

constexpr int k_reply_wait_ms = 10000;  // a stuck service fails the test, not hangs it
constexpr size_t k_reply_max = 4096;    // bytes

double now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

bool from_hex(const char *hex, std::string &out) {
  size_t len = strlen(hex);
  if (len % 2 != 0) return false;
  for (size_t i = 0; i < len; i += 2) {
    unsigned byte;
    if (sscanf(hex + i, "%2x", &byte) != 1) return false;
    out.push_back((char)byte);
  }
  return true;
}

}  // namespace

int main(int argc, char *argv[]) {
  std::string request;
  struct sockaddr_un sun;
  if (argc != 3 || !from_hex(argv[2], request) || ODR_unix_address(argv[1], &sun) != 0) {
    fprintf(stderr, "usage: zark_srv_ask SOCKET HEX\n");
    return 1;
  }
  odr_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid() || connect(fd.get(), (struct sockaddr *)&sun, sizeof sun) != 0) {
    fprintf(stderr, "zark_srv_ask: %s: %s\n", argv[1], strerror(errno));
    return 1;
  }
  const double t0 = now();
  if (!request.empty() && send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) < 0)
    fprintf(stderr, "zark_srv_ask: send: %s\n", strerror(errno));
  shutdown(fd.get(), SHUT_WR);
  std::string reply;
  while (reply.size() < k_reply_max) {
    struct pollfd p = {fd.get(), POLLIN, 0};
    if (poll(&p, 1, k_reply_wait_ms) <= 0) {
      fprintf(stderr, "zark_srv_ask: no end of the reply within %d ms\n", k_reply_wait_ms);
      break;
    }
    char buf[k_reply_max];
    ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, (size_t)n);
  }
  if (!reply.empty()) printf("%02x%s", (unsigned char)reply[0], reply.c_str() + 1);
  printf(" %.2f\n", now() - t0);
  return 0;
}
