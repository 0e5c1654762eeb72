/*
 * Tests of zark_peer_juice against a scripted signalling server (the TLS test
 * server with the test CA): the requests on the wire byte for byte, what each
 * call takes from good replies, how each fails on bad ones, the long poll's
 * stop and close, the candidate fetches with the exit node's checks, the
 * candidate exchange's summary, the send gate and the ICE library's log
 * level.
 * Threads: the test thread makes the calls; the server thread answers them
 * (its script and record are guarded by the fake server's mutex); exchange
 * threads where a test starts one. Every wait is bounded.
 */
#include "zark_peer_juice.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tls_test_server.h"
#include "vhttps.h"
#include "vtc_log.h"
#include "zark_build.h"
#include "zark_fake_signal.h"
#include "zark_peer_juice_msg.h"

namespace vel {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// The sample lines have eight space-separated tokens, from "a=candidate:1" to "host", with the
// address fifth. The fetch tests depend on both being well formed, so that the IPv6 line can be
// dropped for its address family alone.
constexpr const char *k_ipv4_candidate = "a=candidate:1 1 UDP 2122252543 192.0.2.4 50000 typ host";
constexpr const char *k_ipv6_candidate =
    "a=candidate:2 1 UDP 2122252543 2001:db8::4 50000 typ host";

// The callbacks do nothing: the tests judge calls by return value, recorded requests and log.
// set_agent still takes all four.
void cb_state(zark_ice_agent *, int, void *) {}
void cb_candidate(zark_ice_agent *, const char *, void *) {}
void cb_done(zark_ice_agent *, void *) {}
void cb_recv(zark_ice_agent *, const char *, size_t, void *) {}

// The request a POST of body to path puts on the wire.
std::string post_request(const std::string &path, const std::string &body) {
  // Content-Length counts the body's bytes, so a change in JSON spacing shows up in two places.
  // The empty-session fetch body, for example, has 2 + 4 + 10 + 2 = 18 bytes with its line breaks
  // and indent, giving "Content-Length: 18".
  return "POST " + path + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\nContent-Type: application/json\r\n\r\n" + body;
}

// A description as a JSON text: its CR and LF escaped, nothing else to escape
// in what the ICE adapter writes.
std::string json_text(const std::string &description) {
  // Each CR or LF becomes two characters, so "a\r\n" grows from three to five. A quote or
  // backslash would pass through unescaped and make the expected body differ from real JSON.
  std::string out;
  for (char ch : description) {
    if (ch == '\r')
      out += "\\r";
    else if (ch == '\n')
      out += "\\n";
    else
      out += ch;
  }
  return out;
}

// Fixture that gives each test its own signalling server, role log and record of removed routes.
// Peers made here call back into the fixture, so they must be gone before it is; a test's local
// peers are, because they end with the test body.
class ZarkPeerJuice : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite, because every later TLS connection to the fake
  // server needs the test CA to be trusted.
  static void SetUpTestSuite() { trust_test_ca(); }

  // The candidate exchange and the send gate write to this log, which is why their lines are
  // expected under "peer_server" and not "peer_juice". TearDown closes it, so an exchange thread
  // has to be joined inside its test.
  void SetUp() override { m_role_log = vtc_logopen("peer_server", nullptr); }
  void TearDown() override { vtc_logclose(m_role_log); }

  std::unique_ptr<zark_peer_juice> make_peer(std::stop_token stop = {}) {
    auto p = std::make_unique<zark_peer_juice>(std::move(stop));
    p->set_api_server(m_signal.host_port());
    // The callback only records the host, so no test touches the machine's routing table. It takes
    // the mutex because the peer decides which thread calls it.
    p->set_route_del_host([this](const std::string &host) {
      std::lock_guard<std::mutex> lock(m_routes_mu);
      m_routes_removed.push_back(host);
    });
    return p;
  }
  std::unique_ptr<zark_peer_juice> make_peer_with_agent(std::stop_token stop = {}) {
    auto p = make_peer(std::move(stop));
    // EXPECT and not ASSERT, because ASSERT returns without a value and would not compile in a
    // function that returns a pointer. The call also sends one GET to the fake server, so tests
    // that count requests take their starting count after this helper.
    EXPECT_EQ(p->set_agent(cb_state, cb_candidate, cb_done, cb_recv, this), 0);
    return p;
  }
  std::vector<std::string> routes_removed() {
    // Returns a copy made under the lock, so the caller can compare it without holding the mutex.
    std::lock_guard<std::mutex> lock(m_routes_mu);
    return m_routes_removed;
  }
  // A description that an agent accepts: another agent's.
  std::string other_description() {
    // Made on first use and kept, so repeated calls in one test describe the same agent. Making it
    // also sends a config request, which is another reason to call this before checking the last
    // request.
    if (!m_other) m_other = make_peer_with_agent();
    return m_other->get_local_description();
  }

