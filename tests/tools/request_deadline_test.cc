// Request deadlines of the signalling server, on socket pairs and loopback
// TCP connections: which connections are shut down, and which are left
// alone; the connections each address may hold.
#include "request_deadline.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http_routes.h"
#include "odr_fd.h"

namespace vel {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kLimit{100};
// Socket pairs have no address: they all count as one.
constexpr std::size_t kPerOrigin = 16;

// One connection: `server` is what the deadlines watch, `client` the peer
// that sees the shutdown as an end of stream.
struct socket_pair {
  explicit socket_pair(std::nullptr_t) {}
  socket_pair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    server.reset(fds[0]);
    client.reset(fds[1]);
  }
  // True when the peer sees the end of the stream within `wait`.
  bool closed_within(std::chrono::milliseconds wait) {
    pollfd p{client.get(), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) != 1) return false;
    char c;
    return read(client.get(), &c, 1) == 0;
  }
  odr_fd server;
  odr_fd client;
};

// A loopback TCP connection from `source` (127.0.0.0/8 is all local).
struct tcp_pair : socket_pair {
  tcp_pair(int listener, const sockaddr_in &to, const char *source) : socket_pair(nullptr) {
    client.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    EXPECT_EQ(bind(client.get(), reinterpret_cast<const sockaddr *>(&from), sizeof from), 0);
    EXPECT_EQ(connect(client.get(), reinterpret_cast<const sockaddr *>(&to), sizeof to), 0);
    server.reset(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_TRUE(server.valid());
  }
};

// A loopback listener on a port the system picks.
struct tcp_listener {
  tcp_listener() {
    fd.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    EXPECT_EQ(getsockname(fd.get(), reinterpret_cast<sockaddr *>(&addr), &len), 0);
    EXPECT_EQ(listen(fd.get(), 16), 0);
  }
  std::unique_ptr<tcp_pair> from(const char *source) {
    return std::make_unique<tcp_pair>(fd.get(), addr, source);
  }
  odr_fd fd;
  sockaddr_in addr{};
};

TEST(RequestDeadlines, ARequestThatNeverArrivesIsCut) {
  request_deadlines deadlines(kLimit, kPerOrigin);
  socket_pair a, b;
  deadlines.arm(&a, a.server.get());
  deadlines.arm(&b, b.server.get());
  EXPECT_TRUE(a.closed_within(5000ms));
  EXPECT_TRUE(b.closed_within(5000ms));
  EXPECT_EQ(deadlines.cut_count(), 2u);
  deadlines.forget(&a);
  deadlines.forget(&b);
}

// What runs in a handler (an exit node's long poll) is never cut; after
// its reply the next request has the limit again.
TEST(RequestDeadlines, NoDeadlineWhileAHandlerRunsThenAgainAfterTheReply) {
  request_deadlines deadlines(kLimit, kPerOrigin);
  socket_pair a;
  deadlines.arm(&a, a.server.get());
  deadlines.request_read(&a);
  EXPECT_FALSE(a.closed_within(5 * kLimit));
  deadlines.reply_sent(&a);
  EXPECT_TRUE(a.closed_within(5000ms));
  EXPECT_EQ(deadlines.cut_count(), 1u);
  // Arming again (a second handshake start) does not restart a cut one.
  deadlines.arm(&a, a.server.get());
  deadlines.reply_sent(&a);
  std::this_thread::sleep_for(3 * kLimit);
  EXPECT_EQ(deadlines.cut_count(), 1u);
  deadlines.forget(&a);
}

TEST(RequestDeadlines, AForgottenConnectionIsNeverTouched) {
  request_deadlines deadlines(kLimit, kPerOrigin);
  socket_pair a;
  deadlines.arm(&a, a.server.get());
  deadlines.forget(&a);
  // Events for a connection no longer known are ignored.
  deadlines.reply_sent(&a);
  deadlines.request_read(&a);
  EXPECT_FALSE(a.closed_within(5 * kLimit));
  EXPECT_EQ(deadlines.cut_count(), 0u);
}

// An address holds at most its share: one more connection from it is shut
// down at its start and logged with the address, other addresses are not
// touched, and a place freed by a closed connection is taken again. The
// deadline's own line names the address too.
TEST(RequestDeadlines, EachAddressHoldsItsShareOfConnections) {
  tcp_listener listener;
  testing::internal::CaptureStdout();
  std::string log;
  {
    request_deadlines deadlines(5000ms, 2);
    auto a1 = listener.from("127.0.0.1"), a2 = listener.from("127.0.0.1");
    auto a3 = listener.from("127.0.0.1"), b1 = listener.from("127.0.0.2");
    deadlines.arm(a1.get(), a1->server.get());
    deadlines.arm(a2.get(), a2->server.get());
    deadlines.arm(a3.get(), a3->server.get());
    deadlines.arm(b1.get(), b1->server.get());
    EXPECT_TRUE(a3->closed_within(1000ms));
    EXPECT_FALSE(a1->closed_within(100ms));
    EXPECT_FALSE(b1->closed_within(0ms));
    EXPECT_EQ(deadlines.refused_count(), 1u);
    // The refused one holds no place; a closed one gives its place back.
    deadlines.forget(a3.get());
    deadlines.forget(a1.get());
    auto a4 = listener.from("127.0.0.1");
    deadlines.arm(a4.get(), a4->server.get());
    EXPECT_FALSE(a4->closed_within(100ms));
    EXPECT_EQ(deadlines.refused_count(), 1u);
    for (auto *c : {a2.get(), a4.get(), b1.get()}) deadlines.forget(c);
  }
  {
    request_deadlines deadlines(kLimit, 2);
    auto c = listener.from("127.0.0.3");
    deadlines.arm(c.get(), c->server.get());
    EXPECT_TRUE(c->closed_within(5000ms));
    deadlines.forget(c.get());
  }
  log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("[WARN]  VELEC_09034: connection from 127.0.0.1 closed at its start: the "
                     "address holds 2 connections, the most one may (0 more closed since the "
                     "last line)"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("VELEC_09034: connection from 127.0.0.2"), std::string::npos) << log;
  EXPECT_NE(log.find("VELEC_09018: 127.0.0.3 sent no whole request within 100 ms"),
            std::string::npos)
      << log;
}

// A request that the deadline cut before its head was read has no address
// from the library; the worker that serves it still knows its connection's,
// and the lines about it name that.
TEST(RequestDeadlines, TheWorkerNamesTheAddressOfItsConnection) {
  tcp_listener listener;
  request_deadlines deadlines(5000ms, kPerOrigin);
  auto a = listener.from("127.0.0.2");
  EXPECT_EQ(deadlines.origin_on_this_thread(), "");
  deadlines.arm(a.get(), a->server.get());
  EXPECT_EQ(deadlines.origin_on_this_thread(), "127.0.0.2");
  std::string elsewhere = "not asked";
  std::thread([&] { elsewhere = deadlines.origin_on_this_thread(); }).join();
  EXPECT_EQ(elsewhere, "");
  deadlines.forget(a.get());
  EXPECT_EQ(deadlines.origin_on_this_thread(), "");

  struct {
    const char *method, *path, *remote_addr, *origin, *want;
  } cases[] = {
      {"", "", "", "", "an unreadable request"},
      {"", "", "", "127.0.0.2", "an unreadable request from 127.0.0.2"},
      {"POST", "/s/listen", "::ffff:192.0.2.7", "", "POST /s/listen from 192.0.2.7"},
      {"GET", "/s/agent_config", "2001:db8::5", "127.0.0.2",
       "GET /s/agent_config from 2001:db8::5"},
  };
  for (const auto &c : cases) {
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    req.remote_addr = c.remote_addr;
    EXPECT_EQ(describe_request(req, c.origin), c.want);
  }
}

}  // namespace
}  // namespace vel
