/*
 * Tests of client mode's watch over a standing connection, with scripted
 * links in place of peer clients: a silent exit node is probed and given
 * up, a new exit node is sought for the same device, failed attempts pause
 * longer each time up to the limit, a stop ends every pause, a busy tunnel
 * carries no probe, a gateway change moves the link's routes, and a client
 * without a gateway changes nothing. A socket pair stands in for the TUN
 * device; timings are shortened.
 * Threads: the test thread makes and destroys the manager; the manager's
 * thread calls the links. Every wait is bounded.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vtc_log.h"
#include "zark_fake_signal.h"
#include "zark_peer_client.h"
#include "zark_peer_client_manager.h"
#include "zark_tun.h"
#include "zark_wake.h"

namespace vel {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

// One exit node as the test plays it.
struct exit_script {
  bool connects = true;
  int error = k_peer_client_init_failed;  // when it does not connect
  std::atomic<bool> answers{true};        // echoes the probes
  std::atomic<bool> busy{false};          // traffic arrives all the time
  std::atomic<int> probes{0};
  std::atomic<int> follows{0};
};

class scripted_link : public zark_client_link {
 public:
  scripted_link(std::shared_ptr<exit_script> s, std::string name)
      : m_script(std::move(s)), m_name(std::move(name)), m_heard(clock::now().time_since_epoch()) {}
  bool ready() const override { return m_script->connects; }
  int error() const override { return m_script->connects ? k_peer_client_ok : m_script->error; }
  int send(const char *data, int len) override {
    // An echo request (IPv4, ICMP, type 8): the probe.
    if (len >= 28 && data[9] == 1 && data[20] == 8) {
      m_script->probes++;
      if (m_script->answers) m_heard = clock::now().time_since_epoch();
    }
    return 0;
  }
  int send_batch(const zark_packet *, int count) override { return count; }
  clock::time_point last_heard() const override {
    if (m_script->busy) return clock::now();
    return clock::time_point(m_heard.load());
  }
  std::string exit_node() const override { return m_name; }
  void follow_gateway() override { m_script->follows++; }

 private:
  std::shared_ptr<exit_script> m_script;
  std::string m_name;
  std::atomic<clock::duration> m_heard;
};

struct attempt_seen {
  bool replacing;
  const zark_tun *tun;
  clock::time_point at;
};

class ZarkPeerClientReconnect : public ::testing::Test {
 protected:
  // The manager with scripts[i] as the exit node of attempt i (the last
  // script serves every later attempt).
  std::unique_ptr<zark_peer_client_manager> make(
      std::vector<std::shared_ptr<exit_script>> scripts) {
    zark_peer_client_manager::parts p;
    p.open_tun = [this] {
      int sv[2];
      if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
        return std::shared_ptr<zark_tun>();
      m_kernel_end = odr_fd(sv[1]);
      return zark_tun::adopt(odr_fd(sv[0]), odr_fd(), "10.155.7.9");
    };
    p.make_client = [this, scripts](zark_client_attempt a) -> std::unique_ptr<zark_client_link> {
      std::lock_guard<std::mutex> hold(m_mu);
      size_t i = std::min(m_attempts.size(), scripts.size() - 1);
      m_attempts.push_back({a.replacing, a.tun.get(), clock::now()});
      return std::make_unique<scripted_link>(scripts[i], "192.0.2." + std::to_string(10 + i));
    };
    p.find_gateway = [this] {
      if (!m_gateway) m_gateway_misses++;
      return m_gateway.load();
    };
    p.gateway_epoch = [this] { return m_epoch.load(); };
    // The resolver stands in: set once per connection, put back at the end.
    p.set_dns = [this](zark_tun &) { m_dns_calls += "set "; };
    p.restore_dns = [this] { m_dns_calls += "restored"; };
    p.set_reconnecting = [this](bool r) {
      std::lock_guard<std::mutex> hold(m_mu);
      m_reconnecting.push_back(r);
    };
    p.reconnect_limit = 500ms;
    p.first_retry_pause = 100ms;
    p.max_retry_pause = 400ms;
    p.liveness.quiet_before_probe = 100ms;
    p.liveness.probe_every = 100ms;
    // The pump looks once per device read, which waits up to a second.
    p.liveness.dead_after = 2500ms;
    return std::make_unique<zark_peer_client_manager>("KR", std::move(p));
  }

  std::vector<attempt_seen> attempts() {
    std::lock_guard<std::mutex> hold(m_mu);
    return m_attempts;
  }
  std::vector<bool> reconnecting() {
    std::lock_guard<std::mutex> hold(m_mu);
    return m_reconnecting;
  }
  // Waits up to limit for pred.
  template <typename Pred>
  static bool eventually(Pred pred, std::chrono::milliseconds limit = 5000ms) {
    const auto end = clock::now() + limit;
    while (clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return pred();
  }

  std::mutex m_mu;
  std::vector<attempt_seen> m_attempts;
  std::vector<bool> m_reconnecting;
  std::string m_dns_calls;  // manager's thread, read after it ended
  std::atomic<bool> m_gateway{true};
  std::atomic<int> m_gateway_misses{0};
  std::atomic<uint64_t> m_epoch{0};
  odr_fd m_kernel_end;
};

TEST_F(ZarkPeerClientReconnect, a_silent_exit_node_is_replaced_on_the_same_device) {
  g_role_control.become();  // the test thread starts client mode, as the main thread does
  auto first = std::make_shared<exit_script>();
  auto second = std::make_shared<exit_script>();
  captured_log log;
  auto manager = make({first, second});
  manager->start();
  // While it answers, the exit node is probed and kept.
  ASSERT_TRUE(eventually([&] { return first->probes >= 3; }));
  EXPECT_EQ(attempts().size(), 1u);
  first->answers = false;
  ASSERT_TRUE(
      eventually([&] { return attempts().size() == 2 && reconnecting().size() == 2; }, 8000ms));
  manager.reset();
  const auto seen = attempts();
  EXPECT_FALSE(seen[0].replacing);
  EXPECT_TRUE(seen[1].replacing);
  EXPECT_EQ(seen[0].tun, seen[1].tun);
  EXPECT_EQ(reconnecting(), (std::vector<bool>{true, false}));
  // The resolver stayed pointed through the tunnel across the reconnect.
  EXPECT_EQ(m_dns_calls, "set restored");
  const std::string &text = log.text();
  EXPECT_NE(text.find("VELEC_00341: The exit node 192.0.2.10 stopped answering; looking for "
                      "another exit node in KR."),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Reconnect attempt 1: asking for an exit node in KR."), std::string::npos);
  EXPECT_NE(text.find("Reconnected through the exit node 192.0.2.11"), std::string::npos);
}

TEST_F(ZarkPeerClientReconnect, failed_attempts_pause_longer_up_to_the_limit) {
  g_role_control.become();  // the test thread starts client mode, as the main thread does
  auto first = std::make_shared<exit_script>();
  auto none = std::make_shared<exit_script>();
  none->connects = false;
  captured_log log;
  auto manager = make({first, none});
  manager->start();
  first->answers = false;
  ASSERT_TRUE(eventually([&] { return attempts().size() >= 6; }, 8000ms));
  // A stop in the middle of a pause is honoured at once.
  const auto t0 = clock::now();
  manager.reset();
  EXPECT_LT(clock::now() - t0, 1000ms);
  const auto seen = attempts();
  // Pauses between failed attempts: 100, 200, 400, 400 ms (and the
  // attempts' own time, which is next to nothing here).
  const std::chrono::milliseconds want[] = {100ms, 200ms, 400ms, 400ms};
  for (size_t i = 0; i < std::size(want); i++) {
    SCOPED_TRACE(i);
    auto gap = seen[i + 2].at - seen[i + 1].at;
    EXPECT_GE(gap, want[i]);
    EXPECT_LT(gap, want[i] + 250ms);
  }
  const std::string &text = log.text();
  EXPECT_NE(text.find("VELEC_00342: Reconnect attempt 1 failed: no exit node was assigned; next "
                      "attempt in 0 s."),
            std::string::npos)
      << text;
  EXPECT_EQ(reconnecting(), std::vector<bool>{true});
}

TEST_F(ZarkPeerClientReconnect, lost_gateway_counts_as_a_failed_attempt) {
  g_role_control.become();  // the test thread starts client mode, as the main thread does
  auto first = std::make_shared<exit_script>();
  auto second = std::make_shared<exit_script>();
  captured_log log;
  auto manager = make({first, second});
  manager->start();
  ASSERT_TRUE(eventually([&] { return attempts().size() == 1; }));
  m_gateway = false;
  first->answers = false;
  ASSERT_TRUE(eventually([&] { return m_gateway_misses >= 1; }));
  m_gateway = true;
  ASSERT_TRUE(eventually([&] { return attempts().size() == 2; }));
  manager.reset();
  EXPECT_NE(log.text().find("failed: no default gateway"), std::string::npos) << log.text();
}

TEST_F(ZarkPeerClientReconnect, busy_tunnel_carries_no_probe_and_gateway_moves_routes) {
  g_role_control.become();  // the test thread starts client mode, as the main thread does
  auto exit = std::make_shared<exit_script>();
  exit->busy = true;
  auto manager = make({exit});
  manager->start();
  ASSERT_TRUE(eventually([&] { return attempts().size() == 1; }));
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(exit->probes, 0);
  m_epoch++;
  EXPECT_TRUE(eventually([&] { return exit->follows == 1; }, 3000ms));
  manager.reset();
  EXPECT_EQ(attempts().size(), 1u);
}

TEST_F(ZarkPeerClientReconnect, no_gateway_no_device_no_client) {
  g_role_control.become();  // the test thread starts client mode, as the main thread does
  m_gateway = false;
  captured_log log;
  auto manager = make({std::make_shared<exit_script>()});
  manager->start();
  std::this_thread::sleep_for(300ms);
  manager.reset();
  EXPECT_FALSE(m_kernel_end.valid());  // no device was opened
  EXPECT_TRUE(attempts().empty());
  EXPECT_EQ(m_dns_calls, "restored");  // one a dead daemon left is put back
  EXPECT_TRUE(log.has("VELEC_00340: No default gateway: the client does not connect"))
      << log.text();
}

}  // namespace
}  // namespace vel
