/*
 * TCP socket helpers: connecting with a time limit over every resolved
 * address, numeric names of socket addresses (access-log lines), blocking
 * mode, send/receive time limits and TCP_NODELAY. Called from any thread
 * (HTTPS requests, proxy threads); keeps no state of its own.
 */
#include "vtcp.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "odr_fd.h"
#include "vas.h"

namespace {

constexpr double kDefaultConnectSeconds = 10.0;
constexpr int kDefaultIoSeconds = 30;
constexpr char kMappedV4Prefix[] = "::ffff:";

// The monotonic clock keeps deadlines right when the wall clock is set forward or back during a
// wait.
double mono_now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

/* Waits until a started connect finishes, at most tmo seconds. 1 writable,
 * 0 timed out, -1 poll failed. */
int wait_writable(int fd, double tmo) {
  // The deadline is fixed once, so a wait restarted after a signal gets only the time left, not
  // the full tmo again.
  const double deadline = mono_now() + tmo;
  for (;;) {
    double left = deadline - mono_now();
    if (left <= 0) return 0;
    struct pollfd pfd = {fd, POLLOUT, 0};
    // The cast drops the fraction and the added 1 makes up for it: 0.0004 s left becomes 0 + 1 = 1
    // ms. Without it the last fraction of a millisecond would be spent in a busy loop of
    // zero-length polls.
    int r = poll(&pfd, 1, static_cast<int>(left * 1000.0) + 1);
    if (r > 0) return 1;
    if (r == 0) continue; /* rounding: check the deadline again */
    if (errno != EINTR) return -1;
  }
}

}  // namespace

const char *VTCP_error_name(int code) {
  switch (code) {
    case VTCP_NO_ERROR:
      return "NO_ERROR";
    case VTCP_INVALID_FORMAT:
      return "INVALID_FORMAT";
    case VTCP_SELECT_TIMEOUT:
      return "SELECT_TIMEOUT";
    case VTCP_SOCKET_ERROR:
      return "SOCKET_ERROR";
    case VTCP_CONNECT_ERROR:
      return "CONNECT_ERROR";
    case VTCP_GETADDRINFO_ERROR:
      return "GETADDRINFO_ERROR";
    case VTCP_EMPTYADDRINFO:
      return "EMPTYADDRINFO";
    case VTCP_IOCTL_ERROR:
      return "IOCTL_ERROR";
    default:
      return "UNEXPECTED";
  }
}

const char *VTCP_error_text(int code, int sys_errno) {
  switch (code) {
    case VTCP_SOCKET_ERROR:
    case VTCP_CONNECT_ERROR:
    case VTCP_IOCTL_ERROR:
      return strerror(sys_errno);
    default:
      return "Unknown";
  }
}

// With nonblock set, a returned descriptor may still be connecting, so the caller has to wait for
// it to become writable and then read SO_ERROR. With nonblock 0, connect() itself waits and the
// descriptor is connected on return.
int vtcp_connect_one(const struct vss_entry *va, int nonblock, int *error, int *sys_errno) {
  CHECK_MAGIC(va, VSS_ENTRY_MAGIC);
  AN(error);
  AN(sys_errno);

  odr_fd fd(socket(va->va_family, va->va_socktype | SOCK_CLOEXEC, va->va_protocol));
  if (fd.get() < 0) {
    /* A family this host does not offer (IPv6 off) is not worth a line. */
    if (errno != EPROTONOSUPPORT && errno != EAFNOSUPPORT) perror("socket()");
    *error = VTCP_SOCKET_ERROR;
    *sys_errno = errno;
    return -1;
  }
  if (nonblock) {
    int on = 1;
    if (ioctl(fd.get(), FIONBIO, &on) != 0) {
      *error = VTCP_IOCTL_ERROR;
      *sys_errno = errno;
      return -1;
    }
  }
  int r =
      connect(fd.get(), reinterpret_cast<const struct sockaddr *>(&va->va_addr), va->va_addrlen);
  // EINPROGRESS is the normal answer of a non-blocking connect and counts as started; in blocking
  // mode it is a failure like any other errno.
  if (r != 0 && !(nonblock && errno == EINPROGRESS)) {
    *error = VTCP_CONNECT_ERROR;
    *sys_errno = errno;
    return -1;
  }
  // Going back to blocking mode does not stop the connect under way. It makes later reads and
  // writes wait for data, and poll() works the same in either mode.
  if (nonblock) {
    int off = 0;
    if (ioctl(fd.get(), FIONBIO, &off) != 0) {
      *error = VTCP_IOCTL_ERROR;
      *sys_errno = errno;
      return -1;
    }
  }
  return fd.release();
}