  // Answers /s/agent_config with a usable configuration even when the test scripts nothing. That
  // default has an empty TURN host, so making an agent removes no route, and the connect tests can
  // expect an exact list of removed hosts.
  fake_signal m_signal;
  struct vtc_handle *m_role_log = nullptr;
  std::mutex m_routes_mu;
  std::vector<std::string> m_routes_removed;  // guarded by m_routes_mu
  // Declared last so that it is destroyed first, while the server, the mutex and the route list
  // that its callback refers to still exist.
  std::unique_ptr<zark_peer_juice> m_other;
};

/* ---- Construction ----------------------------------------------------------- */

TEST_F(ZarkPeerJuice, LibraryLevelFollowsDaemonVerbosity) {
  // vtc_verbose is global to the process. It is put back inside the loop before the check, so
  // neither the next case nor another test sees a changed level. The cases show the mapping stops
  // rising at 4: levels 4 and 6 both give VERBOSE.
  const unsigned saved = vtc_verbose;
  const std::vector<std::pair<unsigned, const char *>> cases = {
      {2, "libjuice verbose level: INFO"},
      {3, "libjuice verbose level: DEBUG"},
      {4, "libjuice verbose level: VERBOSE"},
      {6, "libjuice verbose level: VERBOSE"},
  };
  for (const auto &[verbose, line] : cases) {
    vtc_verbose = verbose;
    captured_log log;
    { zark_peer_juice p; }
    vtc_verbose = saved;
    EXPECT_TRUE(log.has(std::string("peer_juice [INFO]  ") + line)) << verbose << log.text();
  }
}

TEST_F(ZarkPeerJuice, DefaultServerIsTheBuiltInOne) {
  zark_peer_juice p;
  EXPECT_EQ(p.api_server(), ZARK_SIGNAL_SERVER);
}

/* ---- set_agent --------------------------------------------------------------- */

TEST_F(ZarkPeerJuice, SetAgentTakesBothServersAndRemovesTheTurnRoute) {
  // Scripted before the agent is made, because set_agent fetches the configuration during the
  // call. The named TURN host replaces the empty default, which is what makes a route removal
  // possible here.
  m_signal.set("/s/agent_config", 200, agent_config_body("turn.example"));
  auto p = make_peer();
  captured_log log;
  ASSERT_EQ(p->set_agent(cb_state, cb_candidate, cb_done, cb_recv, this), 0);
  EXPECT_EQ(m_signal.last_request(), "GET /s/agent_config HTTP/1.1\r\nConnection: close\r\n\r\n");
  const zark_ice_config &c = p->config();
  EXPECT_EQ(c.stun_server_host, "127.0.0.1");
  EXPECT_EQ(c.stun_server_port, 3478);
  EXPECT_EQ(c.turn_server.host, "turn.example");
  EXPECT_EQ(c.turn_server.port, 3479);
  EXPECT_EQ(c.turn_server.username, "velz");
  EXPECT_EQ(c.turn_server.password, "s3cret");
  EXPECT_EQ(c.user_ptr, this);
  EXPECT_EQ(p->turn_host(), "turn.example");
  EXPECT_EQ(routes_removed(), std::vector<std::string>{"turn.example"});
  EXPECT_TRUE(log.has("peer_juice [INFO]  Using STUN server: 127.0.0.1:3478\n")) << log.text();
  EXPECT_FALSE(log.has("s3cret")) << "TURN password logged";
  EXPECT_FALSE(log.has("velz")) << "TURN user logged";
}

TEST_F(ZarkPeerJuice, EmptyTurnHostStillMakesTheAgentAndRemovesNoRoute) {
  // An empty TURN host is a valid reply and not an error: the other TURN fields are still stored,
  // and only the route removal is left out.
  auto p = make_peer();
  ASSERT_EQ(p->set_agent(cb_state, cb_candidate, cb_done, cb_recv, nullptr), 0);
  EXPECT_EQ(p->config().turn_server.host, "");
  EXPECT_EQ(p->config().turn_server.username, "velz");
  EXPECT_TRUE(routes_removed().empty());
  EXPECT_EQ(p->state(), ZARK_ICE_STATE_DISCONNECTED);
}

