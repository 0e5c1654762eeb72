/*
 * Tests of client mode's manager with real peer clients against a scripted
 * signalling server: a failed negotiation step ends in the manager's
 * failure line and installs nothing; a stop in any waiting state is honoured
 * within about a second. A socket pair stands in for the TUN device.
 * Threads: the test thread makes and destroys the manager; the manager's,
 * the client's and the fake server's threads run meanwhile. Every wait is
 * bounded.
 */
#include "zark_peer_client_manager.h"

#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vhttps.h"
#include "vtc_log.h"
#include "zark_fake_signal.h"
#include "zark_peer_client.h"
#include "zark_peer_juice.h"
#include "zark_peer_juice_msg.h"
#include "zark_test_support.h"
#include "zark_tun.h"

namespace vel {
namespace {

using namespace std::chrono_literals;

// Host candidates on loopback only, and no relay: the ICE checks stay on
// this machine. No STUN server either: none answers here, and gathering
// would end only when libnice gives up on it, after several seconds unless
// the kernel's port-unreachable errors happen to end it sooner.
void loopback_only(zark_ice_config &config) {
  config.allow_loopback = true;
  config.excluded_interface_prefixes = test::non_loopback_interfaces();
  config.stun_server_host.clear();
  config.turn_server = {};
}

// Records what the client would do to the host.
class recording_host : public zark_peer_client_host {
 public:
  void adjust_agent(zark_ice_config &config) override { loopback_only(config); }
  explicit recording_host(std::shared_ptr<std::vector<std::string>> calls)
      : m_calls(std::move(calls)) {}
  void set_client_connected(bool c, bool encrypted) override {
    add(c ? (encrypted ? "connected encrypted" : "connected") : "not connected");
  }
  void route_del_host(const std::string &h) override { add("del " + h); }
  void route_add_host(const std::string &h) override { add("add " + h); }
  void route_del_host_gw(const std::string &h) override { add("del gw " + h); }
  void route_add_default() override { add("default"); }
  void route_ipv6(zark_tun &) override { add("ipv6"); }
  // Dotted addresses stand for themselves; a name under .invalid does not
  // resolve, as a TURN name behind a dead tunnel would not.
  std::vector<std::string> resolve_ipv4(struct vtc_handle *, const std::string &host) override {
    if (host.size() >= 8 && host.compare(host.size() - 8, 8, ".invalid") == 0) return {};
    return {host};
  }

