// The problem report: message layout, missing logs, and what the user sees.
#include "problem_report_logic.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "odr_fd.h"
#include "ui_fakes.h"
#include "ui_i18n.h"
#include "ui_prefs.h"
#include "web_api.h"

namespace vel::ui {
namespace {

using namespace test;

TEST(report_message, LayoutOfTheLogMessage) {
  report_logs logs{"d-out", "d-err", "u-out", "u-err"};
  EXPECT_EQ(build_report_message("mina", "no net", logs),
            "==> Username: mina\n==> Description\n\nno net"
            "\n\n==> Dumping velzark_stdout.txt\n\nd-out"
            "\n\n==> Dumping velzark_stderr.txt\n\nd-err"
            "\n\n==> Dumping velzark_ui_stdout.txt\n\nu-out"
            "\n\n==> Dumping velzark_ui_stderr.txt\n\nu-err"
            "\n\n==> Sending the problem report.\n");
  EXPECT_EQ(build_report_message("Unknown", "", {}),
            "==> Username: Unknown\n==> Description\n\n"
            "\n\n==> Dumping velzark_stdout.txt\n\n"
            "\n\n==> Dumping velzark_stderr.txt\n\n"
            "\n\n==> Dumping velzark_ui_stdout.txt\n\n"
            "\n\n==> Dumping velzark_ui_stderr.txt\n\n"
            "\n\n==> Sending the problem report.\n");
}

TEST(report_message, MissingLogsAreSentEmpty) {
  temp_dir dir;
  std::ofstream(dir.file("velzark_stderr.txt")) << "daemon\nerrors\n";
  std::ofstream(dir.file("velzark_ui_stdout.txt")) << std::string("bin\0ary", 7);
  report_logs logs = read_report_logs(dir.path());
  EXPECT_EQ(logs.daemon_stdout, "");
  EXPECT_EQ(logs.daemon_stderr, "daemon\nerrors\n");
  EXPECT_EQ(logs.ui_stdout, std::string("bin\0ary", 7));
  EXPECT_EQ(logs.ui_stderr, "");
}

TEST(report_logs_privacy, OtherPeoplesAddressesAreMasked) {
  struct mask_case {
    const char *in, *out;
  };
  const mask_case cases[] = {
      {"Open tun(4) with IPv4 10.155.7.9.", "Open tun(4) with IPv4 10.155.7.9."},
      {"ping 127.0.0.1 ok", "ping 127.0.0.1 ok"},
      {"peer 203.0.113.7 assigned", "peer x.x.x.x assigned"},
      {"a=candidate:1 1 UDP 2130706431 192.168.1.20 50000 typ host",
       "a=candidate:1 1 UDP 2130706431 x.x.x.x 50000 typ host"},
      {"2024-01-01 TCP 198.51.100.2 10.155.3.4:5000 -> 93.184.216.34:443",
       "2024-01-01 TCP x.x.x.x 10.155.3.4:5000 -> x.x.x.x:443"},
      {"route add -net 10.0.0.1 netmask 255.255.255.255", "route add -net x.x.x.x netmask x.x.x.x"},
      // The stack prints addresses as "%#x" of their stored bytes:
      // 10.155.3.4 is 0x4039b0a, 93.184.216.34 is 0x22d8b85d.
      {"TCP session 0x5581a2 created (0x4039b0a:5000 -> 0x22d8b85d:443).",
       "TCP session 0x* created (0x4039b0a:5000 -> 0x*:443)."},
      {"SYN from 0x4039b0a dropped", "SYN from 0x4039b0a dropped"},
      // Not addresses: versions, short hex numbers, pointers, longer runs.
      {"v1.0.7 flags 0x1f at 0x7ffd5a2b3c40", "v1.0.7 flags 0x1f at 0x7ffd5a2b3c40"},
      {"1.2.3.4.5 and 256.1.1.1 and 1.2.3", "1.2.3.4.5 and 256.1.1.1 and 1.2.3"},
      {"at end 8.8.8.8", "at end x.x.x.x"},
      {"", ""},
  };
  for (const mask_case &c : cases) EXPECT_EQ(report_mask_addresses(c.in), c.out) << c.in;
}

TEST(report_logs_privacy, OnlyTheLastWholeLinesWithinTheBudget) {
  struct tail_case {
    std::string text;
    size_t max, earlier;
    std::string out;
  };
  const std::string lines = "first line\nsecond line\n" + std::string(60, 'z') + "\nlast\n";
  const tail_case cases[] = {
      {"short\n", 100, 0, "short\n"},
      {lines, lines.size(), 0, lines},
      {lines, 60, 0, "[... 84 earlier bytes not sent ...]\nlast\n"},
      // Read from the middle of a file: the first, cut line goes too.
      {"ine\nwhole\n", 100, 500, "[... 504 earlier bytes not sent ...]\nwhole\n"},
      {"no newline at all", 10, 0, "[... 17 earlier bytes not sent ...]\n"},
  };
  for (const tail_case &c : cases) {
    std::string out = report_tail(c.text, c.max, c.earlier);
    EXPECT_EQ(out, c.out) << c.text;
    EXPECT_LE(out.size(), std::max(c.max, size_t(48)));
  }
}

TEST(report_logs_privacy, ReadingSendsABoundedMaskedTail) {
  temp_dir dir;
  {
    std::ofstream big(dir.file("velzark_stdout.txt"));
    for (int i = 0; i < 20000; i++) big << "line " << i << " peer 203.0.113." << i % 250 << "\n";
    big << "the end 10.155.1.2\n";
  }
  std::ofstream(dir.file("velzark_ui_stdout.txt")) << "signed in from 198.51.100.9\n";
  report_logs logs = read_report_logs(dir.path());
  EXPECT_LE(logs.daemon_stdout.size(), k_report_daemon_stdout_max);
  // Masking only shortens what the budget let through.
  EXPECT_GT(logs.daemon_stdout.size(), k_report_daemon_stdout_max * 3 / 4);
  EXPECT_EQ(logs.daemon_stdout.rfind("[... ", 0), 0u);
  EXPECT_NE(logs.daemon_stdout.find("\nline 19999 peer x.x.x.x\nthe end 10.155.1.2\n"),
            std::string::npos);
  EXPECT_EQ(logs.daemon_stdout.find("203.0.113."), std::string::npos);
  EXPECT_EQ(logs.ui_stdout, "signed in from x.x.x.x\n");
  EXPECT_LE(k_report_daemon_stdout_max + k_report_daemon_stderr_max + k_report_ui_stdout_max +
                k_report_ui_stderr_max,
            256u * 1024);
}

struct report_screen : ::testing::Test {
  temp_dir dir;
  ui_prefs prefs{dir.file("prefs.json")};
  fake_http http;
  web_api api{http, {"https://acct", "https://sig", "https://rep"}};
  std::vector<std::string> events;
  gio_report_log_reader reader{dir.path()};
  problem_report_logic logic{api, prefs, reader, events_sink()};

