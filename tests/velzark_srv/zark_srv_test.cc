/*
 * Tests of the service's serving loop in this process: a real socket in a
 * scratch directory, a stand-in for the daemon (probe and start recorded),
 * short timings. Covers the protocol as clients see it, the pause after a
 * refused request, the socket's mode whatever the umask, the daemon start
 * at a rhythm that busy or silent clients do not move, silent clients that
 * hold up nobody else, and the stop on SIGTERM, after which no start is made.
 * Threads: the test's main thread is the client; the loop runs on a thread
 * of its own, which is the one the signal is sent to.
 */
#include "zark_srv.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "lib/odr_child.h"
#include "odr.h"
#include "odr_fd.h"
#include "vtc_log.h"
#include "zark_srv_daemon.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using odr_test::scratch_dir;
using vel::zark_srv;
using vel::zark_srv_daemon;
using vel::zark_srv_timing;

// Check period, pause, request deadline. The period is long enough that
// the exchanges of one test are not mixed up with a check by accident, even
// on a loaded machine.
constexpr zark_srv_timing k_timing{1000ms, 200ms, 300ms};

struct exchange {
  std::string reply;
  clock_type::duration took{};
};

class zark_srv_loop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_tmp.ok());
    ASSERT_NE(m_log, nullptr);
    testing::internal::CaptureStdout();
    m_capturing = true;
    // The loop's thread inherits the blocked signals; this thread gets its
    // mask back once the loop runs.
    sigset_t set;
    ODR_shutdown_signals(&set);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set, &m_old_mask), 0);
    m_srv = std::make_unique<zark_srv>(m_log, m_daemon, k_timing);
    ASSERT_EQ(m_srv->setup(m_socket.c_str(), nullptr), 0);
    m_thread = std::thread([this] { m_stopped_by = m_srv->serve(); });
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &m_old_mask, nullptr), 0);
  }

  void TearDown() override {
    stop();
    m_srv.reset();
    if (m_capturing) (void)testing::internal::GetCapturedStdout();
    vtc_logclose(m_log);
  }

  void stop() {
    if (!m_thread.joinable()) return;
    pthread_kill(m_thread.native_handle(), SIGTERM);
    m_thread.join();
  }

  std::string log() {
    m_capturing = false;
    return testing::internal::GetCapturedStdout();
  }

  // A connected client that has sent nothing; invalid if the connect failed.
  odr_fd silent_client() {
    odr_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    struct sockaddr_un sun;
    if (ODR_unix_address(m_socket.c_str(), &sun) != 0) return odr_fd();
    if (connect(fd.get(), (struct sockaddr *)&sun, sizeof sun) != 0) return odr_fd();
    return fd;
  }

  // Connects, sends request (nothing at all when empty), and reads the reply
  // to its end.
  exchange ask(const std::string &request) {
    exchange e;
    const auto t0 = clock_type::now();
    odr_fd fd = silent_client();
    if (!fd.valid()) return {"connect failed"};
    if (!request.empty() && send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) < 0)
      return {"send failed"};
    shutdown(fd.get(), SHUT_WR);
    for (int i = 0; i < 100; i++) {  // 5 s at most
      struct pollfd p = {fd.get(), POLLIN, 0};
      if (poll(&p, 1, 50) == 0) continue;
      char buf[64];
      ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
      if (n <= 0) break;
      e.reply.append(buf, (size_t)n);
    }
    e.took = clock_type::now() - t0;
    return e;
  }

  void daemon_is_running(bool running) { m_running = running; }

  scratch_dir m_tmp;
  const std::string m_socket = m_tmp.path("velzark_srv.sock");
  const std::string m_pid_path = m_tmp.path("velzark.pid");
  std::atomic<int> m_starts{0};
  std::atomic<int> m_execute_result{0};
  std::atomic<bool> m_running{false};
  struct vtc_handle *m_log = vtc_logopen("srv", nullptr);
  zark_srv_daemon m_daemon{m_log, "nobody", m_pid_path,
                           [this](const char *, pid_t *pid) {
                             *pid = 42;
                             return m_running ? 0 : ESRCH;
                           },
                           [this](const std::string &) {
                             m_starts++;
                             return m_execute_result.load();
                           }};
  std::unique_ptr<zark_srv> m_srv;
  std::thread m_thread;
  int m_stopped_by = 0;
  sigset_t m_old_mask;
  bool m_capturing = false;
};

