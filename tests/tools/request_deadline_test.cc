// Request deadlines of the signalling server, on socket pairs: which
// connections are shut down, and which are left alone.
#include "request_deadline.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "odr_fd.h"

namespace vel {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kLimit{100};

// One connection: `server` is what the deadlines watch, `client` the peer
// that sees the shutdown as an end of stream.
struct socket_pair {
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

TEST(RequestDeadlines, ARequestThatNeverArrivesIsCut) {
  request_deadlines deadlines(kLimit);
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
  request_deadlines deadlines(kLimit);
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
  request_deadlines deadlines(kLimit);
  socket_pair a;
  deadlines.arm(&a, a.server.get());
  deadlines.forget(&a);
  // Events for a connection no longer known are ignored.
  deadlines.reply_sent(&a);
  deadlines.request_read(&a);
  EXPECT_FALSE(a.closed_within(5 * kLimit));
  EXPECT_EQ(deadlines.cut_count(), 0u);
}

}  // namespace
}  // namespace vel
