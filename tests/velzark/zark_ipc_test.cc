/*
 * Tests of the control socket and queue: datagram decoding, the queue's order
 * and waiting, and the receive thread on a real socket in a private
 * directory (cuts, empty datagrams, zero bytes, unknown types, owner).
 * Threads: the test thread sends and pops; zark_ipc's receive thread receives.
 */
#include "zark_ipc.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "odr_fd.h"
#include "zark_test_support.h"

namespace vel {
namespace {

using namespace std::chrono_literals;
using test::scoped_workdir;
using test::wait_until;

TEST(zark_ipc_decode, table) {
  struct decode_case {
    std::string bytes;
    bool empty;
    int32_t type;
    std::string text;
    bool zero_cut;
  };
  const decode_case cases[] = {
      {std::string(), true, 0, "", false},
      {"\x01"
       "client_stop",
       false, 1, "client_stop", false},
      {"\x01"
       "client_start KR",
       false, 1, "client_start KR", false},
      {"\x03", false, 3, "", false},
      {"\x09"
       "hello",
       false, 9, "hello", false},
      {"\xff"
       "x",
       false, -1, "x", false},  // the type byte is signed
      {"\x80", false, -128, "", false},
      {"\x7f", false, 127, "", false},
      {std::string("\x01"
                   "ab\0cd",
                   6),
       false, 1, "ab", true},
      {std::string("\x01\0", 2), false, 1, "", true},
      {std::string("\0\0", 2), false, 0, "", true},
  };
  for (const decode_case &c : cases) {
    SCOPED_TRACE("datagram of " + std::to_string(c.bytes.size()) + " bytes: " + c.bytes);
    zark_ipc_datagram d = zark_ipc_decode(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(d.empty, c.empty);
    if (c.empty) continue;
    EXPECT_EQ(d.type, c.type);
    EXPECT_EQ(d.text, c.text);
    EXPECT_EQ(d.zero_cut, c.zero_cut);
  }
}

TEST(zark_ipc_decode, type_names) {
  EXPECT_STREQ(zark_ipc_type_name(0), "zark_check");
  EXPECT_STREQ(zark_ipc_type_name(1), "zark_ctl");
  EXPECT_STREQ(zark_ipc_type_name(2), "zark_execute");
  EXPECT_STREQ(zark_ipc_type_name(3), "ping");
  EXPECT_EQ(zark_ipc_type_name(4), nullptr);
  EXPECT_EQ(zark_ipc_type_name(-1), nullptr);
}

// Sends one datagram to the control socket of the current directory.
void send_datagram(const std::string &bytes) {
  odr_fd fd(socket(AF_UNIX, SOCK_DGRAM, 0));
  ASSERT_TRUE(fd.valid());
  struct sockaddr_un sun;
  memset(&sun, 0, sizeof sun);
  sun.sun_family = AF_UNIX;
  strcpy(sun.sun_path, "velzark.sock");
  ssize_t n = sendto(fd.get(), bytes.data(), bytes.size(), 0, (struct sockaddr *)&sun, sizeof sun);
  int err = errno;
  ASSERT_EQ(n, (ssize_t)bytes.size()) << strerror(err);
}

bool socket_ready() {
  struct stat st;
  return stat("velzark.sock", &st) == 0 && S_ISSOCK(st.st_mode);
}

class zark_ipc_socket : public ::testing::Test {
 protected:
  scoped_workdir m_dir;
};

TEST_F(zark_ipc_socket, queue_is_first_in_first_out) {
  g_role_control.become();  // the test thread pops, as the main thread does
  zark_ipc ipc(nullptr);
  ipc.push(1, "first");
  ipc.push(7, "second");
  zark_ipc_message m;
  ASSERT_TRUE(ipc.pop_for(m, 1s));
  EXPECT_EQ(m.type, 1);
  EXPECT_EQ(m.text, "first");
  m = ipc.pop();
  EXPECT_EQ(m.type, 7);
  EXPECT_EQ(m.text, "second");
  EXPECT_FALSE(ipc.pop_for(m, 20ms));
}

TEST_F(zark_ipc_socket, pop_waits_for_a_push) {
  g_role_control.become();  // the test thread pops, as the main thread does
  zark_ipc ipc(nullptr);
  std::thread pusher([&] {
    std::this_thread::sleep_for(50ms);
    ipc.push(1, "late");
  });
  zark_ipc_message m = ipc.pop();
  pusher.join();
  EXPECT_EQ(m.text, "late");
}

TEST_F(zark_ipc_socket, datagrams_are_logged_and_queued_in_order) {
  g_role_control.become();  // the test thread pops, as the main thread does
  testing::internal::CaptureStdout();
  zark_ipc_message m;
  std::string out;
  {
    zark_ipc ipc(nullptr);
    ASSERT_TRUE(wait_until(socket_ready, 5s));
    send_datagram(
        "\x01"
        "client_stop");
    send_datagram(
        "\x01"
        "client_start,KR");
    send_datagram("\x03");
    ASSERT_TRUE(ipc.pop_for(m, 5s));
    EXPECT_EQ(m.type, 1);
    EXPECT_EQ(m.text, "client_stop");
    ASSERT_TRUE(ipc.pop_for(m, 5s));
    EXPECT_EQ(m.text, "client_start,KR");
    ASSERT_TRUE(ipc.pop_for(m, 5s));
    EXPECT_EQ(m.type, 3);
    EXPECT_EQ(m.text, "");
  }
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(" ipc  [INFO]  zark_ctl client_stop\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" ipc  [INFO]  zark_ctl client_start,KR\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" ipc  [INFO]  ping \n"), std::string::npos) << out;
}

TEST_F(zark_ipc_socket, malformed_datagrams_are_logged_and_never_stop_the_receiver) {
  g_role_control.become();  // the test thread pops, as the main thread does
  testing::internal::CaptureStdout();
  std::string out;
  {
    zark_ipc ipc(nullptr);
    ASSERT_TRUE(wait_until(socket_ready, 5s));
    zark_ipc_message m;

    send_datagram(std::string());  // dropped
    EXPECT_FALSE(ipc.pop_for(m, 200ms));

    send_datagram("\x01" + std::string(1999, 'a'));  // 2000 bytes
    ASSERT_TRUE(ipc.pop_for(m, 5s));
    EXPECT_EQ(m.type, 1);
    EXPECT_EQ(m.text, std::string(1023, 'a'));

    send_datagram("\x01" + std::string(1023, 'b'));  // exactly 1024 bytes: not cut
    ASSERT_TRUE(ipc.pop_for(m, 5s));
    EXPECT_EQ(m.text, std::string(1023, 'b'));

    send_datagram(
        std::string("\x01"
                    "server_start\0junk",
                    18));
    ASSERT_TRUE(ipc.pop_for(m, 5s));
    EXPECT_EQ(m.text, "server_start");

    send_datagram(
        "\x2a"
        "what");
    ASSERT_TRUE(ipc.pop_for(m, 5s));
    EXPECT_EQ(m.type, 42);
    EXPECT_EQ(m.text, "what");

    send_datagram(
        "\x01"
        "client_stop");  // still receiving
    ASSERT_TRUE(ipc.pop_for(m, 5s));
    EXPECT_EQ(m.text, "client_stop");
  }
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[WARN]  VELEC_00301: Empty datagram without a message type dropped.\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[WARN]  VELEC_00303: Datagram of 2000 bytes cut to its first 1024 bytes.\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Datagram of 1024 bytes"), std::string::npos) << out;
  EXPECT_NE(out.find("[INFO]  zark_ctl server_start\n"), std::string::npos) << out;
  EXPECT_NE(
      out.find("[WARN]  VELEC_00304: Message text ends at a zero byte after 12 bytes; the rest is "
               "ignored.\n"),
      std::string::npos)
      << out;
  EXPECT_NE(out.find("[WARN]  VELEC_00302: Message of unknown type 42: what\n"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("junk"), std::string::npos) << out;
}

// Datagrams beyond the queue's bound are dropped, each with a numbered line,
// while the daemon's own messages still go in; once the main thread catches
// up, datagrams are queued again.
TEST_F(zark_ipc_socket, datagrams_beyond_the_bound_are_dropped) {
  g_role_control.become();  // the test thread pops, as the main thread does
  testing::internal::CaptureStdout();
  std::string out;
  {
    zark_ipc ipc(nullptr, 3);
    ASSERT_TRUE(wait_until(socket_ready, 5s));
    for (int i = 0; i < 5; i++) send_datagram("\x01" + std::string("cmd") + std::to_string(i));
    EXPECT_TRUE(wait_until([&] { return ipc.dropped() == 2; }, 5s)) << ipc.dropped();
    ipc.push(1000, "15");  // a shutdown request is never dropped
    zark_ipc_message m;
    for (const char *want : {"cmd0", "cmd1", "cmd2", "15"}) {
      ASSERT_TRUE(ipc.pop_for(m, 5s)) << want;
      EXPECT_EQ(m.text, want);
    }
    EXPECT_FALSE(ipc.pop_for(m, 50ms));
    send_datagram(
        "\x01"
        "client_stop");
    ASSERT_TRUE(ipc.pop_for(m, 5s));
    EXPECT_EQ(m.text, "client_stop");
    EXPECT_EQ(ipc.dropped(), 2u);
  }
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[WARN]  VELEC_00323: Control queue full (3 messages waiting): message 1 "
                     "dropped, type 1: cmd3\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("message 2 dropped, type 1: cmd4\n"), std::string::npos) << out;
}

TEST_F(zark_ipc_socket, stale_socket_file_is_replaced) {
  g_role_control.become();  // the test thread pops, as the main thread does
  test::write_file("velzark.sock", "left over");
  zark_ipc ipc(nullptr);
  ASSERT_TRUE(wait_until(socket_ready, 5s));
  send_datagram(
      "\x01"
      "client_stop");
  zark_ipc_message m;
  ASSERT_TRUE(ipc.pop_for(m, 5s));
  EXPECT_EQ(m.text, "client_stop");
}

TEST_F(zark_ipc_socket, bind_failure_ends_the_receiver_quietly) {
  g_role_control.become();  // the test thread pops, as the main thread does
  // A directory in the way cannot be unlinked, so bind fails.
  std::filesystem::create_directory("velzark.sock");
  testing::internal::CaptureStdout();
  {
    zark_ipc ipc(nullptr);
    ipc.push(1, "server_start");  // the queue still works
    zark_ipc_message m;
    EXPECT_TRUE(ipc.pop_for(m, 1s));
    std::this_thread::sleep_for(100ms);
  }
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("os   [ERROR] bind failed: "), std::string::npos) << out;
  EXPECT_NE(out.find("ipc  [ERROR] zark_os->ipc_recv() failed.\n"), std::string::npos) << out;
}

TEST_F(zark_ipc_socket, owner_is_given_the_socket_file) {
  if (geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  struct passwd *pw = getpwnam("nobody");
  if (pw == nullptr) GTEST_SKIP() << "no user nobody";
  uid_t nobody = pw->pw_uid;
  zark_ipc ipc("nobody");
  struct stat st;
  ASSERT_TRUE(wait_until(
      [&] { return stat("velzark.sock", &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == nobody; },
      5s));
  EXPECT_EQ(st.st_gid, getegid());
}

TEST_F(zark_ipc_socket, unknown_owner_leaves_socket_to_the_daemon_user) {
  g_role_control.become();  // the test thread pops, as the main thread does
  testing::internal::CaptureStdout();
  {
    zark_ipc ipc("no_such_user_zq");
    ASSERT_TRUE(wait_until(socket_ready, 5s));
    struct stat st;
    ASSERT_EQ(stat("velzark.sock", &st), 0);
    EXPECT_EQ(st.st_uid, geteuid());
    // The socket works all the same.
    send_datagram(
        "\x01"
        "client_stop");
    zark_ipc_message m;
    ASSERT_TRUE(ipc.pop_for(m, 5s));
  }
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("No such user no_such_user_zq; velzark.sock stays owned by root."),
            std::string::npos)
      << out;
}

// Sends one datagram that claims the credentials of uid (root may claim any).
void send_datagram_as(uid_t uid, const std::string &bytes) {
  odr_fd fd(socket(AF_UNIX, SOCK_DGRAM, 0));
  ASSERT_TRUE(fd.valid());
  struct sockaddr_un sun;
  memset(&sun, 0, sizeof sun);
  sun.sun_family = AF_UNIX;
  strcpy(sun.sun_path, "velzark.sock");
  struct iovec iov = {const_cast<char *>(bytes.data()), bytes.size()};
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(struct ucred))] = {};
  struct msghdr msg = {};
  msg.msg_name = &sun;
  msg.msg_namelen = sizeof sun;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_CREDENTIALS;
  c->cmsg_len = CMSG_LEN(sizeof(struct ucred));
  struct ucred cred = {getpid(), uid, getgid()};
  memcpy(CMSG_DATA(c), &cred, sizeof cred);
  ssize_t n = sendmsg(fd.get(), &msg, 0);
  int err = errno;
  ASSERT_EQ(n, (ssize_t)bytes.size()) << strerror(err);
}

// Whatever the umask, the socket is its owner's alone, and only root and the
// owner may steer the daemon through it.
TEST_F(zark_ipc_socket, only_root_and_the_owner_are_obeyed) {
  g_role_control.become();  // the test thread pops, as the main thread does
  if (geteuid() != 0) GTEST_SKIP() << "claiming another user's credentials needs root";
  struct passwd *pw = getpwnam("nobody");
  if (pw == nullptr) GTEST_SKIP() << "no user nobody";
  const uid_t nobody = pw->pw_uid;
  const uid_t stranger = nobody - 1;
  mode_t old_umask = umask(0);
  testing::internal::CaptureStdout();
  {
    zark_ipc ipc("nobody");
    struct stat st;
    ASSERT_TRUE(wait_until(
        [&] {
          return stat("velzark.sock", &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == nobody;
        },
        5s));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    send_datagram_as(stranger, "\x01server_start");
    send_datagram_as(nobody,
                     "\x01"
                     "client_start KR");
    send_datagram_as(0,
                     "\x01"
                     "client_stop");
    zark_ipc_message m;
    ASSERT_TRUE(ipc.pop_for(m, 5s));
    EXPECT_EQ(m.text, "client_start KR");
    ASSERT_TRUE(ipc.pop_for(m, 5s));
    EXPECT_EQ(m.text, "client_stop");
    EXPECT_FALSE(ipc.pop_for(m, 200ms));
  }
  umask(old_umask);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("dropped: only root and the socket's owner may steer the daemon."),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("server_start"), std::string::npos) << out;
}

}  // namespace
}  // namespace vel