int VTCP_connect_timeout(const char *addr, int *error, int *sys_errno, double tmo) {
  AN(addr);
  AN(error);
  AN(sys_errno);
  // The negated test also catches NaN, which a plain tmo <= 0 would let through.
  if (!(tmo > 0)) tmo = kDefaultConnectSeconds;
  *error = VTCP_NO_ERROR;
  *sys_errno = 0;

  struct vss_entry **va = nullptr;
  int n = VSS_resolve(addr, nullptr, &va, error);
  int result = -1;
  // Addresses are tried in resolver order until one connects, each with the full tmo: three silent
  // addresses at 10 s take about 30 s. If all fail, the codes of the last one tried remain; if
  // resolving gave no entries, the loop is skipped and the resolver's code stands.
  for (int i = 0; i < n && result < 0; i++) {
    odr_fd fd(vtcp_connect_one(va[i], 1, error, sys_errno));
    if (fd.get() < 0) continue;
    int w = wait_writable(fd.get(), tmo);
    if (w == 0) {
      *error = VTCP_SELECT_TIMEOUT;
      *sys_errno = 0;
      continue;
    }
    if (w < 0) {
      *error = VTCP_CONNECT_ERROR;
      *sys_errno = errno;
      continue;
    }
    /* A refused or unreachable address is writable at once; take its error
     * here so that the next address gets its turn instead of the request
     * failing later on a dead socket. */
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
    if (soerr != 0) {
      *error = VTCP_CONNECT_ERROR;
      *sys_errno = soerr;
      continue;
    }
    *error = VTCP_NO_ERROR;
    *sys_errno = 0;
    result = fd.release();
  }
  VSS_free_list(va, n);

  // The connect limit carries over as the send and receive limit, cut to whole seconds: 2.9
  // becomes 2.
  if (result >= 0) VTCP_setTimeout(result, static_cast<int>(tmo));
  return result;
}

void VTCP_numeric_name(const struct sockaddr *addr, socklen_t addrlen, char *host, size_t hostlen,
                       char *port, size_t portlen) {
  AN(addr);
  AN(host);
  AN(port);
  // Both numeric flags keep this call from doing a name lookup, which could block the calling
  // thread.
  int r = getnameinfo(addr, addrlen, host, static_cast<socklen_t>(hostlen), port,
                      static_cast<socklen_t>(portlen), NI_NUMERICHOST | NI_NUMERICSERV);
  if (r != 0) {
    printf("getnameinfo = %d %s\n", r, gai_strerror(r));
    snprintf(host, hostlen, "%s", "Conversion");
    snprintf(port, portlen, "%s", "Failed");
    return;
  }
  const size_t plen = sizeof kMappedV4Prefix - 1;
  // The prefix is 7 characters, sizeof less the terminating zero. The text moves within its own
  // buffer, so the ranges may overlap and memmove is required; the extra 1 brings the terminating
  // zero along.
  if (strncmp(host, kMappedV4Prefix, plen) == 0)
    memmove(host, host + plen, strlen(host + plen) + 1);
}

// Reads errno, so it must directly follow the call whose result it is given.
void VTCP_Check(int result) {
  if (result == 0) return;
  if (errno == ECONNRESET || errno == ENOTCONN) return;
  VAS_Fail(__func__, __FILE__, __LINE__, "ioctl(FIONBIO) failed", errno);
}

int VTCP_blocking(int fd) {
  int off = 0;
  VTCP_Check(ioctl(fd, FIONBIO, &off));
  return 0;
}

int VTCP_nonblocking(int fd) {
  int on = 1;
  VTCP_Check(ioctl(fd, FIONBIO, &on));
  return 0;
}

// The limits apply to each blocking send or receive on its own, not to a whole transfer.
int VTCP_setTimeout(int fd, int seconds) {
  if (seconds <= 0) seconds = kDefaultIoSeconds;
  struct timeval tv;
  tv.tv_sec = seconds;
  tv.tv_usec = 0;
  AZ(setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv));
  AZ(setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv));
  return 0;
}

// Unlike the other setters here, a failure is returned to the caller as -1 with errno set.
int VTCP_nodelay(int fd) {
  int on = 1;
  return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}
