/*
 * Tests of the service's serving loop in this process: a real socket in a
 * scratch directory, a stand-in for the daemon (probe and start recorded),
 * short timings. Covers the protocol as clients see it, the pause after a
 * refused request, the quiet-time start and its hold-off by busy clients,
 * and the stop on SIGTERM, after which no start is made.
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

#include "lib/odr_child.h"
#include "odr.h"
#include "odr_fd.h"
#include "vtc_log.h"
#include "zark_srv_daemon.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using odr_test::scratch_dir;
using odr_test::write_text;
using vel::zark_srv;
using vel::zark_srv_daemon;
using vel::zark_srv_timing;

// A quiet time long enough that the exchanges of one test never leave one
// by accident, even on a loaded machine.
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

  // Connects, sends request (nothing at all when empty), and reads the reply
  // to its end.
  exchange ask(const std::string &request) {
    exchange e;
    const auto t0 = clock_type::now();
    odr_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    struct sockaddr_un sun;
    if (ODR_unix_address(m_socket.c_str(), &sun) != 0) return {"path too long"};
    if (connect(fd.get(), (struct sockaddr *)&sun, sizeof sun) != 0) return {"connect failed"};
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

  void daemon_is_running(bool running) {
    if (running)
      write_text(m_pid_path, "42");
    else
      unlink(m_pid_path.c_str());
  }

  scratch_dir m_tmp;
  const std::string m_socket = m_tmp.path("velzark_srv.sock");
  const std::string m_pid_path = m_tmp.path("velzark.pid");
  std::atomic<int> m_starts{0};
  std::atomic<int> m_execute_result{0};
  struct vtc_handle *m_log = vtc_logopen("srv", nullptr);
  zark_srv_daemon m_daemon{m_log, "nobody", m_pid_path, [](pid_t) { return 0; },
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

TEST_F(zark_srv_loop, a_quiet_time_starts_the_dead_daemon_busy_clients_hold_it_off) {
  daemon_is_running(false);
  // A client every 100 ms: never a quiet time.
  const auto busy_until = clock_type::now() + 2 * k_timing.quiet;
  for (int i = 0; i < 50 && clock_type::now() < busy_until; i++) {
    ASSERT_EQ(ask(std::string(1, '\0')).reply, std::string("\x00-s 404", 7));
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(m_starts, 0);
  // Quiet now: a start within a quiet time or two.
  for (int i = 0; i < 100 && m_starts == 0; i++) std::this_thread::sleep_for(50ms);
  EXPECT_GE(m_starts, 1);
  // Once the daemon runs, quiet times start nothing more.
  daemon_is_running(true);
  const int starts = m_starts;
  std::this_thread::sleep_for(3 * k_timing.quiet);
  EXPECT_EQ(m_starts, starts);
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

}  // namespace
