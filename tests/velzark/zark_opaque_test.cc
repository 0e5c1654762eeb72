/*
 * Tests of control command parsing, of the command object's construction
 * (gateway, pinned routes, server manager) and of its mode switches, with a
 * stand-in platform that records what the object asks of the daemon.
 * Threads: the test thread only.
 */
#include "zark_opaque.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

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
    bool encrypted = false;
  };
  const parse_case cases[] = {
      {"client_start KR", kind::client_start, "KR", ""},
      {"client_start,KR", kind::client_start, "KR", ""},
      {"  client_start \t KR  ", kind::client_start, "KR", ""},
      {"client_start KR encrypted", kind::client_start, "KR", "", true},
      {"client_start,KR,encrypted", kind::client_start, "KR", "", true},
      // Any other third word, or a fourth, might carry a requirement this
      // daemon would drop: the command is refused as a whole.
      {"client_start KR US", kind::unknown, "", ""},
      {"client_start KR ENCRYPTED", kind::unknown, "", ""},
      {"client_start KR plain", kind::unknown, "", ""},
      {"client_start KR \"\"", kind::unknown, "", ""},
      {"client_start KR encrypted now", kind::unknown, "", ""},
      {"client_start KR encrypted encrypted", kind::unknown, "", ""},
      {"client_start", kind::unknown, "", ""},       // no country: no exit node to ask for
      {"client_start \"\"", kind::unknown, "", ""},  // an empty country names none either
      {"client_start ,KR", kind::unknown, "", ""},   // a comma after a blank: an empty word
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
    EXPECT_EQ(cmd.require_encryption, c.encrypted);
  }
}

TEST(zark_signal_host, splits_host_and_port) {
  struct split_case {
    const char *host_port;
    const char *host;
    const char *port;
  };
  const split_case cases[] = {
      {"signal.velmoor.net:443", "signal.velmoor.net", "443"},
      {"203.0.113.10:8443", "203.0.113.10", "8443"},
      {"[2001:db8::1]:443", "2001:db8::1", "443"},
      {"[2001:db8::1]", "2001:db8::1", "443"},
      {"signal.test", "signal.test", "443"},
  };
  for (const split_case &c : cases) {
    SCOPED_TRACE(c.host_port);
    std::string port;
    EXPECT_EQ(zark_signal_host(c.host_port, &port), c.host);
    EXPECT_EQ(port, c.port);
  }
}

// Every request of the command object, in order, one text each.
using call_record = std::shared_ptr<std::vector<std::string>>;

class fake_server_mode : public zark_server_mode {
 public:
  explicit fake_server_mode(call_record calls) : m_calls(std::move(calls)) {}
  ~fake_server_mode() override { m_calls->push_back("manager destroyed"); }
  void start() override { m_calls->push_back("manager start"); }
  void stop() override { m_calls->push_back("manager stop"); }

 private:
  call_record m_calls;
};

class fake_client_mode : public zark_client_mode {
 public:
  fake_client_mode(call_record calls, std::string country)
      : m_calls(std::move(calls)), m_country(std::move(country)) {}
  ~fake_client_mode() override { m_calls->push_back("client " + m_country + " destroyed"); }
  void start() override { m_calls->push_back("client " + m_country + " start"); }

 private:
  call_record m_calls;
  std::string m_country;
};

class fake_platform : public zark_opaque_platform {
 public:
  fake_platform(call_record calls, int gateway_rc, std::vector<std::string> addresses)
      : m_calls(std::move(calls)), m_gateway_rc(gateway_rc), m_addresses(std::move(addresses)) {}
  int get_default_gateway() override {
    m_calls->push_back("gateway");
    return m_gateway_rc;
  }
  std::vector<std::string> signal_server_ipv4() override {
    m_calls->push_back("resolve");
    return m_addresses;
  }
  void route_del_host(const std::string &a) override { m_calls->push_back("del " + a); }
  void route_add_host(const std::string &a) override { m_calls->push_back("add " + a); }
  std::unique_ptr<zark_server_mode> make_server_manager() override {
    m_calls->push_back("manager created");
    return std::make_unique<fake_server_mode>(m_calls);
  }
  std::unique_ptr<zark_client_mode> make_client_manager(const std::string &country,
                                                        bool require_encryption) override {
    return std::make_unique<fake_client_mode>(m_calls,
                                              country + (require_encryption ? " encrypted" : ""));
  }
  void set_client_running(bool r) override {
    m_calls->push_back(std::string("client_running ") + (r ? "true" : "false"));
  }
  void set_server_running(bool r) override {
    m_calls->push_back(std::string("server_running ") + (r ? "true" : "false"));
  }

 protected:
  call_record m_calls;

 private:
  int m_gateway_rc;
  std::vector<std::string> m_addresses;
};