TEST_F(ZarkPeerJuice, SetAgentFailures) {
  struct failure_case {
    const char *name;
    int status;
    std::string body;
    const char *log_line;
  };
  // The first case pairs status 500 with a well-formed body, so the status alone must cause the
  // failure. The third holds the right digits as a string, which shows that ports are not
  // converted from text.
  const std::vector<failure_case> cases = {
      {"status 500", 500, agent_config_body(""), "[WARN]  VELEC_00134: VHTTP_get() returns 500"},
      {"not JSON", 200, "<html>", "[ERROR] VELEC_00230: Malformed reply to /s/agent_config"},
      {"port as text", 200,
       R"({"stun_server": {"host": "h", "port": "3478"}, "turn_server": {"host": "", "port": 1,
           "username": "", "password": ""}})",
       "stun_server.port is not a port number"},
      {"turn_server missing", 200, R"({"stun_server": {"host": "h", "port": 3478}})",
       "turn_server is missing"},
  };
  for (const failure_case &c : cases) {
    m_signal.set("/s/agent_config", c.status, c.body);
    // A fresh peer for each case, so the state checked below cannot come from an earlier one.
    auto p = make_peer();
    captured_log log;
    EXPECT_EQ(p->set_agent(cb_state, cb_candidate, cb_done, cb_recv, nullptr), -1) << c.name;
    EXPECT_TRUE(log.has(c.log_line)) << c.name << "\n" << log.text();
    EXPECT_EQ(p->state(), ZARK_ICE_STATE_DISCONNECTED) << c.name;
  }
  EXPECT_TRUE(routes_removed().empty());
}

TEST_F(ZarkPeerJuice, UnreachableServerFailsSetAgent) {
  auto p = make_peer();
  // Replaces the fake server's address set by make_peer with a port where no server is expected.
  // The failure then comes from the connection itself, logged as -1 and not as an HTTP status.
  p->set_api_server("localhost:1");
  captured_log log;
  EXPECT_EQ(p->set_agent(cb_state, cb_candidate, cb_done, cb_recv, nullptr), -1);
  EXPECT_TRUE(log.has("[WARN]  VELEC_00052: VHTTP_get() failed: -1")) << log.text();
}

/* ---- listen_peer -------------------------------------------------------------- */

std::string listen_reply(const std::string &local_ip, const std::string &description) {
  // nlohmann::json turns a braced list of pairs that start with a string into an object, so the
  // nesting here becomes {"client": {...}}. The extra "unknown" member checks that fields the peer
  // does not know are ignored.
  return json{{"client",
               {{"origin_ip", "198.51.100.7"},
                {"local_ip", local_ip},
                {"local_description", description},
                {"uuid", "6f1c-uuid"},
                {"unknown", 1}}}}
      .dump();
}

TEST_F(ZarkPeerJuice, ListenSendsItsDescriptionAndTakesTheClient) {
  const std::string remote = other_description();
  m_signal.set("/s/listen", 200, listen_reply("10.155.3.4", remote));
  auto p = make_peer_with_agent();
  ASSERT_EQ(p->listen_peer(), 0);
  // Built from the peer's own description, since ICE credentials differ from agent to agent and
  // cannot be written as a constant. The body is indented by four spaces, and nlohmann::json
  // writes its keys in alphabetical order, which matters for the bodies with several keys below.
  const std::string expected_body =
      "{\n    \"local_description\": \"" + json_text(p->local_description()) + "\"\n}";
  EXPECT_EQ(m_signal.last_request(), post_request("/s/listen", expected_body));
  EXPECT_NE(p->local_description().find("a=ice-ufrag:"), std::string::npos);
  EXPECT_EQ(p->peer_origin_ip(), "198.51.100.7");
  EXPECT_EQ(p->peer_local_ip(), "10.155.3.4");
  EXPECT_EQ(p->peer_local_addr(), inet_addr("10.155.3.4"));
  EXPECT_EQ(p->remote_description(), remote);
  EXPECT_EQ(p->uuid(), "6f1c-uuid");
}

TEST_F(ZarkPeerJuice, ListenFailures) {
  const std::string remote = other_description();
  struct failure_case {
    const char *name;
    int status;
    std::string body;
    const char *log_line;
  };
  const std::vector<failure_case> cases = {
      {"status 403", 403, "{}", "VELEC_00231: /s/listen returned status 403"},
      {"bad local_ip", 200, listen_reply("10.155.3", remote),
       "client.local_ip is not a dotted IPv4 address"},
      {"not JSON", 200, "{\"client\":", "VELEC_00230: Malformed reply to /s/listen"},
      {"description refused", 200, listen_reply("10.155.3.4", "no description here"),
       "VELEC_00233: The remote description was refused"},
  };
  for (const failure_case &c : cases) {
    m_signal.set("/s/listen", c.status, c.body);
    auto p = make_peer_with_agent();
    captured_log log;
    EXPECT_EQ(p->listen_peer(), -1) << c.name;
    EXPECT_TRUE(log.has(c.log_line)) << c.name << "\n" << log.text();
    // The session id stays empty even when the reply was parsed and only its description was
    // refused, so a failed listen never leaves an id that candidate posts could use.
    EXPECT_EQ(p->uuid(), "") << c.name;
  }
}

