/*
 * Tests of server mode's manager with scripted stand-ins for the peer
 * servers: the listening status, stopping during a long poll, the list of
 * connected clients with output routing and origin look-up, the pauses after
 * a connection, a failure and a closed long poll, the pause once more than
 * ten clients are held, inactive servers leaving at the next connection, and
 * a negotiation that completes while the manager stops. The manager's second
 * is a few milliseconds here.
 * Threads: the test thread drives start and stop (as the main thread does)
 * and calls netif_output (as the stack thread does); the manager's thread
 * runs the stand-ins.
 */
#include "zark_peer_server_manager.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "vtc_log.h"
#include "zark_peer_server_fakes.h"
#include "zark_status.h"
#include "zark_test_support.h"

namespace vel {
namespace {

using namespace std::chrono_literals;
using test::fake_peer_record;
using test::fake_served_peer;
using test::ipv4;
using test::wait_until;
using clock_type = std::chrono::steady_clock;

constexpr auto k_second = 5ms;  // the manager's second in these tests

enum class outcome {
  connect,          // run returns 0 at once
  fail,             // -1 at once
  closed,           // -2 at once (the signalling server closed the long poll)
  long_poll,        // waits for the stop request, then -1 (a stopped long poll)
  connect_on_stop,  // waits for the stop request, then 0 (completed while stopping)
  gated_connect,    // waits until the test opens the gate, then 0
};

struct script_entry {
  outcome what;
  const char *tunnel = "10.155.1.1";
  const char *origin = "198.51.100.1";
};

// Makes the manager's servers from a script; once it runs out, every
// further server is a long poll.
class scripted_servers {
 public:
  explicit scripted_servers(std::vector<script_entry> script) : m_script(std::move(script)) {}

  zark_peer_server_manager::server_factory factory() {
    return [this](std::stop_token stop) -> zark_served_peer_ptr {
      std::lock_guard<std::mutex> hold(m_lock);
      size_t n = m_records.size();
      script_entry e = n < m_script.size() ? m_script[n] : script_entry{outcome::long_poll};
      auto record = std::make_shared<fake_peer_record>();
      m_records.push_back(record);
      m_made_at.push_back(clock_type::now());
      return std::make_unique<fake_served_peer>(e.tunnel, e.origin, record,
                                                [this, e, stop] { return run(e.what, stop); });
    };
  }

  size_t made() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_records.size();
  }
  std::shared_ptr<fake_peer_record> record(size_t i) {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_records.at(i);
  }
  clock_type::duration gap(size_t i) {  // between the making of server i and i + 1
    std::lock_guard<std::mutex> hold(m_lock);
    return m_made_at.at(i + 1) - m_made_at.at(i);
  }
  void open_gate() { m_gate = true; }

 private:
  // Waits up to 10 s for cond; a hung manager fails the test instead of
  // hanging it.
  template <typename Cond>
  static void wait_for(Cond cond) {
    (void)wait_until(cond, 10s);
  }

  int run(outcome what, const std::stop_token &stop) {
    switch (what) {
      case outcome::connect:
        return 0;
      case outcome::fail:
        return -1;
      case outcome::closed:
        return -2;
      case outcome::long_poll:
        wait_for([&stop] { return stop.stop_requested(); });
        return -1;
      case outcome::connect_on_stop:
        wait_for([&stop] { return stop.stop_requested(); });
        return 0;
      case outcome::gated_connect:
        wait_for([this] { return m_gate.load(); });
        return 0;
    }
    return -1;
  }

  const std::vector<script_entry> m_script;
  std::mutex m_lock;
  std::vector<std::shared_ptr<fake_peer_record>> m_records;  // guarded by m_lock
  std::vector<clock_type::time_point> m_made_at;             // guarded by m_lock
  std::atomic<bool> m_gate{false};
};

class zark_peer_server_manager_test : public ::testing::Test {
 protected:
  void make(std::vector<script_entry> script, bool ipv6 = false) {
    servers = std::make_unique<scripted_servers>(std::move(script));
    zark_peer_server_manager::parts p;
    p.status = status;
    p.make_server = servers->factory();
    p.ipv6 = ipv6;
    p.second = k_second;
    manager = std::make_unique<zark_peer_server_manager>(std::move(p));
  }
  bool listening() { return status->values().server_listening; }
  // Stops the manager and returns how long that took.
  clock_type::duration timed_stop() {
    auto t0 = clock_type::now();
    manager->stop();
    return clock_type::now() - t0;
  }
  void TearDown() override {
    manager.reset();
    servers.reset();
  }

