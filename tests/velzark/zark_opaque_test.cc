/*
 * Tests of control command parsing and of what the command handler logs.
 * Threads: the test thread only.
 */
#include "zark_opaque.h"

#include <gtest/gtest.h>

#include <string>

#include "vtc_log.h"
#include "zark.h"

namespace vel {
namespace {

using kind = zark_command::kind;

TEST(zark_command_parse, table) {
  struct parse_case {
    const char *text;
    kind what;
    std::string country;
    std::string error;
  };
  const parse_case cases[] = {
      {"client_start KR", kind::client_start, "KR", ""},
      {"client_start,KR", kind::client_start, "KR", ""},
      {"  client_start \t KR  ", kind::client_start, "KR", ""},
      {"client_start KR US", kind::client_start, "KR", ""},  // extra words ignored
      {"client_start", kind::client_start, "NN", ""},
      {"client_start \"K R\"", kind::client_start, "K R", ""},
      {"client_start \\x4bR", kind::client_start, "KR", ""},
      {"client_stop", kind::client_stop, "", ""},
      {"client_stop now", kind::client_stop, "", ""},
      {"server_start", kind::server_start, "", ""},
      {"", kind::unknown, "", ""},
      {"   ", kind::unknown, "", ""},
      {"reboot", kind::unknown, "", ""},
      {"CLIENT_STOP", kind::unknown, "", ""},
      {"client_startKR", kind::unknown, "", ""},
      {"client_start \"KR", kind::parse_error, "", "Missing '\"'"},
      {"client_start \\q", kind::parse_error, "", "Invalid backslash sequence"},
  };
  for (const parse_case &c : cases) {
    SCOPED_TRACE(std::string("text: ") + c.text);
    zark_command cmd = zark_command_parse(c.text);
    EXPECT_EQ(cmd.what, c.what);
    EXPECT_EQ(cmd.country, c.country);
    EXPECT_EQ(cmd.error, c.error);
  }
}

class zark_opaque_handler : public ::testing::Test {
 protected:
  void SetUp() override {
    zark_log = vtc_logopen("zark", nullptr);
    ASSERT_NE(zark_log, nullptr);
  }
  void TearDown() override {
    vtc_logclose(zark_log);
    zark_log = nullptr;
  }
  std::string run(const char *text) {
    zark_opaque opaque;
    testing::internal::CaptureStdout();
    opaque.zark_slt_zarkctl(text);
    return testing::internal::GetCapturedStdout();
  }
};

TEST_F(zark_opaque_handler, logs_each_outcome) {
  struct handler_case {
    const char *text;
    std::string line;  // the end of the one line logged
  };
  const handler_case cases[] = {
      {"reboot now", "zark [ERROR] VELEC_00064: Unknown message reboot now\n"},
      {"", "zark [ERROR] VELEC_00064: Unknown message \n"},
      {"client_start \"KR", "zark [ERROR] VELEC_00063: Missing '\"'\n"},
      {"client_start,KR",
       "zark [INFO]  Client mode for country KR requested; peer client not "
       "available yet.\n"},
      {"client_stop", "zark [INFO]  Server mode requested; peer server not available yet.\n"},
      {"server_start", "zark [INFO]  Server mode requested; peer server not available yet.\n"},
  };
  for (const handler_case &c : cases) {
    SCOPED_TRACE(std::string("text: ") + c.text);
    std::string out = run(c.text);
    ASSERT_GE(out.size(), c.line.size()) << out;
    EXPECT_EQ(out.substr(out.size() - c.line.size()), c.line);
    EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line only: " << out;
  }
}

}  // namespace
}  // namespace vel