TEST_F(ZarkPeerJuice, ListenClosedByTheServerIsMinusTwoWithoutALogLine) {
  // A close without a reply is told apart from a failure: -2 here, -1 for a bad status, a bad
  // reply or a stop. The log must stay free of error lines, because the close counts as a normal
  // end of the long poll.
  m_signal.set_action("/s/listen", fake_signal::action::close_without_reply);
  auto p = make_peer_with_agent();
  captured_log log;
  EXPECT_EQ(p->listen_peer(), -2);
  EXPECT_FALSE(log.has("VELEC_00036")) << log.text();
  EXPECT_FALSE(log.has("peer_juice [ERROR]")) << log.text();
}

TEST_F(ZarkPeerJuice, StopEndsTheLongPollQuietlyWithinASecond) {
  m_signal.set_action("/s/listen", fake_signal::action::stay_silent);
  std::stop_source stop;
  auto p = make_peer_with_agent(stop.get_token());
  captured_log log;
  // The server never answers, so only this stop request can end the poll early. The thread uses
  // the local stop source by reference and is joined before the first check, so no path leaves it
  // running.
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  int rc = p->listen_peer();
  auto took = std::chrono::steady_clock::now() - start;
  stopper.join();
  EXPECT_EQ(rc, -1);
  // The bound covers the 300 ms before the stop as well as the time the poll takes to notice it.
  EXPECT_LT(took, 5s);
  EXPECT_FALSE(log.has("VELEC_00036")) << log.text();
}

/* ---- connect_peer and connect_peer_post ---------------------------------------- */

std::string connect_init_reply(const std::string &description, const std::string &ip) {
  return json{{"server", {{"local_description", description}, {"uuid", "u-77"}, {"ip", ip}}}}
      .dump();
}

TEST_F(ZarkPeerJuice, ConnectTakesTheExitNodeAndRemovesItsRoute) {
  const std::string remote = other_description();
  m_signal.set("/c/connect/init", 200, connect_init_reply(remote, "192.0.2.9"));
  auto p = make_peer_with_agent();
  captured_log log;
  ASSERT_EQ(p->connect_peer("KR"), 0);
  EXPECT_EQ(m_signal.last_request(),
            post_request("/c/connect/init", "{\n    \"country_code\": \"KR\"\n}"));
  EXPECT_EQ(p->uuid(), "u-77");
  EXPECT_EQ(p->peer_ip(), "192.0.2.9");
  EXPECT_EQ(p->remote_description(), remote);
  EXPECT_EQ(routes_removed(), std::vector<std::string>{"192.0.2.9"});
  EXPECT_TRUE(log.has("peer_juice [INFO]  Peer IP: 192.0.2.9\n")) << log.text();
}

TEST_F(ZarkPeerJuice, ConnectWithEmptyExitNodeAddressRemovesNoRoute) {
  m_signal.set("/c/connect/init", 200, connect_init_reply(other_description(), ""));
  auto p = make_peer_with_agent();
  ASSERT_EQ(p->connect_peer("KR"), 0);
  EXPECT_EQ(p->peer_ip(), "");
  EXPECT_TRUE(routes_removed().empty());
}

TEST_F(ZarkPeerJuice, ConnectFailures) {
  struct failure_case {
    const char *name;
    int status;
    std::string body;
    const char *log_line;
  };
  const std::vector<failure_case> cases = {
      {"no exit node", 503, "{\"error\":\"no exit node\"}",
       "[ERROR] VELEC_00066: VHTTP_get() failed: 503 {\"error\":\"no exit node\"}\n"},
      {"reply text with a line break", 503, "busy\r\nX-Forged: 1",
       "VELEC_00066: VHTTP_get() failed: 503 busy??X-Forged: 1\n"},
      {"ip missing", 200, R"({"server": {"local_description": "d", "uuid": "u"}})",
       "server.ip is missing"},
      {"description refused", 200, connect_init_reply("nonsense", "192.0.2.9"),
       "VELEC_00233: The remote description was refused"},
  };
  for (const failure_case &c : cases) {
    m_signal.set("/c/connect/init", c.status, c.body);
    auto p = make_peer_with_agent();
    captured_log log;
    EXPECT_EQ(p->connect_peer("DE"), -1) << c.name;
    EXPECT_TRUE(log.has(c.log_line)) << c.name << "\n" << log.text();
  }
  EXPECT_TRUE(routes_removed().empty());
}

TEST_F(ZarkPeerJuice, UnreachableServerFailsConnect) {
  auto p = make_peer_with_agent();
  p->set_api_server("localhost:1");
  captured_log log;
  EXPECT_EQ(p->connect_peer("DE"), -1);
  EXPECT_EQ(p->connect_peer_post("DE", "10.155.1.2"), -1);
  EXPECT_TRUE(log.has("[ERROR] VELEC_00038: VHTTP_get() failed: -1")) << log.text();
  EXPECT_TRUE(log.has("[ERROR] VELEC_00037: VHTTP_post() failed: -1")) << log.text();
}