  report_events events_sink() {
    return {[this] { events.push_back("submitting"); }, [this] { events.push_back("hide"); },
            [this](std::optional<std::string> view) {
              events.push_back("submitted " + view.value_or("-"));
            },
            [this](const std::string &text) { events.push_back("message " + text); }};
  }
  void SetUp() override { ASSERT_TRUE(i18n_init(VELZARK_UI_TEST_LOCALE_DIR, k_lang_en)); }

  // Presses "Send" and waits until the call has gone out (the logs are read
  // on a worker thread first).
  void send(const std::string &description) {
    size_t before = http.requests.size();
    logic.send(description);
    ASSERT_TRUE(pump_until([&] { return http.requests.size() > before; }));
  }
};

// A log that cannot be read to its end until someone writes into it: a FIFO
// in place of the file stands for a huge log on a slow disk. The feeder
// writes text into it once release() is called, or after two seconds if it
// is not (a caller that reads the log itself is released only that way).
class held_log {
 public:
  held_log(std::string path, std::string text) : m_path(std::move(path)), m_text(std::move(text)) {
    m_made = mkfifo(m_path.c_str(), 0600) == 0;
    if (!m_made) return;
    m_feeder = std::thread([this, released = m_release.get_future()] {
      m_fed_unreleased = released.wait_for(std::chrono::seconds(2)) == std::future_status::timeout;
      m_fed = feed();
    });
  }
  ~held_log() {
    release();
    join();
  }
  bool made() const { return m_made; }
  void release() {
    if (!m_released.exchange(true)) m_release.set_value();
  }
  void join() {
    if (m_feeder.joinable()) m_feeder.join();
  }
  // After join(): the text went in, and whether it had to go in unreleased.
  bool fed() const { return m_fed; }
  bool fed_unreleased() const { return m_fed_unreleased; }

 private:
  // Once a reader has the FIFO open (ten seconds at most).
  bool feed() {
    for (int tries = 0; tries < 1000; ++tries) {
      odr_fd fd(open(m_path.c_str(), O_WRONLY | O_NONBLOCK));
      if (fd.valid())
        return write(fd.get(), m_text.data(), m_text.size()) == static_cast<ssize_t>(m_text.size());
      if (errno != ENXIO) return false;
      usleep(10000);
    }
    return false;
  }