TEST_F(zark_srv_loop, answers_each_request_as_the_protocol_says) {
  struct Case {
    const char *what;
    std::string request;
    bool daemon_runs;
    int execute_result;
    std::string reply;
    int starts;  // daemon starts queued by the request
  };
  const Case cases[] = {
      {"ping", "\x03", false, 0, std::string("\x03-s 200", 7), 0},
      {"ping with more bytes", "\x03" + std::string(5000, 'x'), false, 0,
       std::string("\x03-s 200", 7), 0},
      {"check, running", std::string(1, '\0'), true, 0, std::string("\x00-s 200", 7), 0},
      {"check, not running", std::string(1, '\0'), false, 0, std::string("\x00-s 404", 7), 0},
      {"execute, running", "\x02", true, 0, std::string("\x02-s 200", 7), 0},
      {"execute, not running", "\x02", false, 0, std::string("\x02-s 200", 7), 1},
      {"execute, cannot start", "\x02", false, -1, std::string("\x02-s 503", 7), 1},
  };
  for (const Case &c : cases) {
    daemon_is_running(c.daemon_runs);
    m_execute_result = c.execute_result;
    const int before = m_starts;
    exchange e = ask(c.request);
    EXPECT_EQ(e.reply, c.reply) << c.what;
    EXPECT_EQ(m_starts - before, c.starts) << c.what;
  }
}

TEST_F(zark_srv_loop, refused_requests_get_no_reply_a_log_line_and_a_pause) {
  daemon_is_running(true);
  struct Case {
    std::string request;
    const char *line;
  };
  const Case cases[] = {
      {"\x01", "srv  [ERROR] VELEC_00104: unknown command: 1\n"},
      {"\x01client_start KR", "srv  [ERROR] VELEC_00104: unknown command: 1\n"},
      {"\x04", "srv  [ERROR] VELEC_00104: unknown command: 4\n"},
      {"\x80", "srv  [ERROR] VELEC_00104: unknown command: -128\n"},
      {"\xff", "srv  [ERROR] VELEC_00104: unknown command: -1\n"},
      {"", "srv  [ERROR] VELEC_00130: Too short message.\n"},
  };
  for (const Case &c : cases) {
    exchange e = ask(c.request);
    EXPECT_EQ(e.reply, "");
    EXPECT_GE(e.took, k_timing.pause) << c.line;
    // The next client waits for the pause no more.
    exchange next = ask("\x03");
    EXPECT_EQ(next.reply, std::string("\x03-s 200", 7));
  }
  stop();
  const std::string out = log();
  for (const Case &c : cases) EXPECT_NE(out.find(c.line), std::string::npos) << c.line << out;
}