// The same, also recording when client mode's block is raised and lowered.
class guard_platform : public fake_platform {
 public:
  using fake_platform::fake_platform;
  void client_wanted(const std::string &country, bool encrypted) override {
    m_calls->push_back("want " + country + (encrypted ? " encrypted" : ""));
  }
  void client_unwanted() override { m_calls->push_back("unwant"); }
};

class zark_opaque_object : public ::testing::Test {
 protected:
  void SetUp() override {
    zark_log = vtc_logopen("zark", nullptr);
    ASSERT_NE(zark_log, nullptr);
  }
  void TearDown() override {
    vtc_logclose(zark_log);
    zark_log = nullptr;
  }
  std::unique_ptr<zark_opaque> make(int gateway_rc = 0, std::vector<std::string> addresses = {}) {
    return std::make_unique<zark_opaque>(
        std::make_unique<fake_platform>(calls, gateway_rc, std::move(addresses)));
  }
  // The command's log lines must be exactly these, in this order (the ends
  // of the lines: the prefix carries the date).
  static void expect_lines(const std::string &out, const std::vector<std::string> &lines) {
    size_t pos = 0;
    for (const std::string &line : lines) {
      size_t at = out.find(line, pos);
      ASSERT_NE(at, std::string::npos) << "missing or out of order: " << line << "in:\n" << out;
      pos = at + line.size();
    }
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), (long)lines.size()) << out;
  }
  call_record calls = std::make_shared<std::vector<std::string>>();
};

TEST_F(zark_opaque_object, construction_pins_every_signalling_address_in_order) {
  testing::internal::CaptureStdout();
  auto opaque = make(0, {"203.0.113.10", "203.0.113.11"});
  std::string out = testing::internal::GetCapturedStdout();
  const std::vector<std::string> want = {"gateway",          "resolve",          "del 203.0.113.10",
                                         "add 203.0.113.10", "del 203.0.113.11", "add 203.0.113.11",
                                         "manager created"};
  EXPECT_EQ(*calls, want);
  EXPECT_EQ(out.find("VELEC_00070"), std::string::npos) << out;
}

TEST_F(zark_opaque_object, failed_gateway_is_logged_and_start_up_goes_on) {
  testing::internal::CaptureStdout();
  auto opaque = make(-1, {"203.0.113.10"});
  std::string out = testing::internal::GetCapturedStdout();
  expect_lines(out, {"opaque [ERROR] VELEC_00070: get_default_gateway() failed.\n"});
  const std::vector<std::string> want = {"gateway", "resolve", "del 203.0.113.10",
                                         "add 203.0.113.10", "manager created"};
  EXPECT_EQ(*calls, want);
}

TEST_F(zark_opaque_object, unresolved_signalling_server_pins_nothing) {
  auto opaque = make(0, {});
  const std::vector<std::string> want = {"gateway", "resolve", "manager created"};
  EXPECT_EQ(*calls, want);
}

TEST_F(zark_opaque_object, mode_switches_drive_the_manager_and_the_status) {
  g_role_control.become();  // the test thread carries out the commands
  auto opaque = make();
  struct step {
    const char *text;
    std::vector<std::string> calls;  // what the command asked for
    std::vector<std::string> lines;  // what it logged
  };
  // A mode is marked running before its manager starts, and marked stopped
  // after its manager stopped: the status file never shows a manager's own
  // members (listening, connected) outside its mode.
  const step steps[] = {
      {"server_start",
       {"server_running true", "manager start"},
       {"zark [INFO]  Starting the server mode.\n"}},
      // Again: the manager's own start does nothing while it runs.
      {"server_start",
       {"server_running true", "manager start"},
       {"zark [INFO]  Starting the server mode.\n"}},
      {"client_start,KR",
       {"manager stop", "server_running false", "client_running true", "client KR start"},
       {"zark [INFO]  Stopping the server mode.\n", "zark [INFO]  Starting the client mode.\n"}},
      // Every client start stops the server manager again; the running
      // client keeps its country.
      {"client_start US",
       {"manager stop", "server_running false"},
       {"zark [INFO]  Stopping the server mode.\n", "zark [INFO]  Already in the client mode.\n"}},
      {"client_stop",
       {"client KR destroyed", "client_running false", "server_running true", "manager start"},
       {"zark [INFO]  Stopping the client mode.\n", "zark [INFO]  Starting the server mode.\n"}},
      {"client_stop",
       {"server_running true", "manager start"},
       {"zark [INFO]  Starting the server mode.\n"}},
      {"client_start", {}, {"zark [ERROR] VELEC_00064: Unknown message client_start\n"}},
      {"client_start DE",
       {"manager stop", "server_running false", "client_running true", "client DE start"},
       {"zark [INFO]  Stopping the server mode.\n", "zark [INFO]  Starting the client mode.\n"}},
      // server_start leaves client mode as client_stop does.
      {"server_start",
       {"client DE destroyed", "client_running false", "server_running true", "manager start"},
       {"zark [INFO]  Stopping the client mode.\n", "zark [INFO]  Starting the server mode.\n"}},
      {"reboot", {}, {"zark [ERROR] VELEC_00064: Unknown message reboot\n"}},
      {"client_start \"KR", {}, {"zark [ERROR] VELEC_00063: Missing '\"'\n"}},
      // A third word that is not the known one starts nothing.
      {"client_start KR secure",
       {},
       {"zark [ERROR] VELEC_00064: Unknown message client_start KR secure\n"}},
      {"client_start KR encrypted",
       {"manager stop", "server_running false", "client_running true", "client KR encrypted start"},
       {"zark [INFO]  Stopping the server mode.\n",
        "zark [INFO]  Starting the client mode (an encrypted tunnel is required).\n"}},
      {"client_stop",
       {"client KR encrypted destroyed", "client_running false", "server_running true",
        "manager start"},
       {"zark [INFO]  Stopping the client mode.\n", "zark [INFO]  Starting the server mode.\n"}},
  };
  for (const step &s : steps) {
    SCOPED_TRACE(s.text);
    calls->clear();
    testing::internal::CaptureStdout();
    opaque->zark_slt_zarkctl(s.text);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(*calls, s.calls);
    expect_lines(out, s.lines);
  }
  calls->clear();
  opaque.reset();
  const std::vector<std::string> want = {"manager stop", "server_running false",
                                         "manager destroyed"};
  EXPECT_EQ(*calls, want);
}