  test::scoped_workdir dir;
  std::shared_ptr<zark_status> status = std::make_shared<zark_status>("status.json", 10ms);
  std::unique_ptr<scripted_servers> servers;
  std::unique_ptr<zark_peer_server_manager> manager;
};

TEST_F(zark_peer_server_manager_test, stop_during_the_long_poll_ends_it_quietly) {
  make({});
  EXPECT_FALSE(listening());
  testing::internal::CaptureStdout();
  manager->start();
  ASSERT_TRUE(wait_until([&] { return servers->made() == 1; }, 5s));
  EXPECT_TRUE(listening());
  auto took = timed_stop();
  std::string out = testing::internal::GetCapturedStdout();
  // It ends at once, not after a pause or a poll limit.
  EXPECT_LT(took, 5s);
  EXPECT_FALSE(manager->started());
  EXPECT_FALSE(listening());
  EXPECT_TRUE(servers->record(0)->destroyed);
  EXPECT_EQ(servers->made(), 1u);
  EXPECT_NE(out.find("peer_server_manager [INFO]  Stopping peer server manager.\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("[ERROR]"), std::string::npos) << out;
}

TEST_F(zark_peer_server_manager_test, connected_clients_get_their_packets_and_origins) {
  make({{outcome::connect, "10.155.7.9", "198.51.100.20"},
        {outcome::fail},
        {outcome::connect, "10.155.3.4", "198.51.100.21"}});
  manager->start();
  ASSERT_TRUE(wait_until([&] { return manager->server_count() == 2; }, 5s));

  const uint8_t packet[] = {0x45, 0, 0, 20};
  manager->netif_output(packet, sizeof packet, ipv4("10.155.7.9"));
  manager->netif_output(packet, sizeof packet, ipv4("10.155.7.9"));
  manager->netif_output(packet, sizeof packet, ipv4("10.155.3.4"));
  manager->netif_output(packet, sizeof packet, ipv4("10.155.0.1"));  // nobody's
  EXPECT_EQ(servers->record(0)->packet_count(), 2u);
  EXPECT_EQ(servers->record(2)->packet_count(), 1u);
  EXPECT_TRUE(servers->record(1)->destroyed);  // the failed one is gone at once

  EXPECT_EQ(manager->get_origin_ip_from_local_ip(ipv4("10.155.7.9")), "198.51.100.20");
  EXPECT_EQ(manager->get_origin_ip_from_local_ip(ipv4("10.155.3.4")), "198.51.100.21");
  EXPECT_EQ(manager->get_origin_ip_from_local_ip(ipv4("10.155.9.9")), "");

  manager->stop();
  EXPECT_EQ(manager->server_count(), 0u);
  EXPECT_TRUE(servers->record(0)->destroyed);
  EXPECT_TRUE(servers->record(2)->destroyed);
  EXPECT_EQ(manager->get_origin_ip_from_local_ip(ipv4("10.155.7.9")), "");
}

TEST_F(zark_peer_server_manager_test, pauses_after_connect_failure_and_closed_poll) {
  make({{outcome::connect}, {outcome::fail}, {outcome::closed}});
  testing::internal::CaptureStdout();
  manager->start();
  bool made_four = wait_until([&] { return servers->made() == 4; }, 10s);
  manager->stop();
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(made_four) << out;
  EXPECT_GE(servers->gap(0), 1 * k_second);   // after a connection
  EXPECT_GE(servers->gap(1), 10 * k_second);  // after a failure
  EXPECT_GE(servers->gap(2), 10 * k_second);  // after a closed long poll
  // Only the failure is an error, on the server's own log.
  const std::string failed = "peer_server [ERROR] VELEC_00047: Failed to run the peer server.\n";
  size_t at = out.find(failed);
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_EQ(out.find(failed, at + 1), std::string::npos) << out;
}

// With the manager's real second, a stop during the pause after a failure
// or a closed long poll (ten seconds) ends it at once.
TEST_F(zark_peer_server_manager_test, stop_ends_a_pause_at_once) {
  for (outcome what : {outcome::fail, outcome::closed}) {
    SCOPED_TRACE(what == outcome::fail ? "failure" : "closed long poll");
    servers = std::make_unique<scripted_servers>(std::vector<script_entry>{{what}});
    zark_peer_server_manager::parts p;
    p.status = status;
    p.make_server = servers->factory();
    manager = std::make_unique<zark_peer_server_manager>(std::move(p));
    manager->start();
    ASSERT_TRUE(wait_until(
        [&] { return servers->made() >= 1 && servers->record(0)->destroyed.load(); }, 5s));
    std::this_thread::sleep_for(100ms);  // into the pause
    auto took = timed_stop();
    EXPECT_LT(took, 500ms);
    EXPECT_EQ(servers->made(), 1u) << "still in its pause when stopped";
    EXPECT_FALSE(listening());
    manager.reset();
  }
}

TEST_F(zark_peer_server_manager_test, more_than_ten_clients_pause_listening) {
  std::vector<script_entry> eleven(11, script_entry{outcome::connect});
  make(eleven);
  manager->start();
  ASSERT_TRUE(wait_until([&] { return manager->server_count() == 11; }, 10s));
  // Forty of its seconds later it still has not listened again: the pause
  // is the hour.
  std::this_thread::sleep_for(40 * k_second);
  EXPECT_EQ(servers->made(), 11u);
  auto took = timed_stop();
  EXPECT_LT(took, 5s);  // far below the hour
  EXPECT_FALSE(listening());
}

TEST_F(zark_peer_server_manager_test, ten_clients_do_not_pause_listening) {
  std::vector<script_entry> ten(10, script_entry{outcome::connect});
  make(ten);
  manager->start();
  // The eleventh server listens after the usual one-second pause.
  ASSERT_TRUE(wait_until([&] { return servers->made() == 11; }, 10s));
  EXPECT_EQ(manager->server_count(), 10u);
}

TEST_F(zark_peer_server_manager_test, inactive_clients_leave_at_the_next_connection) {
  make({{outcome::connect, "10.155.1.1", "o1"},
        {outcome::connect, "10.155.1.2", "o2"},
        {outcome::gated_connect, "10.155.1.3", "o3"}});
  manager->start();
  ASSERT_TRUE(wait_until([&] { return servers->made() == 3; }, 5s));
  auto first = servers->record(0);
  first->active = false;
  char line[80];
  snprintf(line, sizeof line, "peer_server_manager [INFO]  Removing the inactive server %p\n",
           first->address.load());

  testing::internal::CaptureStdout();
  servers->open_gate();
  bool swept = wait_until([&] { return first->destroyed.load(); }, 5s);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(swept);
  EXPECT_NE(out.find(line), std::string::npos) << out;
  EXPECT_TRUE(wait_until([&] { return manager->server_count() == 2; }, 5s));
  EXPECT_EQ(manager->get_origin_ip_from_local_ip(ipv4("10.155.1.1")), "");
  EXPECT_EQ(manager->get_origin_ip_from_local_ip(ipv4("10.155.1.3")), "o3");
}

TEST_F(zark_peer_server_manager_test, a_client_that_connects_while_stopping_is_dropped) {
  make({{outcome::connect_on_stop, "10.155.1.1", "late"}});
  manager->start();
  ASSERT_TRUE(wait_until([&] { return servers->made() == 1; }, 5s));
  manager->stop();
  EXPECT_EQ(manager->server_count(), 0u);
  EXPECT_TRUE(servers->record(0)->destroyed);
  EXPECT_EQ(manager->get_origin_ip_from_local_ip(ipv4("10.155.1.1")), "");
}

TEST_F(zark_peer_server_manager_test, start_and_stop_repeat_and_ignore_repeats) {
  make({{outcome::connect, "10.155.1.1", "first run"}});
  // A stop before any start only says so and sets the flag.
  testing::internal::CaptureStdout();
  manager->stop();
  manager->stop();
  std::string out = testing::internal::GetCapturedStdout();
  const std::string stopping = "Stopping peer server manager.\n";
  ASSERT_NE(out.find(stopping), std::string::npos) << out;
  EXPECT_EQ(out.find(stopping, out.find(stopping) + 1), std::string::npos) << "logged once";

  manager->start();
  manager->start();                                                   // already running: nothing
  ASSERT_TRUE(wait_until([&] { return servers->made() == 2; }, 5s));  // connected, then polling
  EXPECT_EQ(manager->server_count(), 1u);
  manager->stop();
  EXPECT_FALSE(listening());
  EXPECT_EQ(servers->made(), 2u) << "one thread: one listen at a time";

  // A second run begins with an empty list and listens again.
  manager->start();
  ASSERT_TRUE(wait_until([&] { return servers->made() == 3; }, 5s));
  EXPECT_TRUE(wait_until([&] { return listening(); }, 5s));
  EXPECT_EQ(manager->server_count(), 0u);
  manager->stop();
}

}  // namespace
}  // namespace vel