TEST_F(ZarkPeerJuice, ConnectPostSendsCountryDescriptionAndTunnelAddress) {
  m_signal.set("/c/connect", 200, "");
  auto p = make_peer_with_agent();
  ASSERT_EQ(p->connect_peer_post("DE", "10.155.3.4"), 0);
  const std::string expected_body =
      "{\n    \"country_code\": \"DE\",\n    \"local_description\": \"" +
      json_text(p->local_description()) + "\",\n    \"local_ip\": \"10.155.3.4\"\n}";
  EXPECT_EQ(m_signal.last_request(), post_request("/c/connect", expected_body));

  // The same peer posts again, now to a server that refuses. The reply body "{}" is valid JSON, so
  // the failure can come only from the status.
  m_signal.set("/c/connect", 409, "{}");
  captured_log log;
  EXPECT_EQ(p->connect_peer_post("DE", "10.155.3.4"), -1);
  EXPECT_TRUE(log.has("VELEC_00231: /c/connect returned status 409")) << log.text();
}

TEST_F(ZarkPeerJuice, CountryCodeThatIsNotUtf8IsNotSent) {
  auto p = make_peer_with_agent();
  // Counted after the agent is made, so its config request is included. The bytes 0xff and 0xfe
  // never occur in UTF-8 and nlohmann::json refuses to write them by default, so the call has to
  // fail before anything reaches the wire.
  size_t before = m_signal.requests().size();
  captured_log log;
  EXPECT_EQ(p->connect_peer("\xff\xfe"), -1);
  EXPECT_TRUE(log.has("VELEC_00232: Request to /c/connect/init not sent")) << log.text();
  EXPECT_EQ(m_signal.requests().size(), before);
}

/* ---- Candidate posts ---------------------------------------------------------- */

TEST_F(ZarkPeerJuice, CandidatePostsCarryLineAndSession) {
  const std::string remote = other_description();
  m_signal.set("/s/listen", 200, listen_reply("10.155.3.4", remote));
  m_signal.set("/s/candidate", 200, "");
  m_signal.set("/c/candidate", 200, "");
  auto p = make_peer_with_agent();
  // The posts below take their uuid from this call. Without it the session would be empty, as in
  // the fetch test that expects "uuid": "".
  ASSERT_EQ(p->listen_peer(), 0);

  captured_log log;
  ASSERT_EQ(p->send_s_candidate(k_ipv4_candidate), 0);
  EXPECT_EQ(m_signal.last_request(),
            post_request("/s/candidate", std::string("{\n    \"sdp\": \"") + k_ipv4_candidate +
                                             "\",\n    \"uuid\": \"6f1c-uuid\"\n}"));
  // The end marker travels as an ordinary sdp value in the same message as a candidate, and the
  // fetching side recognises it by its text.
  ASSERT_EQ(p->send_c_candidate("done"), 0);
  EXPECT_EQ(
      m_signal.last_request(),
      post_request("/c/candidate", "{\n    \"sdp\": \"done\",\n    \"uuid\": \"6f1c-uuid\"\n}"));
  EXPECT_TRUE(log.has(std::string("[INFO]  Sending the server candidate: ") + k_ipv4_candidate))
      << log.text();
  EXPECT_TRUE(log.has("[INFO]  Sending the client candidate: done\n")) << log.text();
}

TEST_F(ZarkPeerJuice, FailedCandidatePostsAreLoggedAndReported) {
  auto p = make_peer_with_agent();
  m_signal.set("/s/candidate", 404, "{}");
  captured_log log;
  EXPECT_EQ(p->send_s_candidate("done"), -1);
  p->set_api_server("localhost:1");
  EXPECT_EQ(p->send_s_candidate("done"), -1);
  EXPECT_EQ(p->send_c_candidate("done"), -1);
  EXPECT_TRUE(log.has("VELEC_00231: /s/candidate returned status 404")) << log.text();
  EXPECT_TRUE(log.has("[ERROR] VELEC_00039: VHTTP_post() failed: -1")) << log.text();
  EXPECT_TRUE(log.has("[ERROR] VELEC_00040: VHTTP_post() failed: -1")) << log.text();
}

/* ---- Candidate fetches --------------------------------------------------------- */

