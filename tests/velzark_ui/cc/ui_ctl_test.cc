/*
 * Tests of the UI control library's entry points against twins of the
 * service and the daemon in a scratch working directory: the status query's
 * request and its reply evaluation, the control datagrams byte for byte, and
 * the logged failures when a peer is missing or misbehaves. The library is
 * used as the desktop program uses it, through libzark.so.
 * Threads: the test's own; the fake service has one more.
 */
#include "ui_ctl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "lib/odr_child.h"
#include "odr.h"
#include "velzark_ui/cc/ui_ctl_fakes.h"
#include "vtc_log.h"

namespace {

using namespace std::string_literals;
using ui_ctl_test::fake_daemon;
using ui_ctl_test::fake_service;

// ---- the process's working directory and the library's log ----

std::mutex g_log_mutex;
std::vector<std::string> g_log_lines;  // guarded by g_log_mutex

int capture_line(int level, const char *fmt, const char *text, double elapsed) {
  std::lock_guard<std::mutex> hold(g_log_mutex);
  g_log_lines.emplace_back(text);
  return 0;
}

// ODR_libinit runs once per process: the first test to need the library makes
// a scratch directory its working directory and routes odr_vl's lines here.
// The directory goes when the process ends.
class library_setup {
 public:
  library_setup() {
    if (!m_dir.ok()) return;
    ODR_libinit(m_dir.path().c_str());
    vtc_logclose(odr_vl);
    odr_vl = vtc_logopen("odr", capture_line);
  }
  ~library_setup() { (void)chdir("/"); }
  bool ok() const { return m_dir.ok() && odr_vl != nullptr; }

 private:
  odr_test::scratch_dir m_dir;
};

class UiCtl : public testing::Test {
 protected:
  void SetUp() override {
    static library_setup setup;
    ASSERT_TRUE(setup.ok());
    std::lock_guard<std::mutex> hold(g_log_mutex);
    g_log_lines.clear();
  }

  static std::vector<std::string> log_lines() {
    std::lock_guard<std::mutex> hold(g_log_mutex);
    return g_log_lines;
  }
  // Whether some log line starts with prefix.
  static bool logged(const std::string &prefix) {
    std::vector<std::string> lines = log_lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string &l) { return l.rfind(prefix, 0) == 0; });
  }
  static std::string all_log() {
    std::string all;
    for (const std::string &l : log_lines()) all += l;
    return all;
  }
};

// ---- UI_zark_check: request and reply ----

struct reply_case {
  const char *name;
  std::string reply;    // the service's bytes, echoed code byte included
  int32_t result;       // what UI_zark_check returns
  const char *message;  // a log line that must appear, or nullptr for none at all
};

const reply_case k_reply_cases[] = {
    {"daemon running", "\0-s 200"s, 1, nullptr},
    {"daemon not running", "\0-s 404"s, 0, nullptr},
    {"other options passed over", "\0-x 1 -s 200"s, 1, nullptr},
    {"scan goes on after a status that is not 200", "\0-s 503 -s 200"s, 1, nullptr},
    {"a quoted status is one word", "\0-s \"200\""s, 1, nullptr},
    {"no -s at all", "\0-x 1"s, 0, nullptr},
    {"only blanks after the code", "\0 "s, 0, nullptr},
    {"status is no number", "\0-s two"s, 0, nullptr},
    {"unterminated quote", "\0-s \"200"s, -1, "VELEC_00076: VAV_Parse() failed: Missing '\"'"},
    {"invalid backslash sequence", "\0-s \\q"s, -1,
     "VELEC_00076: VAV_Parse() failed: Invalid backslash sequence"},
    {"-s is the last word", "\0-x 1 -s"s, -1, "VELEC_09503: Service reply ends in -s"},
    {"reply of the code byte alone", "\0"s, -1, "VELEC_00061: ui_cmd() failed."},
    {"closed without a reply", ""s, -1, "VELEC_00061: ui_cmd() failed."},
    {"another command's code echoed", "\x03-s 200"s, -1, "VELEC_00061: ui_cmd() failed."},
};

TEST_F(UiCtl, CheckSendsOneZeroByteAndEvaluatesTheReply) {
  for (const reply_case &c : k_reply_cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    fake_service service(c.reply);
    ASSERT_TRUE(service.ok());
    EXPECT_EQ(UI_zark_check(), c.result);
    EXPECT_EQ(service.request(), "\0"s) << "the request is exactly the byte 0";
    if (c.message == nullptr) {
      EXPECT_EQ(all_log(), "");
    } else {
      EXPECT_TRUE(logged(c.message)) << all_log();
    }
  }
}