  std::string m_path, m_text;
  bool m_made = false;
  std::promise<void> m_release;
  std::atomic<bool> m_released{false};
  std::atomic<bool> m_fed{false};
  std::atomic<bool> m_fed_unreleased{false};
  std::thread m_feeder;
};

TEST_F(report_screen, SendsReasonAndMessageWithTheSavedUser) {
  std::ofstream(dir.file("velzark_stdout.txt")) << "daemon log";
  send("");
  ASSERT_EQ(http.requests.size(), 1u);
  const auto &req = http.requests[0];
  EXPECT_EQ(req.url, "https://rep/report/velzark_log.php");
  ASSERT_EQ(req.fields.size(), 2u);
  EXPECT_EQ(req.fields[0], (std::pair<std::string, std::string>{"reason", ""}));
  EXPECT_EQ(req.fields[1].first, "logmsg");
  EXPECT_EQ(req.fields[1].second.rfind("==> Username: Unknown\n", 0), 0u);
  EXPECT_NE(req.fields[1].second.find("velzark_stdout.txt\n\ndaemon log\n\n"), std::string::npos);

  prefs.set_string(k_pref_username, "mina");
  send("cannot connect");
  EXPECT_EQ(http.requests[1].fields[0].second, "cannot connect");
  EXPECT_EQ(http.requests[1].fields[1].second.rfind("==> Username: mina\n", 0), 0u);
}

TEST_F(report_screen, OutcomeIsShownAndSubmittingNeverHangs) {
  struct row {
    const char *name;
    int status;  // -1: network failure
    const char *body;
    std::vector<std::string> events;
  };
  const row rows[] = {
      {"taken",
       200,
       R"({"status":200,"forum_id":4,"topic_id":812})",
       {"submitting", "hide", "submitted https://acct/forums/4/topics/812"}},
      {"taken without topic",
       200,
       R"({"status":200,"forum_id":4})",
       {"submitting", "hide", "submitted -"}},
      {"refused with msg",
       200,
       R"({"status":429,"msg":"Too many reports."})",
       {"submitting", "hide", "message Too many reports."}},
      {"refused without msg", 500, R"({"status":500})", {"submitting", "hide"}},
      {"no network", -1, "", {"submitting", "hide", "message Could not send the problem report."}},
      {"reply not JSON",
       502,
       "<html>",
       {"submitting", "hide", "message Could not send the problem report."}},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    events.clear();
    send("x");
    if (r.status < 0)
      http.fail("no route");
    else
      http.reply(r.status, r.body);
    EXPECT_EQ(events, r.events);
  }
}

TEST_F(report_screen, TwoPressesSendTwoIndependentReports) {
  logic.send("a");
  logic.send("b");
  ASSERT_TRUE(pump_until([&] { return http.requests.size() == 2; }));
  http.reply(200, R"({"status":200})");
  http.fail("reset");
  EXPECT_EQ(events,
            (std::vector<std::string>{"submitting", "submitting", "hide", "submitted -", "hide",
                                      "message Could not send the problem report."}));
}

// "Send" returns at once, the window's main loop free, while a log is still
// being read; the report goes out once the log has been read.
TEST_F(report_screen, LogsAreReadOffTheUiThread) {
  held_log log(dir.file("velzark_stdout.txt"), "the daemon's long log");
  ASSERT_TRUE(log.made());
  logic.send("slow disk");
  log.release();
  EXPECT_EQ(events, std::vector<std::string>{"submitting"});
  bool sent = pump_until([&] { return !http.requests.empty(); });
  log.join();
  EXPECT_FALSE(log.fed_unreleased()) << "send() waited for the log";
  ASSERT_TRUE(log.fed());
  ASSERT_TRUE(sent);
  EXPECT_NE(http.requests[0].fields[1].second.find("velzark_stdout.txt\n\nthe daemon's long log\n"),
            std::string::npos);
  http.reply(200, R"({"status":200})");
  EXPECT_EQ(events, (std::vector<std::string>{"submitting", "hide", "submitted -"}));
}

// The screens go (the window is torn down) while the logs are still being
// read: nothing is sent and nothing is told afterwards.
TEST_F(report_screen, ReadingInFlightWhenTheSenderGoesIsDropped) {
  held_log log(dir.file("velzark_ui_stderr.txt"), "late");
  ASSERT_TRUE(log.made());
  {
    gio_report_log_reader gone_reader{dir.path()};
    problem_report_logic gone_logic{api, prefs, gone_reader, events_sink()};
    gone_logic.send("never sent");
  }
  log.release();
  log.join();
  ASSERT_TRUE(log.fed());
  // Long enough for the worker's answer to come back through the main loop.
  EXPECT_FALSE(pump_until([&] { return !http.requests.empty(); }, std::chrono::milliseconds(500)));
  EXPECT_EQ(events, std::vector<std::string>{"submitting"});
}

}  // namespace
}  // namespace vel::ui