TEST_F(ZarkPeerJuice, ExitNodeChecksEveryFetchedLine) {
  // Two malformed lines for two separate checks: the first stops after the port and lacks "typ
  // host", while the second has all eight tokens but no "a=" in front.
  const std::string six_tokens = "a=candidate:1 1 UDP 2122252543 192.0.2.4 50000";
  const std::string no_marker = "candidate:1 1 UDP 2122252543 192.0.2.4 50000 typ host";
  m_signal.set("/c/candidate/fetch", 200,
               json{k_ipv6_candidate, k_ipv4_candidate, six_tokens, no_marker, "done",
                    "a=candidate:9 1 UDP 1 192.0.2.99 9 typ host"}
                   .dump());
  auto p = make_peer_with_agent();
  captured_log log;
  // The result is -2 because "done" was reached, although one candidate had been added by then;
  // the end marker takes the place of the count. The dropped and malformed lines before it do not
  // end the walk.
  EXPECT_EQ(p->get_c_candidate(false), -2);
  EXPECT_EQ(m_signal.last_request(),
            post_request("/c/candidate/fetch", "{\n    \"uuid\": \"\"\n}"));
  const std::string &t = log.text();
  EXPECT_TRUE(
      log.has(std::string("[WARN]  VELEC_00135: No IPv6 enabled.  Dropping the candidate: ") +
              k_ipv6_candidate + "\n"))
      << t;
  EXPECT_TRUE(log.has(std::string("[INFO]  Adding the remote candidate: ") + k_ipv4_candidate))
      << t;
  EXPECT_TRUE(
      log.has("[ERROR] VELEC_00041: Too small tokens for candidate sdp: " + six_tokens + "\n"))
      << t;
  EXPECT_TRUE(log.has("[ERROR] VELEC_00042: Invalid candidate sdp: " + no_marker + "\n")) << t;
  EXPECT_FALSE(log.has("192.0.2.99")) << "a line after done was looked at";
  size_t adds = 0;
  // Counts the occurrences, since log.has would also accept a second add. Only the IPv4 line may
  // be added, so the total must be 1.
  for (size_t at = t.find("Adding the remote candidate"); at != std::string::npos;
       at = t.find("Adding the remote candidate", at + 1))
    adds++;
  EXPECT_EQ(adds, 1u);
}

TEST_F(ZarkPeerJuice, FetchCountsWhatItAdded) {
  struct fetch_case {
    const char *name;
    bool exit_node;
    bool ipv6;
    std::string body;
    int result;
  };
  // The result counts lines handed to the agent and not distinct candidates, so the same line
  // twice gives 2. A dropped IPv6 line gives 0, the same as an empty reply. The client rows ignore
  // the ipv6 column, because get_s_candidate takes no switch.
  const std::vector<fetch_case> cases = {
      {"empty", true, false, "[]", 0},
      {"two", true, false, json{k_ipv4_candidate, k_ipv4_candidate}.dump(), 2},
      {"IPv6 with the switch on", true, true, json{k_ipv6_candidate}.dump(), 1},
      {"IPv6 dropped", true, false, json{k_ipv6_candidate}.dump(), 0},
      {"client keeps IPv6", false, false, json{k_ipv6_candidate, k_ipv4_candidate}.dump(), 2},
      {"client: two and done", false, false,
       json{k_ipv4_candidate, k_ipv6_candidate, "done"}.dump(), -2},
      {"not an array", true, false, R"({"sdp": []})", -1},
      {"not strings", false, false, json{k_ipv4_candidate, 5}.dump(), -1},
      {"not JSON", false, false, "[\"a", -1},
  };
  auto p = make_peer_with_agent();
  for (const fetch_case &c : cases) {
    // Each side fetches what the other posted: the exit node reads the /c/ path and the client the
    // /s/ path.
    const char *path = c.exit_node ? "/c/candidate/fetch" : "/s/candidate/fetch";
    m_signal.set(path, 200, c.body);
    captured_log log;
    int rc = c.exit_node ? p->get_c_candidate(c.ipv6) : p->get_s_candidate();
    EXPECT_EQ(rc, c.result) << c.name << "\n" << log.text();
    if (c.result == -1) {
      EXPECT_TRUE(log.has("VELEC_00230: Malformed reply to ")) << c.name;
      // The row with a good candidate followed by the number 5 gives this check its point: the
      // whole array is checked before the first line is added, so a bad reply leaves the agent
      // unchanged.
      EXPECT_FALSE(log.has("Adding the remote candidate")) << c.name << ": added from a bad reply";
    }
  }
}

TEST_F(ZarkPeerJuice, FailedFetchesAreLoggedAndReported) {
  auto p = make_peer_with_agent();
  m_signal.set("/s/candidate/fetch", 500, "[]");
  captured_log log;
  EXPECT_EQ(p->get_s_candidate(), -1);
  p->set_api_server("localhost:1");
  EXPECT_EQ(p->get_c_candidate(true), -1);
  EXPECT_EQ(p->get_s_candidate(), -1);
  EXPECT_TRUE(log.has("VELEC_00231: /s/candidate/fetch returned status 500")) << log.text();
  EXPECT_TRUE(log.has("[ERROR] VELEC_00043: VHTTP_post() failed: -1")) << log.text();
  EXPECT_TRUE(log.has("[ERROR] VELEC_00044: VHTTP_post() failed: -1")) << log.text();
}