// A shutdown signal in client mode: the client goes first (its routes with
// it), then server mode; commands that still arrive start nothing.
TEST_F(zark_opaque_object, shutdown_leaves_both_modes_and_ignores_later_commands) {
  g_role_control.become();  // the test thread carries out the commands
  auto opaque = make();
  opaque->zark_slt_zarkctl("client_start KR");
  calls->clear();
  testing::internal::CaptureStdout();
  opaque->shutdown();
  opaque->zark_slt_zarkctl("server_start");
  opaque->zark_slt_zarkctl("client_start KR");
  std::string out = testing::internal::GetCapturedStdout();
  const std::vector<std::string> want = {"client KR destroyed", "client_running false",
                                         "manager stop", "server_running false"};
  EXPECT_EQ(*calls, want);
  expect_lines(out, {"zark [INFO]  Stopping the client mode.\n",
                     "zark [WARN]  VELEC_00307: Shutting down: \"server_start\" ignored.\n",
                     "zark [WARN]  VELEC_00307: Shutting down: \"client_start KR\" ignored.\n"});
  calls->clear();
  opaque.reset();
  const std::vector<std::string> at_end = {"manager destroyed"};
  EXPECT_EQ(*calls, at_end);
}

// The block stands from before the client manager exists until after it is
// gone, and every way out of client mode (and every server_start) lowers it.
TEST_F(zark_opaque_object, client_mode_block_brackets_the_client) {
  g_role_control.become();  // the test thread carries out the commands
  auto opaque = std::make_unique<zark_opaque>(
      std::make_unique<guard_platform>(calls, 0, std::vector<std::string>{}));
  struct step {
    const char *text;
    std::vector<std::string> calls;
  };
  const step steps[] = {
      // A block left by a dead daemon goes with the first server_start.
      {"server_start", {"unwant", "server_running true", "manager start"}},
      {"client_start KR",
       {"manager stop", "server_running false", "want KR", "client_running true",
        "client KR start"}},
      {"client_start US", {"manager stop", "server_running false"}},
      {"client_stop",
       {"client KR destroyed", "client_running false", "unwant", "server_running true",
        "manager start"}},
      // The block's record keeps a required encryption for a restart.
      {"client_start DE encrypted",
       {"manager stop", "server_running false", "want DE encrypted", "client_running true",
        "client DE encrypted start"}},
  };
  for (const step &s : steps) {
    SCOPED_TRACE(s.text);
    calls->clear();
    testing::internal::CaptureStdout();
    opaque->zark_slt_zarkctl(s.text);
    (void)testing::internal::GetCapturedStdout();
    EXPECT_EQ(*calls, s.calls);
  }
  calls->clear();
  testing::internal::CaptureStdout();
  opaque->shutdown();
  (void)testing::internal::GetCapturedStdout();
  const std::vector<std::string> want = {"client DE encrypted destroyed", "client_running false",
                                         "unwant", "manager stop", "server_running false"};
  EXPECT_EQ(*calls, want);
}

TEST_F(zark_opaque_object, empty_command_is_unknown) {
  g_role_control.become();  // the test thread carries out the commands
  auto opaque = make();
  calls->clear();
  testing::internal::CaptureStdout();
  opaque->zark_slt_zarkctl("");
  std::string out = testing::internal::GetCapturedStdout();
  expect_lines(out, {"zark [ERROR] VELEC_00064: Unknown message \n"});
  EXPECT_TRUE(calls->empty());
}

}  // namespace
}  // namespace vel