 private:
  void add(std::string what) {
    static std::mutex mu;
    std::lock_guard<std::mutex> lock(mu);
    m_calls->push_back(std::move(what));
  }
  std::shared_ptr<std::vector<std::string>> m_calls;
};

// An exit node of this project for the success path: its candidates as it
// gathered them, on loopback.
struct exit_side {
  std::mutex mu;
  std::vector<std::string> candidates;
  bool gathered = false;
};
void exit_candidate(zark_ice_agent *, const char *sdp, void *u) {
  auto *e = static_cast<exit_side *>(u);
  std::lock_guard<std::mutex> lock(e->mu);
  e->candidates.emplace_back(sdp);
}
void exit_gathered(zark_ice_agent *, void *u) {
  auto *e = static_cast<exit_side *>(u);
  std::lock_guard<std::mutex> lock(e->mu);
  e->gathered = true;
}

// The JSON body of each request to path, in order.
std::vector<nlohmann::json> bodies(const fake_signal &signal, const std::string &path) {
  std::vector<nlohmann::json> out;
  for (const std::string &r : signal.requests()) {
    if (r.rfind("POST " + path + " ", 0) != 0) continue;
    size_t at = r.find("\r\n\r\n");
    if (at == std::string::npos) continue;
    nlohmann::json j = nlohmann::json::parse(r.substr(at + 4), nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

void ignore_state(zark_ice_agent *, int, void *) {}
void ignore_candidate(zark_ice_agent *, const char *, void *) {}
void ignore_gathering_done(zark_ice_agent *, void *) {}
void ignore_recv(zark_ice_agent *, const char *, size_t, void *) {}

// The ICE description of a peer of the signalling server api: with the key
// line of this project's daemons, or without it (a peer that speaks only the
// published protocol). The text outlives its agent.
std::string peer_description(const std::string &api, bool offer_key) {
  auto peer = std::make_unique<zark_peer_juice>();
  peer->set_api_server(api);
  peer->set_offer_key(offer_key);
  peer->set_route_del_host([](const std::string &) {});  // never the host's routes
  if (peer->set_agent(ignore_state, ignore_candidate, ignore_gathering_done, ignore_recv,
                      nullptr) != 0)
    return "";
  std::string description = peer->get_local_description();
  zark_peer_juice_destroy(peer);
  return description;
}

class ZarkPeerClientManager : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { trust_test_ca(); }

  std::unique_ptr<zark_peer_client_manager> make(std::chrono::milliseconds limit = 120s,
                                                 bool require_encryption = false) {
    zark_peer_client_manager::parts p;
    p.require_encryption = require_encryption;
    p.first_retry_pause = 100ms;
    p.max_retry_pause = 200ms;
    p.open_tun = [] {
      int sv[2];
      if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
        return std::shared_ptr<zark_tun>();
      // The kernel's end stays open for the test's life.
      kernel_ends().emplace_back(sv[1]);
      return zark_tun::adopt(odr_fd(sv[0]), odr_fd(), "10.155.7.9");
    };
    p.make_client = [this](zark_client_attempt attempt) -> std::unique_ptr<zark_client_link> {
      return std::make_unique<zark_peer_client>(
          std::move(attempt), std::make_unique<recording_host>(m_calls), m_signal.host_port());
    };
    p.find_gateway = [] { return true; };
    p.gateway_epoch = [] { return uint64_t{0}; };
    p.set_reconnecting = [](bool) {};
    // Never the machine's resolver.
    p.set_dns = [](zark_tun &) {};
    p.restore_dns = [] {};
    p.connect_limit = limit;
    p.report_failure = [reported = m_reported](int error) { reported->store(error); };
    return std::make_unique<zark_peer_client_manager>("KR", std::move(p));
  }
  static std::vector<odr_fd> &kernel_ends() {
    static std::vector<odr_fd> ends;
    return ends;
  }
  // How long destroying the manager takes.
  static std::chrono::milliseconds destroy(std::unique_ptr<zark_peer_client_manager> m) {
    auto t0 = std::chrono::steady_clock::now();
    m.reset();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 t0);
  }

  fake_signal m_signal;
  std::shared_ptr<std::vector<std::string>> m_calls = std::make_shared<std::vector<std::string>>();
  // The "client_error" the manager reported; -1 while none.
  std::shared_ptr<std::atomic<int>> m_reported = std::make_shared<std::atomic<int>>(-1);
};

TEST_F(ZarkPeerClientManager, failed_negotiation_steps_end_in_failure_line) {
  g_role_control.become();  // the test thread starts client mode, as the main thread does
  struct failure_case {
    const char *path;  // the call that fails
    const char *line;  // what the client logs
    int reported;      // the status file's "client_error"
  };
  const failure_case cases[] = {
      {"/s/agent_config", "peer_client [ERROR] VELEC_00028: m_juice->set_agent() failed: -1",
       k_client_error_agent_failed},
      {"/c/connect/init", "peer_client [ERROR] VELEC_00029: m_juice->connect_peer() failed: -1",
       k_client_error_init_failed},
  };
  for (const failure_case &c : cases) {
    SCOPED_TRACE(c.path);
    m_reported->store(-1);
    m_signal.set("/s/agent_config", 200, agent_config_body(""));
    m_signal.set(c.path, 500, "{}");
    captured_log log;
    auto manager = make();
    manager->start();
    std::this_thread::sleep_for(1500ms);
    auto took = destroy(std::move(manager));
    EXPECT_LT(took, 1000ms) << log.text();
    EXPECT_TRUE(log.has(c.line)) << log.text();
    EXPECT_TRUE(
        log.has("peer_client_manager [ERROR] Peer client failed to connect to the peer "
                "server."))
        << log.text();
    EXPECT_TRUE(m_calls->empty());  // no status change, no route
    EXPECT_EQ(m_reported->load(), c.reported);
  }
}

TEST_F(ZarkPeerClientManager, a_stop_is_honoured_within_a_second_in_every_wait) {
  g_role_control.become();  // the test thread starts client mode, as the main thread does
  // The server takes the request and never answers: the client waits for
  // the reply (up to 30 s without the stop), the manager for the connection.
  for (const char *path : {"/s/agent_config", "/c/connect/init"}) {
    SCOPED_TRACE(path);
    m_signal.set("/s/agent_config", 200, agent_config_body(""));
    m_signal.set_action(path, fake_signal::action::stay_silent);
    captured_log log;
    auto manager = make();
    manager->start();
    std::this_thread::sleep_for(700ms);
    auto took = destroy(std::move(manager));
    const std::string &text = log.text();  // gtest's own lines go to stdout too
    EXPECT_LT(took, 1500ms) << text;
    EXPECT_EQ(text.find("Peer client failed to connect"), std::string::npos) << text;
    EXPECT_TRUE(m_calls->empty());
    EXPECT_EQ(m_reported->load(), -1) << "a stop is no failure";
  }
}

TEST_F(ZarkPeerClientManager, gives_up_when_the_connection_takes_too_long) {
  g_role_control.become();  // the test thread starts client mode, as the main thread does
  m_signal.set_action("/s/agent_config", fake_signal::action::stay_silent);
  captured_log log;
  auto manager = make(600ms);
  manager->start();
  std::this_thread::sleep_for(1500ms);
  auto took = destroy(std::move(manager));
  const std::string &text = log.text();
  EXPECT_NE(text.find("peer_client_manager [ERROR] Peer client failed to connect to the peer "
                      "server."),
            std::string::npos)
      << text;
  EXPECT_LT(took, 1500ms) << text;
  EXPECT_EQ(m_reported->load(), k_client_error_timed_out);
}

// A client that replaces a lost connection routes the TURN host and the exit
// node around the tunnel as soon as the signalling server names them, and
// removes exactly those routes when it goes (here after a failed /c/connect).
// A TURN name that does not resolve gets no route and a line saying so;
// nothing is removed for it.
TEST_F(ZarkPeerClientManager, replacing_client_routes_and_removes_exactly_what_it_added) {
  struct route_case {
    const char *turn_host;
    const char *exit_ip;
    std::vector<std::string> calls;
    bool unresolved_line;
  };
  const route_case cases[] = {
      {"198.51.100.7",
       "192.0.2.9",
       {"del 198.51.100.7", "add 198.51.100.7", "del 192.0.2.9", "add 192.0.2.9",
        "del gw 198.51.100.7", "del gw 192.0.2.9"},
       false},
      {"turn.invalid", "192.0.2.9", {"del 192.0.2.9", "add 192.0.2.9", "del gw 192.0.2.9"}, true},
      {"", "", {}, false},
  };
  for (const route_case &c : cases) {
    SCOPED_TRACE(c.turn_host);
    m_calls->clear();
    m_signal.set("/s/agent_config", 200, agent_config_body(c.turn_host));
    // Any description the agent accepts: the client's own kind.
    m_signal.set(
        "/c/connect/init", 200,
        nlohmann::json{{"server",
                        {{"local_description", peer_description(m_signal.host_port(), true)},
                         {"uuid", "u-9"},
                         {"ip", c.exit_ip}}}}
            .dump());
    m_signal.set("/c/connect", 500, "{}");
    captured_log log;
    zark_client_attempt attempt{"KR", nullptr, /*replacing=*/true};
    auto client = std::make_unique<zark_peer_client>(
        std::move(attempt), std::make_unique<recording_host>(m_calls), m_signal.host_port());
    for (int i = 0; i < 100 && client->error() == k_peer_client_ok; i++)
      std::this_thread::sleep_for(20ms);
    EXPECT_EQ(client->error(), k_peer_client_connect_failed) << log.text();
    client.reset();
    EXPECT_EQ(*m_calls, c.calls);
    EXPECT_EQ(log.has("peer_client [WARN]  VELEC_00413: turn.invalid has no IPv4 address now or "
                      "from before: no route around the tunnel is made for it."),
              c.unresolved_line)
        << log.text();
  }
}

// An exit node that speaks only the published protocol: its description
// carries no key. Under a required encryption it is refused before any
// candidate is posted (no gathering, so no packet to it) and before any
// route; the status says why, and the manager asks again after its pause.
TEST_F(ZarkPeerClientManager, required_encryption_refuses_a_plain_exit_node) {
  g_role_control.become();  // the test thread starts client mode, as the main thread does
  const std::string description = peer_description(m_signal.host_port(), false);
  ASSERT_NE(description.find("a=ice-ufrag:"), std::string::npos);
  ASSERT_EQ(description.find("x-velzark"), std::string::npos);
  // No exit node address: the client then touches no route of this host.
  m_signal.set(
      "/c/connect/init", 200,
      nlohmann::json{{"server", {{"local_description", description}, {"uuid", "u-8"}, {"ip", ""}}}}
          .dump());
  m_signal.set("/c/connect", 200, "{}");
  captured_log log;
  auto manager = make(120s, /*require_encryption=*/true);
  manager->start();
  auto inits = [this] {
    int n = 0;
    for (const std::string &r : m_signal.requests()) n += r.rfind("POST /c/connect/init ", 0) == 0;
    return n;
  };
  for (int i = 0; i < 100 && inits() < 3; i++) std::this_thread::sleep_for(50ms);
  auto took = destroy(std::move(manager));
  const std::string &text = log.text();
  EXPECT_GE(inits(), 3) << text;
  EXPECT_LT(took, 1500ms) << text;
  EXPECT_TRUE(
      log.has("peer_client [ERROR] VELEC_00410: The exit node does not encrypt; "
              "encryption is required, so it is refused."))
      << text;
  EXPECT_TRUE(log.has("VELEC_00412: Looking for an exit node in KR that encrypts.")) << text;
  EXPECT_TRUE(log.has("failed: the exit node does not encrypt; next attempt in")) << text;
  EXPECT_EQ(text.find("Peer client failed to connect"), std::string::npos) << text;
  EXPECT_EQ(m_reported->load(), k_client_error_not_encrypted);
  EXPECT_TRUE(m_calls->empty());  // never connected, no route
  for (const std::string &r : m_signal.requests())
    EXPECT_EQ(r.find("/candidate"), std::string::npos) << r;
}

// A first connection that stands: the routes in their order (the exit
// node's and the TURN host's host routes through the gateway, each after
// removing a leftover, then the half-default routes and IPv6 into the
// tunnel), and at the end exactly those host routes removed.
TEST_F(ZarkPeerClientManager, connected_client_routes_in_order_and_removes_them) {
  exit_side side;
  auto exit_node = std::make_unique<zark_peer_juice>();
  exit_node->set_api_server(m_signal.host_port());
  exit_node->set_route_del_host([](const std::string &) {});
  exit_node->set_agent_adjust(loopback_only);
  ASSERT_EQ(exit_node->set_agent(ignore_state, exit_candidate, exit_gathered, ignore_recv, &side),
            0);
  const std::string exit_description = exit_node->get_local_description();
  ASSERT_EQ(exit_node->gather(), 0);
  nlohmann::json exit_candidates = nlohmann::json::array();
  for (int i = 0; i < 250; i++) {
    std::lock_guard<std::mutex> lock(side.mu);
    if (side.gathered) {
      for (const std::string &c : side.candidates) exit_candidates.push_back(c);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(exit_candidates.empty());
  exit_candidates.push_back(k_candidates_done);
  m_signal.set("/s/agent_config", 200, agent_config_body("198.51.100.7"));
  m_signal.set(
      "/c/connect/init", 200,
      nlohmann::json{
          {"server",
           {{"local_description", exit_description}, {"uuid", "u-10"}, {"ip", "192.0.2.9"}}}}
          .dump());
  m_signal.set("/c/connect", 200, "{}");
  m_signal.set("/c/candidate", 200, "{}");
  m_signal.set("/s/candidate/fetch", 200, exit_candidates.dump());
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
  odr_fd kernel_end(sv[1]);
  std::shared_ptr<zark_tun> tun = zark_tun::adopt(odr_fd(sv[0]), odr_fd(), "10.155.7.9");
  captured_log log;
  auto client = std::make_unique<zark_peer_client>(zark_client_attempt{"KR", tun},
                                                   std::make_unique<recording_host>(m_calls),
                                                   m_signal.host_port());
  // The signalling server's part: the client's description and candidates
  // go to the exit node as they come.
  bool described = false;
  size_t fed = 0;
  for (int i = 0; i < 500 && !client->ready() && client->error() == k_peer_client_ok; i++) {
    if (!described) {
      auto posts = bodies(m_signal, "/c/connect");
      if (!posts.empty()) {
        ASSERT_EQ(exit_node->set_remote_description(posts[0].value("local_description", "")), 0);
        described = true;
      }
    }
    if (described) {
      auto posts = bodies(m_signal, "/c/candidate");
      for (; fed < posts.size(); fed++) {
        std::string sdp = posts[fed].value("sdp", "");
        if (sdp == k_candidates_done)
          exit_node->remote_gathering_done();
        else
          exit_node->add_remote_candidate(sdp);
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(client->ready()) << log.text();
  EXPECT_EQ(client->exit_node(), "192.0.2.9");
  const std::vector<std::string> connected = {
      "del 198.51.100.7",  // a leftover of the TURN host, before the agent uses it
      "del 192.0.2.9",     // and of the exit node, once it is named
      "connected encrypted", "del 192.0.2.9", "add 192.0.2.9", "del 198.51.100.7",
      "add 198.51.100.7",    "default",       "ipv6"};
  EXPECT_EQ(*m_calls, connected);
  m_calls->clear();
  client.reset();
  const std::vector<std::string> stopped = {"del gw 192.0.2.9", "del gw 198.51.100.7"};
  EXPECT_EQ(*m_calls, stopped);
  zark_peer_juice_destroy(exit_node);
}

}  // namespace
}  // namespace vel
