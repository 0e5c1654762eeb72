// Development endpoints over a real HTTP exchange on loopback: the sign-in
// and problem-report records as the desktop program decodes them, reports
// stored as files, and clear errors for bad forms.
#include "dev_routes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

namespace vel {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Runs the development routes in an HTTP server on its own thread and talks to it with a client
// from the test's thread. SetUp prepares a temporary report directory, opens the store, installs
// the routes and only then starts serving. A request passes from the client through dev_routes to
// the accounts or the store, and the tests check both the JSON reply and the files on disk.
// TearDown ends the server thread before it deletes the directory. The limits test at the end
// needs no server.
constexpr const char *kForm = "application/x-www-form-urlencoded";

class DevRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dev_routes_testXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // A report left from an earlier run: numbering goes on after it.
    std::ofstream(dir + "/" + report_file_name(41)) << "old";
    // Set up only after file 41 is in place, because the tests expect the first new report to be
    // number 42.
    reports = std::make_unique<report_store>(dir);
    std::string error;
    ASSERT_EQ(reports->open(&error), 0) << error;
    // The routes get plain pointers; the fixture keeps ownership of the accounts and the store.
    // The clock is fixed, so replies do not depend on the time of the run.
    dev = std::make_unique<dev_routes>(&accounts, reports.get(),
                                       [] { return std::int64_t{1700000000}; });
    // Done before the server thread starts, so the handlers are not changed while requests are
    // served.
    dev->install(server);
    // Binding on this thread makes the system's choice of port known before the client is built.
    port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    // listen_after_bind blocks until TearDown calls stop.
    serving = std::thread([this] { server.listen_after_bind(); });
    client = std::make_unique<httplib::Client>("127.0.0.1", port);
    // A handler that hangs fails the test after ten seconds and does not block the whole run.
    client->set_read_timeout(10, 0);
  }
  void TearDown() override {
    server.stop();
    // Not joinable when SetUp failed before starting the thread, since TearDown runs even then. A
    // thread still joinable at its destruction would terminate the program.
    if (serving.joinable()) serving.join();
    fs::remove_all(dir);
  }

  // POST body to path; the reply's body parsed as JSON (null when absent).
  json post(const char *path, const std::string &body, const char *type = kForm,
            int *status = nullptr) {
    // Without a reply, *status keeps the caller's value.
    auto res = client->Post(path, body, type);
    if (!res) return nullptr;
    if (status) *status = res->status;
    // With exceptions off, a body that is not JSON gives a discarded value, for which is_object()
    // is false; the caller's check then fails in the normal way.
    return json::parse(res->body, nullptr, false);
  }
  std::string read_report(long topic) {
    // A missing file gives an empty string, so the searches in the tests fail and nothing throws.
    std::ifstream in(dir + "/" + report_file_name(topic));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string dir;
  std::unique_ptr<report_store> reports;
  dev_accounts accounts{{{"dev", "devpass", 5, "USD", 1}}, [] { return std::string("tok-1"); }};
  // Members are destroyed in reverse order: the server with its handlers goes first, then the
  // routes, then the accounts and the store they were given.
  std::unique_ptr<dev_routes> dev;
  httplib::Server server;
  std::thread serving;
  int port = 0;
  std::unique_ptr<httplib::Client> client;
};

TEST_F(DevRoutes, SignInReplyCarriesEveryKeyOfTheRecord) {
  int status = 0;
  json j = post(kSigninPath, "username=dev&password=devpass", kForm, &status);
  EXPECT_EQ(status, 200);
  ASSERT_TRUE(j.is_object()) << j;
  // The status is in the body as well as in the HTTP reply, and both must agree.
  EXPECT_EQ(j["status"], 200);
  EXPECT_TRUE(j["created"].is_number_integer());
  const json &user = j["user"];
  EXPECT_EQ(user["username"], "dev");
  EXPECT_EQ(user["token"], "tok-1");
  EXPECT_EQ(user["v4_user"], 1);
  // A real number even when whole: the desktop decodes it as one.
  EXPECT_TRUE(user["pay_credits"].is_number_float()) << user["pay_credits"];
  EXPECT_EQ(user["pay_credits"].get<double>(), 5.0);
  EXPECT_EQ(user["pay_currency"], "USD");
  for (const char *key : {"activated", "alias_uid", "api_key", "conf", "items", "jwt", "lang",
                          "pay_exchange_rateto", "pay_lasttime", "v4_user_changable", "voucher"})
    EXPECT_TRUE(user.contains(key)) << key;
  EXPECT_TRUE(user["items"].is_array());
  for (const char *key : {"velmoor.fullvpn_sid", "velmoor.mtu", "velrift.rttmethod"})
    EXPECT_TRUE(user["conf"].contains(key)) << key;
  for (const char *key : {"auto_refresh", "expire", "expire_insecs", "plan_type"})
    EXPECT_TRUE(user["voucher"].contains(key)) << key;

  // The automatic sign-in sends the token as the password.
  j = post(kSigninPath, "autologin=ON&username=dev&password=tok-1");
  EXPECT_EQ(j["status"], 200);
  EXPECT_EQ(j["user"]["username"], "dev");
}