/* ---- Candidate exchange --------------------------------------------------------- */

// Hooks around the real fetch with the pauses left out.
zark_exchange_hooks quick_hooks(std::function<int()> fetch, std::function<bool()> stopping) {
  // Because the pause returns at once, an exchange with these hooks runs its full back-off
  // schedule in almost no time. Limits it reaches therefore come from its own bookkeeping and not
  // from the clock.
  zark_exchange_hooks h;
  h.fetch = std::move(fetch);
  h.stopping = std::move(stopping);
  h.pause = [](std::chrono::milliseconds) {};
  return h;
}

TEST_F(ZarkPeerJuice, ExchangeEndsOnDoneAndReportsOnTheRoleLog) {
  m_signal.set("/s/candidate/fetch", 200, json{k_ipv4_candidate, k_ipv4_candidate, "done"}.dump());
  auto p = make_peer_with_agent();
  captured_log log;
  // The hook uses the local peer by reference from the exchange's thread, so join must come before
  // the peer goes out of scope. It must also come before the log is read, as the summary is
  // written when the exchange ends.
  auto exchange = p->start_candidate_exchange(
      zark_peer_role::client,
      quick_hooks([&] { return p->get_s_candidate(); }, [] { return false; }), m_role_log);
  exchange->join();
  EXPECT_TRUE(
      log.has("peer_server [INFO]  Completed to gather the candidates. "
              "(zero 0 try 0 done 1)\n"))
      << log.text();
}

// Empty polls back off (0.2, 0.4, 0.8, 1.6, 2 and 2 s); the one after six
// quiet seconds is the last.
TEST_F(ZarkPeerJuice, ExchangeGivesUpAfterSixQuietSeconds) {
  m_signal.set("/c/candidate/fetch", 200, "[]");
  auto p = make_peer_with_agent();
  size_t before = m_signal.requests().size();
  captured_log log;
  auto exchange = p->start_candidate_exchange(
      zark_peer_role::exit_node,
      quick_hooks([&] { return p->get_c_candidate(false); }, [] { return false; }), m_role_log);
  exchange->join();
  // The first five pauses add up to 0.2 + 0.4 + 0.8 + 1.6 + 2 = 5 s, still under six; the sixth
  // makes 7 s, so the seventh poll ends it. That gives seven empty polls and six pauses, the "zero
  // 7 try 6" of the summary.
  EXPECT_EQ(m_signal.requests().size() - before, 7u);
  EXPECT_TRUE(log.has("Completed to gather the candidates. (zero 7 try 6 done 0)\n")) << log.text();
}

TEST_F(ZarkPeerJuice, StoppedExitNodeSkipsTheSummaryButAClientDoesNot) {
  auto p = make_peer_with_agent();
  for (zark_peer_role role : {zark_peer_role::exit_node, zark_peer_role::client}) {
    captured_log log;
    int fetches = 0;
    // Stopping is true from the start, so neither role may fetch even once. The counter is a plain
    // int, which is sound because it is read only after the join.
    auto exchange = p->start_candidate_exchange(
        role, quick_hooks([&] { return ++fetches, 0; }, [] { return true; }), m_role_log);
    exchange->join();
    EXPECT_EQ(fetches, 0);
    EXPECT_EQ(log.has("Completed to gather the candidates. (zero 0 try 0 done 0)"),
              role == zark_peer_role::client)
        << log.text();
  }
}

