/*
 * Tests of the TCP socket helpers on loopback: connecting with a time
 * limit, error codes and names, numeric names, blocking mode and options.
 */
#include "vtcp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "odr_fd.h"

namespace {

/* A loopback TCP socket bound to a port the system chose; closed at the end. */
class loopback_socket {
 public:
  // A negative backlog leaves the socket bound but not listening, so connections to it are
  // refused.
  explicit loopback_socket(int backlog) {
    m_fd.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in sin is still 0, which asks the system to choose a free one. getsockname then
    // writes the chosen port back into the same structure.
    bind(m_fd.get(), reinterpret_cast<struct sockaddr *>(&sin), sizeof sin);
    if (backlog >= 0) listen(m_fd.get(), backlog);
    socklen_t len = sizeof sin;
    getsockname(m_fd.get(), reinterpret_cast<struct sockaddr *>(&sin), &len);
    m_port = ntohs(sin.sin_port);
  }
  std::string host_port(const char *host = "127.0.0.1") const {
    return std::string(host) + ":" + std::to_string(m_port);
  }

 private:
  odr_fd m_fd;
  int m_port = 0;
};

TEST(VtcpTest, ErrorNamesAndTexts) {
  const char *names[] = {"NO_ERROR",      "INVALID_FORMAT",    "SELECT_TIMEOUT", "SOCKET_ERROR",
                         "CONNECT_ERROR", "GETADDRINFO_ERROR", "EMPTYADDRINFO",  "IOCTL_ERROR"};
  // The codes are consecutive from 0 to 7, so the position in the table is the code. Values just
  // outside on both sides must give "UNEXPECTED".
  for (int code = 0; code < 8; code++) EXPECT_STREQ(VTCP_error_name(code), names[code]);
  EXPECT_STREQ(VTCP_error_name(8), "UNEXPECTED");
  EXPECT_STREQ(VTCP_error_name(-1), "UNEXPECTED");

  EXPECT_STREQ(VTCP_error_text(VTCP_CONNECT_ERROR, ECONNREFUSED), strerror(ECONNREFUSED));
  EXPECT_STREQ(VTCP_error_text(VTCP_SOCKET_ERROR, EMFILE), strerror(EMFILE));
  EXPECT_STREQ(VTCP_error_text(VTCP_IOCTL_ERROR, EBADF), strerror(EBADF));
  // The system's text is used just for the connect, socket and ioctl codes. A timeout gives
  // "Unknown" even with a valid errno value beside it.
  EXPECT_STREQ(VTCP_error_text(VTCP_SELECT_TIMEOUT, ETIMEDOUT), "Unknown");
  EXPECT_STREQ(VTCP_error_text(VTCP_GETADDRINFO_ERROR, 0), "Unknown");
}

TEST(VtcpTest, ConnectGivesBlockingSocketWithTimeouts) {
  loopback_socket server(8);
  for (const char *host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    int error = -1;
    int sys_errno = -1;
    int fd = VTCP_connect_timeout(server.host_port(host).c_str(), &error, &sys_errno, 3);
    // Takes over the descriptor before the first ASSERT, so an early return does not leave it
    // open.
    odr_fd closer(fd);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(error, VTCP_NO_ERROR);
    EXPECT_EQ(sys_errno, 0);
    // The time limit must not leave its mark on the result: the caller gets a socket in blocking
    // mode. The same 3 seconds stay in force as its receive timeout, which is read back below.
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    struct timeval tv = {};
    socklen_t len = sizeof tv;
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
    EXPECT_EQ(tv.tv_sec, 3);
  }
}

TEST(VtcpTest, RefusedAddressIsReportedAsConnectError) {
  // Holding the port without listening keeps other programs from taking it, so the refusal does
  // not depend on guessing an unused port.
  loopback_socket not_listening(-1);
  int error = -1;
  int sys_errno = -1;
  EXPECT_EQ(VTCP_connect_timeout(not_listening.host_port().c_str(), &error, &sys_errno, 3), -1);
  EXPECT_EQ(error, VTCP_CONNECT_ERROR);
  EXPECT_EQ(sys_errno, ECONNREFUSED);
}

TEST(VtcpTest, BadAddressTextsSetCode) {
  struct {
    const char *text;
    int error;
  } cases[] = {{"[]:80", VTCP_INVALID_FORMAT},
               {"[::1]x", VTCP_INVALID_FORMAT},
               {"127.0.0.1:no-such-service-name", VTCP_GETADDRINFO_ERROR}};
  for (const auto &c : cases) {
    int error = -1;
    int sys_errno = -1;
    EXPECT_EQ(VTCP_connect_timeout(c.text, &error, &sys_errno, 1), -1) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
    // These failures happen while the text is parsed or resolved, before a connection is tried, so
    // no system error is reported and the initial -1 must be replaced by 0.
    EXPECT_EQ(sys_errno, 0) << c.text;
  }
}

TEST(VtcpTest, UnansweredConnectTimesOut) {
  /* Once the backlog of a listener that never accepts is full, the kernel
   * drops further connection requests, so the next connect stays pending. */
  loopback_socket server(0);
  // Keeps the successful connections open so that they go on filling the server's queue. Closing
  // each one at once could stop the queue from staying full.
  std::vector<odr_fd> fillers;
  int error = VTCP_NO_ERROR;
  int sys_errno = 0;
  int fd = -1;
  // Ends at the first error or after 8 attempts. Each attempt has a limit of 1 second, so the loop
  // stays short.
  for (int i = 0; i < 8 && error == VTCP_NO_ERROR; i++) {
    fd = VTCP_connect_timeout(server.host_port().c_str(), &error, &sys_errno, 1);
    if (fd >= 0) fillers.emplace_back(fd);
  }
  fillers.clear();
  // How many connections fit beyond the backlog depends on the kernel. If all 8 succeeded, no
  // timeout was provoked and there is nothing to check.
  if (error == VTCP_NO_ERROR) GTEST_SKIP() << "this kernel never let a connect wait";
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(error, VTCP_SELECT_TIMEOUT);
}

TEST(VtcpTest, ConnectOneStartsConnection) {
  loopback_socket server(8);
  struct vss_entry **va = nullptr;
  int error = -1;
  int n = VSS_resolve(server.host_port().c_str(), nullptr, &va, &error);
  // A numeric IPv4 address with a numeric port must resolve to exactly one stream entry.
  ASSERT_EQ(n, 1);
  // The flag changes how the connection is started, not the state of the result: both values must
  // give a blocking socket. The backlog of 8 has room for both, although the server never accepts.
  for (int nonblock : {0, 1}) {
    int sys_errno = -1;
    int fd = vtcp_connect_one(va[0], nonblock, &error, &sys_errno);
    odr_fd closer(fd);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "handed back in blocking mode";
  }
  VSS_free_list(va, n);
}

struct name_case {
  const char *name;
  int family;
  const char *addr;
  int port;
  const char *host_want;
  const char *port_want;
};

TEST(VtcpTest, NumericNameShowsMappedIpv4AsDottedQuad) {
  const name_case cases[] = {
      {"Mapped", AF_INET6, "::ffff:10.0.0.1", 443, "10.0.0.1", "443"},
      {"Ipv6", AF_INET6, "::1", 8080, "::1", "8080"},
      {"Ipv6NotMapped", AF_INET6, "2001:db8::ffff:1", 1, "2001:db8::ffff:1", "1"},
      {"Ipv4", AF_INET, "192.0.2.7", 80, "192.0.2.7", "80"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Large enough and suitably aligned for both address families. The length passed on is that of
    // the family in use, not of this storage.
    struct sockaddr_storage ss = {};
    socklen_t len;
    if (c.family == AF_INET6) {
      auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(&ss);
      sin6->sin6_family = AF_INET6;
      sin6->sin6_port = htons(c.port);
      ASSERT_EQ(inet_pton(AF_INET6, c.addr, &sin6->sin6_addr), 1);
      len = sizeof *sin6;
    } else {
      auto *sin = reinterpret_cast<struct sockaddr_in *>(&ss);
      sin->sin_family = AF_INET;
      sin->sin_port = htons(c.port);
      ASSERT_EQ(inet_pton(AF_INET, c.addr, &sin->sin_addr), 1);
      len = sizeof *sin;
    }
    char host[64];
    char port[16];
    VTCP_numeric_name(reinterpret_cast<struct sockaddr *>(&ss), len, host, sizeof host, port,
                      sizeof port);
    EXPECT_STREQ(host, c.host_want);
    EXPECT_STREQ(port, c.port_want);
  }
}

// A length of 1 is too short for an IPv4 address, which forces the conversion to fail. Both
// buffers must still receive terminated strings, so a caller can print them without checking for
// failure.
TEST(VtcpTest, NumericNameFailureWritesPlaceholders) {
  struct sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  char host[64];
  char port[16];
  VTCP_numeric_name(reinterpret_cast<struct sockaddr *>(&sin), 1, host, sizeof host, port,
                    sizeof port);
  EXPECT_STREQ(host, "Conversion");
  EXPECT_STREQ(port, "Failed");
}

TEST(VtcpTest, SocketOptions) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  odr_fd closer(fd);

  EXPECT_EQ(VTCP_nonblocking(fd), 0);
  EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(VTCP_blocking(fd), 0);
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);

  // Zero and negative values select 30 seconds. For the socket option itself a zero time would
  // mean waiting without limit, so 0 must not be passed through unchanged.
  struct {
    int seconds;
    int want;
  } timeouts[] = {{5, 5}, {0, 30}, {-3, 30}};
  for (const auto &t : timeouts) {
    EXPECT_EQ(VTCP_setTimeout(fd, t.seconds), 0);
    // One call has to set both directions, so each is read back separately.
    for (int opt : {SO_RCVTIMEO, SO_SNDTIMEO}) {
      struct timeval tv = {};
      socklen_t len = sizeof tv;
      ASSERT_EQ(getsockopt(fd, SOL_SOCKET, opt, &tv, &len), 0);
      EXPECT_EQ(tv.tv_sec, t.want) << "asked " << t.seconds;
    }
  }

  EXPECT_EQ(VTCP_nodelay(fd), 0);
  int on = 0;
  socklen_t len = sizeof on;
  ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
  // Compared with 0 and not with 1, because an enabled option is only expected to read back as
  // nonzero.
  EXPECT_NE(on, 0);
}

}  // namespace
