// The problem report: message layout, missing logs, and what the user sees.
#include "problem_report_logic.h"

#include <gtest/gtest.h>

#include <fstream>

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

struct report_screen : ::testing::Test {
  temp_dir dir;
  ui_prefs prefs{dir.file("prefs.json")};
  fake_http http;
  web_api api{http, {"https://acct", "https://sig", "https://rep"}};
  std::vector<std::string> events;
  problem_report_logic logic{api, prefs, events_sink(), dir.path()};

  report_events events_sink() {
    return {[this] { events.push_back("submitting"); }, [this] { events.push_back("hide"); },
            [this](std::optional<std::string> view) {
              events.push_back("submitted " + view.value_or("-"));
            },
            [this](const std::string &text) { events.push_back("message " + text); }};
  }
  void SetUp() override { ASSERT_TRUE(i18n_init(VELZARK_UI_TEST_LOCALE_DIR, k_lang_en)); }
};

TEST_F(report_screen, SendsReasonAndMessageWithTheSavedUser) {
  std::ofstream(dir.file("velzark_stdout.txt")) << "daemon log";
  logic.send("");
  ASSERT_EQ(http.requests.size(), 1u);
  const auto &req = http.requests[0];
  EXPECT_EQ(req.url, "https://rep/report/velzark_log.php");
  ASSERT_EQ(req.fields.size(), 2u);
  EXPECT_EQ(req.fields[0], (std::pair<std::string, std::string>{"reason", ""}));
  EXPECT_EQ(req.fields[1].first, "logmsg");
  EXPECT_EQ(req.fields[1].second.rfind("==> Username: Unknown\n", 0), 0u);
  EXPECT_NE(req.fields[1].second.find("velzark_stdout.txt\n\ndaemon log\n\n"), std::string::npos);

  prefs.set_string(k_pref_username, "mina");
  logic.send("cannot connect");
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
    logic.send("x");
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
  ASSERT_EQ(http.requests.size(), 2u);
  http.reply(200, R"({"status":200})");
  http.fail("reset");
  EXPECT_EQ(events,
            (std::vector<std::string>{"submitting", "submitting", "hide", "submitted -", "hide",
                                      "message Could not send the problem report."}));
}

}  // namespace
}  // namespace vel::ui