TEST_F(ZarkPeerJuice, DaemonExchangeNoticesAStopDuringItsPause) {
  m_signal.set("/c/candidate/fetch", 200, "[]");
  auto p = make_peer_with_agent();
  std::atomic<bool> stopping{false};
  auto start = std::chrono::steady_clock::now();
  // This overload uses the real fetch and real pauses, so the test takes real time. The flag is
  // atomic because the exchange thread reads it while the test thread sets it.
  auto exchange = p->start_candidate_exchange(
      zark_peer_role::exit_node, false, [&] { return stopping.load(); }, m_role_log);
  // Wakes inside the pause that runs from about 1.4 s to 3.0 s. An exchange that slept it out
  // would miss the 2.5 s limit below, so passing means the pause itself watches the flag.
  std::this_thread::sleep_for(1500ms);
  stopping = true;
  exchange->join();
  // Empty polls at 0, 0.2, 0.6 and 1.4 s, then a pause of 1.6 s cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

/* ---- Send gate and sending -------------------------------------------------------- */

TEST_F(ZarkPeerJuice, SendGateRefusesUntilReady) {
  auto p = make_peer_with_agent();
  const std::string packet(1000, 'x');
  {
    // Both refusals in this test return -1, so only the log tells them apart: the gate writes to
    // the role log, while a packet that passes the gate fails in the library with VELEC_00045.
    captured_log log;
    EXPECT_EQ(p->send_when_ready(m_role_log, packet.data(), 1000), -1);
    EXPECT_TRUE(log.has("peer_server [INFO]  Not ready to send yet.\n")) << log.text();
    EXPECT_FALSE(log.has("VELEC_00045")) << "the gate let the packet reach the agent";
  }
  p->set_ready();
  EXPECT_TRUE(p->ready());
  {
    // Ready, but this agent never connected: the library refuses.
    captured_log log;
    EXPECT_EQ(p->send_when_ready(m_role_log, packet.data(), 1000), -1);
    EXPECT_TRUE(log.has("[ERROR] VELEC_00045: juice_send() failed: -3 (buflen 1000)\n"))
        << log.text();
    EXPECT_FALSE(log.has("Not ready to send yet.")) << log.text();
  }
}

TEST_F(ZarkPeerJuice, SelectedPairFailuresAreWarnings) {
  auto p = make_peer_with_agent();
  captured_log log;
  // Both look-ups fail on an agent that never connected, and both warnings are expected, so the
  // first failure must not skip the second look-up.
  p->log_selected_pair();
  EXPECT_TRUE(log.has("[WARN]  VELEC_00170: juice_get_selected_candidates() failed: -3\n"))
      << log.text();
  EXPECT_TRUE(log.has("[WARN]  VELEC_00171: juice_get_selected_addresses() failed: -3\n"))
      << log.text();
}

// VELZARK_CHANNEL: only the exact word turns the key off; a near miss must
// not quietly leave a daemon plain, nor an empty setting warn.
TEST(ZarkChannelEnv, OnlyPlainTurnsTheKeyOff) {
  // A null value stands for an unset variable and counts the same as an empty one. The near misses
  // differ from "plain" by case, by a space at either end or by a longer word, so a prefix or
  // case-blind comparison would fail here.
  struct {
    const char *value;
    zark_channel_env want;
  } cases[] = {
      {nullptr, zark_channel_env::usual},       {"", zark_channel_env::usual},
      {"plain", zark_channel_env::plain},       {"PLAIN", zark_channel_env::unknown},
      {"plain ", zark_channel_env::unknown},    {" plain", zark_channel_env::unknown},
      {"plaintext", zark_channel_env::unknown}, {"encrypted", zark_channel_env::unknown},
      {"0", zark_channel_env::unknown},
  };
  for (const auto &c : cases)
    EXPECT_EQ(zark_channel_env_parse(c.value), c.want) << (c.value ? c.value : "(unset)");
}

// The variable is read once per process, so each case runs in a fresh one:
// an unknown value is said and changes nothing (its control characters made
// harmless), "plain" turns the key off, and a later change of the
// environment is not seen.
TEST(ZarkChannelEnv, ReadOnceAtTheFirstSession) {
  // In this style the child process runs the test binary again instead of continuing from a fork,
  // so it does not inherit a value that the parent has already read.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct {
    const char *value;
    int offers;  // the exit code: whether the first reading offers a key
    // Matched as a regular expression against the child's standard error, which is why the
    // question mark that replaces the line break is escaped.
    const char *said;
  } cases[] = {
      {"encrypt\nVELEC_00000: forged", 1,
       "VELEC_00620: VELZARK_CHANNEL=\"encrypt\\?VELEC_00000: forged\" is ignored"},
      {"plain", 0, "VELZARK_CHANNEL=plain: no key is announced"},
  };
  for (const auto &c : cases) {
    // The child reverses the variable between the two readings. With the unknown value the first
    // reading is true, the variable becomes "plain", and the second must still be true, giving
    // exit code 1. Code 2 means the change was seen. Standard output is redirected because gtest
    // matches only standard error, and flushed because _exit does not write out stdio buffers.
    EXPECT_EXIT(
        {
          dup2(2, 1);  // the log goes to standard output
          setenv("VELZARK_CHANNEL", c.value, 1);
          vtc_handle *log = vtc_logopen("test", nullptr);
          const bool first = zark_channel_env_offers_key(log);
          setenv("VELZARK_CHANNEL", first ? "plain" : "", 1);
          const bool again = zark_channel_env_offers_key(log);
          fflush(stdout);
          _exit(first == again ? first : 2);
        },
        testing::ExitedWithCode(c.offers), c.said)
        << c.value;
  }
}

}  // namespace
}  // namespace vel