TEST_F(DevRoutes, RefusedAndMalformedSignInsSayWhy) {
  struct refusal_case {
    const char *body;
    const char *type;
    int status;
    const char *error;
  };
  // An unknown user and a wrong password get the same answer, so a reply does not tell which names
  // exist. With an empty body both fields are missing, and the first one, username, is named.
  // Fields count from 1, so the bad escape in the password is in field 2.
  const std::vector<refusal_case> cases = {
      {"username=dev&password=wrong", kForm, 401, "Wrong user name or password."},
      {"username=ghost&password=devpass", kForm, 401, "Wrong user name or password."},
      {"autologin=ON&username=dev&password=devpass", kForm, 401, "Wrong user name or password."},
      {"username=dev", kForm, 400, "form field \"password\" is missing"},
      {"", kForm, 400, "form field \"username\" is missing"},
      {"username=dev&password=%zz", kForm, 400, "form field 2 has a bad %-escape"},
      {"{\"username\": \"dev\"}", "application/json", 400,
       "Content-Type is not application/x-www-form-urlencoded"},
  };
  for (const refusal_case &c : cases) {
    int status = 0;
    json j = post(kSigninPath, c.body, c.type, &status);
    ASSERT_TRUE(j.is_object()) << c.body;
    EXPECT_EQ(status, c.status) << c.body;
    EXPECT_EQ(j["status"], c.status) << c.body;
    EXPECT_EQ(j["error"], c.error) << c.body;
    // A refusal must not carry any part of the account record.
    EXPECT_FALSE(j.contains("user")) << c.body;
  }
}

TEST_F(DevRoutes, ReportsAreStoredAsFilesAndNumbered) {
  // Far over the HTTP library's own 8 KB limit for form bodies.
  std::string log(100 * 1024, 'x');
  std::string logmsg = "==> Username: dev\n==> Description\n\nit broke\n" + log;
  httplib::Params form = {{"reason", "it broke"}, {"logmsg", logmsg}};
  // This overload encodes the form itself, so the server has to decode the line breaks and the
  // "==>" marks back to exactly logmsg.
  auto res = client->Post(kReportPath, form);
  ASSERT_TRUE(res);
  json j = json::parse(res->body, nullptr, false);
  EXPECT_EQ(j["status"], 200) << res->body;
  EXPECT_EQ(j["msg"], "");
  EXPECT_EQ(j["forum_id"], kReportForum);
  EXPECT_EQ(j["topic_id"], 42);
  std::string stored = read_report(42);
  // The count is of decoded bytes: "it broke" has 8.
  EXPECT_NE(stored.find("from 127.0.0.1\nReason (8 bytes):\nit broke\n----\n" + logmsg),
            std::string::npos);
  struct stat st;
  ASSERT_EQ(stat((dir + "/" + report_file_name(42)).c_str(), &st), 0);
  // Only the owner may read or write a report. The mask removes the file type bits from st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An empty description is a report too.
  j = post(kReportPath, "reason=&logmsg=%3D%3D%3E+Username%3A+Unknown");
  EXPECT_EQ(j["topic_id"], 43);
  // In the body above, %3D%3D%3E decodes to "==>", %3A to a colon and each plus sign to a space.
  EXPECT_NE(read_report(43).find("Reason (0 bytes):\n\n----\n==> Username: Unknown"),
            std::string::npos);
}

TEST_F(DevRoutes, BadReportsAreRefusedWithAMessageAndNotStored) {
  struct refusal_case {
    std::string body;
    int status;
    const char *msg;
  };
  // In the last case the names and the reason add 16 bytes to a value of kMaxReportBytes, so the
  // body is just over the limit.
  const std::vector<refusal_case> cases = {
      {"reason=x", 400, "form field \"logmsg\" is missing"},
      {"logmsg=x&reason=a&reason=b", 400, "form field \"reason\" is given more than once"},
      {"reason=x&logmsg", 400, "form field 2 is not NAME=VALUE"},
      {"reason=x&logmsg=" + std::string(kMaxReportBytes, 'y'), 413, "report too large"},
  };
  for (const refusal_case &c : cases) {
    int status = 0;
    json j = post(kReportPath, c.body, kForm, &status);
    ASSERT_TRUE(j.is_object()) << c.msg;
    EXPECT_EQ(status, c.status) << c.msg;
    EXPECT_EQ(j["status"], c.status) << c.msg;
    EXPECT_EQ(j["msg"], c.msg);
  }
  // 42 is the number the first accepted report would get, so its absence shows that none of these
  // was stored.
  EXPECT_FALSE(fs::exists(dir + "/" + report_file_name(42)));
}

TEST(DevRoutesLimits, OnlyServedPathsTakeLargerBodies) {
  // Not opened until the end of the test: the limits depend on which pointers dev_routes was
  // given, and a null one leaves its path at 0.
  report_store reports("/nonexistent");
  dev_routes neither(nullptr, nullptr, [] { return std::int64_t{0}; });
  dev_routes only_reports(nullptr, &reports, [] { return std::int64_t{0}; });
  EXPECT_EQ(neither.body_limit(kReportPath), 0u);
  EXPECT_EQ(neither.body_limit(kSigninPath), 0u);
  EXPECT_EQ(only_reports.body_limit(kReportPath), kMaxReportBytes);
  EXPECT_EQ(only_reports.body_limit(kSigninPath), 0u);
  EXPECT_EQ(only_reports.body_limit("/s/listen"), 0u);
  std::string error;
  EXPECT_EQ(reports.open(&error), -1);
  EXPECT_EQ(error, "/nonexistent is not a directory");
}

}  // namespace
}  // namespace vel