// A client every 100 ms, or a crowd of silent ones: the dead daemon is
// started within a period all the same, and again each period while it
// stays dead.
TEST_F(zark_srv_loop, busy_or_silent_clients_do_not_hold_off_the_daemon_start) {
  daemon_is_running(false);
  const auto t0 = clock_type::now();
  int answered = 0;
  for (int i = 0; i < 50 && m_starts == 0; i++) {
    if (ask(std::string(1, '\0')).reply == std::string("\x00-s 404", 7)) answered++;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GE(m_starts, 1);
  EXPECT_LT(clock_type::now() - t0, k_timing.check + 500ms);
  EXPECT_GE(answered, 5);

  std::vector<odr_fd> silent;
  for (int i = 0; i < 40; i++) silent.push_back(silent_client());
  const int starts = m_starts;
  for (int i = 0; i < 40 && m_starts == starts; i++) std::this_thread::sleep_for(50ms);
  EXPECT_GT(m_starts, starts);

  // Once the daemon runs, the checks start nothing more.
  daemon_is_running(true);
  const int running_starts = m_starts;
  std::this_thread::sleep_for(2 * k_timing.check + 200ms);
  EXPECT_EQ(m_starts, running_starts);
}

// Silent clients, more than are served at once: another client waits at
// most for one request deadline, each silent one is closed at its deadline
// with a log line, and nobody waits for the pause of a refused one.
TEST_F(zark_srv_loop, silent_clients_hold_up_nobody_but_themselves) {
  struct Case {
    size_t silent;
    clock_type::duration ping_within;
  };
  const Case cases[] = {
      {40, 250ms},  // room for all: answered before their deadline
      {vel::k_srv_max_clients + 10, k_timing.request + 300ms},  // the rest wait in the backlog
  };
  for (const Case &c : cases) {
    std::vector<odr_fd> silent;
    for (size_t i = 0; i < c.silent; i++) {
      silent.push_back(silent_client());
      ASSERT_TRUE(silent.back().valid()) << i;
    }
    exchange ping = ask("\x03");
    EXPECT_EQ(ping.reply, std::string("\x03-s 200", 7)) << c.silent;
    EXPECT_LT(ping.took, c.ping_within) << c.silent;
    // Each silent one is closed by the service at its deadline.
    for (odr_fd &fd : silent) {
      struct pollfd p = {fd.get(), POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 5000), 1);
      char b;
      EXPECT_EQ(recv(fd.get(), &b, 1, 0), 0);
    }
  }
  stop();
  const std::string out = log();
  EXPECT_NE(out.find("srv  [ERROR] VELEC_00103: read(2) failed: 110 Connection timed out\n"),
            std::string::npos)
      << out;
}

TEST_F(zark_srv_loop, sigterm_ends_the_loop_and_no_start_follows) {
  daemon_is_running(false);
  const auto t0 = clock_type::now();
  stop();
  EXPECT_LT(clock_type::now() - t0, 2s);
  EXPECT_EQ(m_stopped_by, SIGTERM);
  const int starts = m_starts;
  EXPECT_EQ(m_srv->start_daemon(), 503);
  EXPECT_EQ(m_starts, starts);
  // The socket file goes with the service.
  m_srv.reset();
  struct stat sb;
  EXPECT_NE(stat(m_socket.c_str(), &sb), 0);
}

// The socket is 0600 whatever the umask: under umask 000 bind makes it 0777,
// which would let every user connect.
TEST(zark_srv_socket, is_0600_whatever_the_umask) {
  scratch_dir tmp;
  ASSERT_TRUE(tmp.ok());
  struct vtc_handle *log = vtc_logopen("srv", nullptr);
  zark_srv_daemon daemon(
      log, nullptr, tmp.path("velzark.pid"), [](const char *, pid_t *) { return ESRCH; },
      [](const std::string &) { return 0; });
  for (mode_t mask : {000, 022, 077}) {
    const std::string path = tmp.path("velzark_srv.sock");
    {
      zark_srv srv(log, daemon, k_timing);
      const mode_t old_mask = umask(mask);
      const int rc = srv.setup(path.c_str(), nullptr);
      umask(old_mask);
      ASSERT_EQ(rc, 0);
      struct stat sb;
      ASSERT_EQ(stat(path.c_str(), &sb), 0);
      EXPECT_TRUE(S_ISSOCK(sb.st_mode));
      EXPECT_EQ(sb.st_mode & 07777, 0600u) << std::oct << mask;
    }
  }
  vtc_logclose(log);
}

}  // namespace
