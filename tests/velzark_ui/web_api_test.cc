// The four web calls over the real HTTP client against a server on the
// loopback address: request lines, form bodies, and how replies count.
#include "web_api.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "http_soup.h"
#include "ui_fakes.h"

namespace vel::ui {
namespace {

using namespace test;

// One request as the handler saw it, copied into plain strings so that it outlives the httplib
// objects. The body is the raw form text, not yet decoded, and a header that was not sent reads as
// an empty string, which is how the tests show that no cookie or encoding went out.
struct seen_request {
  std::string method, path, content_type, body, cookie, accept_encoding;
};

// Answers every request with the scripted reply and records what came in.
class local_server {
 public:
  local_server() {
    // Runs on the server's threads while the test thread calls script() and seen(), so the shared
    // reply and the record are touched under m_mutex. The request is recorded before its reply
    // goes out: once a call has its reply, seen() already holds the request.
    auto handler = [this](const httplib::Request &req, httplib::Response &res) {
      std::lock_guard lock(m_mutex);
      m_seen.push_back({req.method, req.path, req.get_header_value("Content-Type"), req.body,
                        req.get_header_value("Cookie"), req.get_header_value("Accept-Encoding")});
      res.status = m_status;
      // Offers a cookie with each reply, so that a client which kept cookies would send one on its
      // next request. The sign-in test looks for that in its second request.
      res.set_header("Set-Cookie", "session=abc; Path=/");
      res.set_content(m_body, m_content_type);
    };
    // The pattern matches any path, so a call to a wrong path is still answered and recorded, and
    // the test fails on the path comparison instead of on a 404.
    m_server.Get(".*", handler);
    m_server.Post(".*", handler);
    m_port = m_server.bind_to_any_port("127.0.0.1");
    // The socket already listens: requests wait in its queue until the
    // thread starts accepting.
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
  }
  // stop() makes listen_after_bind return, which ends the thread. The join comes after it, and
  // before the members that the thread uses are destroyed.
  ~local_server() {
    m_server.stop();
    m_thread.join();
  }
  // Sets the reply for all later requests until the next script(), so it has to come before the
  // call it is meant for. Without it the server answers 200 with an empty JSON object.
  void script(int status, std::string body, std::string content_type = "application/json") {
    std::lock_guard lock(m_mutex);
    m_status = status;
    m_body = std::move(body);
    m_content_type = std::move(content_type);
  }
  // Returns a copy made under the lock, in order of arrival, so a test can index it without
  // holding the mutex.
  std::vector<seen_request> seen() {
    std::lock_guard lock(m_mutex);
    return m_seen;
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(m_port); }

 private:
  httplib::Server m_server;
  std::thread m_thread;
  int m_port = 0;
  std::mutex m_mutex;
  int m_status = 200;
  std::string m_body = "{}";
  std::string m_content_type = "application/json";
  std::vector<seen_request> m_seen;
};

// A loopback port that was just free and on which nothing listens.
int closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays zero from the initializer, which asks the kernel to choose a free one.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = -1;
  // getsockname replaces the zero port with the chosen one. If either call fails, port keeps its
  // -1, which the caller checks for.
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), len) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

// Member order matters: the server must have its port before base() is read for the api, and the
// client must exist before the api that refers to it. Destruction runs the other way, so the
// server goes last. All three bases name the same server, so the recorded path tells the calls
// apart.
struct web_calls : ::testing::Test {
  local_server server;
  http_soup http;
  web_api api{http, {server.base(), server.base(), server.base()}};

  // Turns a callback call into a plain return value: starts it, then pumps the main loop until the
  // outcome arrives. Record must be named by the caller, since it can't be deduced from the
  // lambda.
  template <class Record, class Call>
  api_outcome<Record> run(Call call) {
    std::optional<api_outcome<Record>> got;
    call([&](api_outcome<Record> out) { got = std::move(out); });
    // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
    // returns a value. After a timeout the test is marked failed and gets a default outcome.
    EXPECT_TRUE(pump_until([&] { return got.has_value(); }));
    return got.value_or(api_outcome<Record>{});
  }
  api_outcome<api_signin> signin(const std::string &u, const std::string &p) {
    return run<api_signin>([&](signin_done d) { api.signin(u, p, std::move(d)); });
  }
};

TEST_F(web_calls, SigninPostsTheFormAndTheJsonStatusDecides) {
  struct row {
    const char *name;
    int http_status;
    const char *body;
    bool decoded, succeeded;
    const char *error_text;
  };
  const row rows[] = {
      {"HTTP 500 with status 200 succeeds", 500, R"({"status":200,"user":{"username":"mina"}})",
       true, true, ""},
      {"HTTP 200 with status 401 is a refusal", 200, R"({"status":401,"error":"Wrong password."})",
       true, false, "Wrong password."},
      {"a page that is not JSON is an error", 502, "<html>Bad gateway</html>", false, false, ""},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    server.script(r.http_status, r.body);
    auto out = signin("mina lee", "p&ss");
    // Fatal on a mismatch, since the lines below dereference the record. ok() means that the reply
    // was decoded, not that sign-in succeeded: the 401 row is ok() but not succeeded().
    ASSERT_EQ(out.ok(), r.decoded) << out.error;
    EXPECT_EQ(out.text, r.body);
    if (!out.ok()) {
      EXPECT_FALSE(out.error.empty());
      continue;
    }
    EXPECT_EQ(out.record->succeeded(), r.succeeded);
    EXPECT_EQ(out.record->error.value_or(""), r.error_text);
  }
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/api/signin");
  EXPECT_EQ(seen[0].content_type, "application/x-www-form-urlencoded");
  // Form encoding turns the space into + and the & into %26. A bare & would end the password after
  // "p" and start another field.
  EXPECT_EQ(seen[0].body, "username=mina+lee&password=p%26ss");
  // No cookies kept between calls and no encodings asked for.
  EXPECT_EQ(seen[1].cookie, "");
  EXPECT_EQ(seen[0].accept_encoding, "");
}