TEST_F(UiCtl, CheckWithoutServiceFailsWithConnectError) {
  unlink(ui_ctl_test::k_srv_sock);
  EXPECT_EQ(UI_zark_check(), -1);
  EXPECT_TRUE(logged("VELEC_00058: connect(2) failed: 2 ")) << all_log();
  EXPECT_TRUE(logged("VELEC_00061: ui_cmd() failed.")) << all_log();
}

TEST_F(UiCtl, CheckGivesUpOnASilentService) {
  fake_service service("", fake_service::mode::silent);
  ASSERT_TRUE(service.ok());
  EXPECT_EQ(UI_zark_check(), -1);
  EXPECT_TRUE(logged("VELEC_00060: recv(2) failed: 11 ")) << all_log();
  EXPECT_TRUE(logged("VELEC_00061: ui_cmd() failed.")) << all_log();
}

// ---- control datagrams ----

TEST_F(UiCtl, ControlDatagramsAreTheTypeByteAndTheCommandText) {
  fake_daemon daemon;
  ASSERT_TRUE(daemon.ok());
  UI_zark_client_start("KR");
  UI_zark_client_stop();
  UI_zark_client_start("NN");
  std::vector<std::string> got = daemon.received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "\x01"s + "client_start KR");
  EXPECT_EQ(got[0].size(), 16u);
  EXPECT_EQ(got[1], "\x01"s + "client_stop");
  EXPECT_EQ(got[1].size(), 12u);
  EXPECT_EQ(got[2], "\x01"s + "client_start NN");
  EXPECT_EQ(all_log(), "");
}

TEST_F(UiCtl, EncryptedStartCarriesTheThirdWordOrNothing) {
  fake_daemon daemon;
  ASSERT_TRUE(daemon.ok());
  UI_zark_client_start_encrypted("KR");
  // Cut to fit, the word would be lost: nothing goes instead.
  UI_zark_client_start_encrypted(std::string(6000, 'A').c_str());
  UI_zark_client_start_encrypted(nullptr);
  std::vector<std::string> got = daemon.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "\x01"s + "client_start KR encrypted");
  EXPECT_TRUE(logged("VELEC_09507: UI_zark_client_start_encrypted: country code too long"))
      << all_log();
  EXPECT_TRUE(logged("VELEC_09506: UI_zark_client_start_encrypted: no country code")) << all_log();
}

TEST_F(UiCtl, OverlongCountryIsCutToTheRequestBuffer) {
  fake_daemon daemon;
  ASSERT_TRUE(daemon.ok());
  UI_zark_client_start(std::string(6000, 'A').c_str());
  std::vector<std::string> got = daemon.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_LE(got[0].size(), 4096u);
  EXPECT_GT(got[0].size(), 4000u);
  EXPECT_EQ(got[0].substr(0, 16), "\x01"s + "client_start AA");
}

TEST_F(UiCtl, NullCountryIsLoggedAndNothingSent) {
  fake_daemon daemon;
  ASSERT_TRUE(daemon.ok());
  UI_zark_client_start(nullptr);
  EXPECT_TRUE(daemon.received(100).empty());
  EXPECT_TRUE(logged("VELEC_09506: UI_zark_client_start: no country code")) << all_log();
}

TEST_F(UiCtl, ControlDatagramWithoutDaemonIsLogged) {
  struct failure_case {
    const char *name;
    bool stale_file;  // a socket file left by a dead daemon, else no file
    const char *message;
  };
  const failure_case cases[] = {
      {"no socket file", false, "VELEC_00132: connect(2) failed: 2 No such file or directory"},
      {"stale socket file", true, "VELEC_00132: connect(2) failed: 111 Connection refused"},
  };
  for (const failure_case &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    unlink(ui_ctl_test::k_ctl_sock);
    if (c.stale_file) {
      ASSERT_TRUE(ui_ctl_test::bound_socket(SOCK_DGRAM, ui_ctl_test::k_ctl_sock).valid());
    }
    UI_zark_client_stop();
    EXPECT_TRUE(logged(c.message)) << all_log();
    unlink(ui_ctl_test::k_ctl_sock);
  }
}

}  // namespace