// Uses the same path as a typed sign-in; the leading autologin=ON field sets it apart. The token's
// / and = must arrive as %2F and %3D.
TEST_F(web_calls, AutomaticSigninSendsTheTokenAsPassword) {
  server.script(200, R"({"status":200})");
  auto out =
      run<api_signin>([&](signin_done d) { api.auto_signin("mina", "t0k/=", std::move(d)); });
  EXPECT_TRUE(out.ok());
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/signin");
  EXPECT_EQ(seen[0].body, "autologin=ON&username=mina&password=t0k%2F%3D");
}

// Unlike sign-in, the HTTP status decides here: the 404 row carries a well-formed list and is
// still refused with the fixed message. An empty object is a good reply whose list is unset.
TEST_F(web_calls, CountryListNeedsHttp200) {
  struct row {
    const char *name;
    int http_status;
    const char *body;
    bool ok;
    bool has_list;
    const char *error;
  };
  const row rows[] = {
      {"list", 200, R"({"country_codes":["us","KR"]})", true, true, ""},
      {"empty object", 200, "{}", true, false, ""},
      {"not found", 404, R"({"country_codes":["us"]})", false, false,
       "Failed to load country code"},
      {"server error", 500, "oops", false, false, "Failed to load country code"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    server.script(r.http_status, r.body);
    auto out = run<api_country>([&](country_done d) { api.country_list(std::move(d)); });
    EXPECT_EQ(out.ok(), r.ok);
    if (out.ok()) {
      EXPECT_EQ(out.record->country_codes.has_value(), r.has_list);
    } else {
      EXPECT_EQ(out.error, r.error);
    }
  }
  auto seen = server.seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/c/country_code");
}

TEST_F(web_calls, ProblemReportSendsReasonThenLogMessage) {
  server.script(200, R"({"status":200,"forum_id":4,"topic_id":812})");
  auto out = run<api_problem_report>(
      [&](report_done d) { api.problem_report("no net", "==> Username: mina\n", std::move(d)); });
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.record->topic_id, 812);
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/report/velzark_log.php");
  EXPECT_EQ(seen[0].body, "reason=no+net&logmsg=%3D%3D%3E+Username%3A+mina%0A");
}

TEST_F(web_calls, ReplyBodyIsDecodedWithItsCharset) {
  // "한" in EUC-KR, declared; then UTF-8 bytes with no charset read as Latin-1.
  server.script(200, "{\"status\":401,\"error\":\"\xC7\xD1\"}", "application/json; charset=euc-kr");
  auto out = signin("a", "b");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.record->error, "한");
  server.script(200, "{\"status\":401,\"error\":\"\xC3\xA9\"}", "application/json");
  // The bytes C3 A9 are one letter in UTF-8, but read as Latin-1 each byte becomes a character of
  // its own, giving the two characters expected below.
  out = signin("a", "b");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.record->error, "Ã©");
}

TEST(web_calls_offline, NoServerEndsTheCallWithAnError) {
  int port = closed_port();
  ASSERT_GT(port, 0);
  http_soup http;
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  web_api api(http, {base, base, base});
  std::optional<api_outcome<api_signin>> got;
  api.signin("a", "b", [&](api_outcome<api_signin> out) { got = std::move(out); });
  ASSERT_TRUE(pump_until([&] { return got.has_value(); }));
  EXPECT_FALSE(got->ok());
  EXPECT_FALSE(got->error.empty());

  web_api bad(http, {"not a url", "", ""});
  // Clears the first outcome, or the check right after the next call would see the old one.
  got.reset();
  bad.signin("a", "b", [&](api_outcome<api_signin> out) { got = std::move(out); });
  EXPECT_FALSE(got.has_value());  // never inside the call
  ASSERT_TRUE(pump_until([&] { return got.has_value(); }));
  EXPECT_FALSE(got->ok());
}

TEST(web_calls_offline, CallsOfAClientThatIsGoneAreNotDelivered) {
  local_server server;
  bool called = false;
  {
    http_soup http;
    web_api api(http, {server.base(), server.base(), server.base()});
    api.country_list([&](api_outcome<api_country>) { called = true; });
  }
  // The predicate is never true, so this pumps for the full 300 ms and gives a late reply time to
  // show up. The server outlives the inner scope and can still answer.
  pump_until([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace vel::ui
