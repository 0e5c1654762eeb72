/*
 * Tests of the data channel where it meets the ICE connection: two
 * zark_peer_juice objects of one process, an exit node and a client, joined
 * over loopback with their descriptions and candidates handed across by the
 * test. Which channel they choose from their descriptions, that packets
 * arrive whole both ways in either form, and that a changed, cut or
 * replayed datagram on the wire never reaches the role's receive callback
 * (the stack's input or the TUN device).
 * Threads: the test thread; the ICE library's thread runs the callbacks,
 * which record under the side's mutex. Every wait is bounded.
 */
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vtc_log.h"
#include "zark_fake_signal.h"
#include "zark_peer_juice.h"
#include "zark_test_support.h"

namespace vel {

// The channel and the plain send, as a forger on the path would use them.
struct zark_peer_juice_test_access {
  static zark_chan &chan(zark_peer_juice &j) { return j.m_chan; }
  static int send_raw(zark_peer_juice &j, const std::vector<uint8_t> &d) {
    return j.send_datagram(reinterpret_cast<const char *>(d.data()), static_cast<int>(d.size()));
  }
};

namespace {

using namespace std::chrono_literals;
using access = zark_peer_juice_test_access;

constexpr auto k_limit = 20s;

// One side as its role sees it: what its callbacks were given.
struct side {
  std::unique_ptr<zark_peer_juice> juice;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> candidates;
  bool gathered = false;
  std::vector<std::string> received;

  template <class F>
  void record(F &&f) {
    std::lock_guard<std::mutex> lock(mu);
    f();
    cv.notify_all();
  }
  std::vector<std::string> candidates_from(size_t first) {
    std::lock_guard<std::mutex> lock(mu);
    return {candidates.begin() + std::min(first, candidates.size()), candidates.end()};
  }
  bool gathered_all(size_t sent) {
    std::lock_guard<std::mutex> lock(mu);
    return gathered && sent == candidates.size();
  }
  // Waits until count packets were received; returns them.
  std::vector<std::string> wait_received(size_t count) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, k_limit, [&] { return received.size() >= count; });
    return received;
  }
  size_t received_count() {
    std::lock_guard<std::mutex> lock(mu);
    return received.size();
  }
};

void cb_state(zark_ice_agent *, int, void *) {}
void cb_candidate(zark_ice_agent *, const char *sdp, void *u) {
  auto *s = static_cast<side *>(u);
  s->record([&] { s->candidates.emplace_back(sdp); });
}
void cb_done(zark_ice_agent *, void *u) {
  auto *s = static_cast<side *>(u);
  s->record([&] { s->gathered = true; });
}
void cb_recv(zark_ice_agent *, const char *data, size_t size, void *u) {
  auto *s = static_cast<side *>(u);
  s->record([&] { s->received.emplace_back(data, size); });
}

class ZarkPeerJuiceChan : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { trust_test_ca(); }

  void make(side &s, bool offer_key) {
    s.juice = std::make_unique<zark_peer_juice>();
    s.juice->set_api_server(m_signal.host_port());
    s.juice->set_route_del_host([](const std::string &) {});
    s.juice->set_offer_key(offer_key);
    s.juice->set_agent_adjust([](zark_ice_config &c) {
      c.allow_loopback = true;
      c.excluded_interface_prefixes = test::non_loopback_interfaces();
    });
    ASSERT_EQ(s.juice->set_agent(cb_state, cb_candidate, cb_done, cb_recv, &s), 0);
  }

  // The signalling server's part done by hand, in the roles' order: the exit
  // node's description first, then the client's; then the channel is chosen,
  // both gather, and candidates are handed across until completed.
  void connect(bool exit_offers, bool client_offers) {
    make(m_exit, exit_offers);
    make(m_client, client_offers);
    ASSERT_EQ(m_client.juice->set_remote_description(m_exit.juice->get_local_description()), 0);
    ASSERT_EQ(m_exit.juice->set_remote_description(m_client.juice->get_local_description()), 0);
    ASSERT_EQ(m_exit.juice->start_channel(zark_peer_role::exit_node), 0);
    ASSERT_EQ(m_client.juice->start_channel(zark_peer_role::client), 0);
    ASSERT_EQ(m_exit.juice->gather(), 0);
    ASSERT_EQ(m_client.juice->gather(), 0);
    size_t sent[2] = {0, 0};
    bool done_sent[2] = {false, false};
    side *sides[2] = {&m_exit, &m_client};
    const auto deadline = std::chrono::steady_clock::now() + k_limit;
    while (std::chrono::steady_clock::now() < deadline) {
      for (int i = 0; i < 2; i++) {
        for (const std::string &line : sides[i]->candidates_from(sent[i])) {
          sides[1 - i]->juice->add_remote_candidate(line);
          sent[i]++;
        }
        if (!done_sent[i] && sides[i]->gathered_all(sent[i])) {
          sides[1 - i]->juice->remote_gathering_done();
          done_sent[i] = true;
        }
      }
      if (m_exit.juice->state() == ZARK_ICE_STATE_COMPLETED &&
          m_client.juice->state() == ZARK_ICE_STATE_COMPLETED)
        break;
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(m_exit.juice->state(), ZARK_ICE_STATE_COMPLETED);
    ASSERT_EQ(m_client.juice->state(), ZARK_ICE_STATE_COMPLETED);
    m_exit.juice->set_ready();
    m_client.juice->set_ready();
  }

  void TearDown() override {
    // The agents go first: no callback runs into a side that is gone.
    if (m_client.juice) zark_peer_juice_destroy(m_client.juice);
    if (m_exit.juice) zark_peer_juice_destroy(m_exit.juice);
  }

  fake_signal m_signal;
  side m_exit;
  side m_client;
};

std::string packet(int seed) {
  std::string p(1000, '\0');
  p[0] = 0x45;
  for (size_t i = 1; i < p.size(); i++) p[i] = static_cast<char>((i * 13 + seed * 7) & 0xff);
  return p;
}

TEST_F(ZarkPeerJuiceChan, KeysOnBothSidesEncryptOtherwisePlainBothWays) {
  struct pair_case {
    const char *name;
    bool exit_offers;
    bool client_offers;
    bool encrypted;
  };
  const std::vector<pair_case> cases = {
      {"both", true, true, true},
      {"plain exit node", false, true, false},
      {"plain client", true, false, false},
      {"neither", false, false, false},
  };
  for (const pair_case &c : cases) {
    SCOPED_TRACE(c.name);
    connect(c.exit_offers, c.client_offers);
    if (HasFatalFailure()) return;
    EXPECT_EQ(m_exit.juice->encrypted(), c.encrypted);
    EXPECT_EQ(m_client.juice->encrypted(), c.encrypted);
    EXPECT_EQ(m_exit.juice->local_description().find("a=x-velzark-x25519-aes256gcm:") !=
                  std::string::npos,
              c.exit_offers);
    const std::string up = packet(1);
    const std::string down = packet(2);
    ASSERT_EQ(m_client.juice->send(up.data(), static_cast<int>(up.size())), 0);
    zark_packet batch[2] = {{down.data(), down.size()}, {up.data(), up.size()}};
    ASSERT_EQ(m_exit.juice->send_batch(batch, 2), 2);
    EXPECT_EQ(m_exit.wait_received(1), std::vector<std::string>{up});
    EXPECT_EQ(m_client.wait_received(2), (std::vector<std::string>{down, up}));
    TearDown();
    m_exit.received.clear();
    m_client.received.clear();
    m_exit.candidates.clear();
    m_client.candidates.clear();
    m_exit.gathered = m_client.gathered = false;
  }
}

TEST_F(ZarkPeerJuiceChan, ForgedDatagramsNeverReachTheRole) {
  connect(true, true);
  ASSERT_TRUE(m_client.juice->encrypted());
  zark_chan &chan = access::chan(*m_client.juice);
  auto seal = [&](const std::string &p) {
    std::vector<uint8_t> d(p.size() + zark_chan::k_overhead);
    EXPECT_GT(chan.seal(reinterpret_cast<const uint8_t *>(p.data()), p.size(), d.data(), d.size()),
              0);
    return d;
  };
  struct forged_case {
    const char *name;
    std::function<std::vector<uint8_t>(std::vector<uint8_t>)> spoil;
  };
  const std::vector<forged_case> cases = {
      {"tampered",
       [](std::vector<uint8_t> v) {
         v[100] ^= 0x20;
         return v;
       }},
      {"truncated",
       [](std::vector<uint8_t> v) {
         v.resize(v.size() - 16);
         return v;
       }},
      {"too short",
       [](std::vector<uint8_t> v) {
         v.resize(10);
         return v;
       }},
      {"plain packet",
       [](std::vector<uint8_t>) {
         std::string p = packet(9);
         return std::vector<uint8_t>(p.begin(), p.end());
       }},
  };
  size_t want = 0;
  for (const forged_case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string real = packet(static_cast<int>(want) + 10);
    ASSERT_EQ(access::send_raw(*m_client.juice, c.spoil(seal(real))), 0);
    // A real packet behind the forged one: once it is in, the forged one
    // was handled (one path, kept in order) and must not have come through.
    ASSERT_EQ(m_client.juice->send(real.data(), static_cast<int>(real.size())), 0);
    std::vector<std::string> got = m_exit.wait_received(++want);
    ASSERT_EQ(got.size(), want);
    EXPECT_EQ(got.back(), real);
  }
  // A replayed datagram comes through once.
  std::vector<uint8_t> once = seal(packet(50));
  ASSERT_EQ(access::send_raw(*m_client.juice, once), 0);
  ASSERT_EQ(access::send_raw(*m_client.juice, once), 0);
  const std::string last = packet(51);
  ASSERT_EQ(m_client.juice->send(last.data(), static_cast<int>(last.size())), 0);
  std::vector<std::string> got = m_exit.wait_received(want + 2);
  ASSERT_EQ(got.size(), want + 2);
  EXPECT_EQ(got[want], packet(50));
  EXPECT_EQ(got[want + 1], last);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(m_exit.received_count(), want + 2);

  zark_chan::counts dropped = m_exit.juice->dropped();
  EXPECT_EQ(dropped.auth, 3u);  // tampered, truncated, plain
  EXPECT_EQ(dropped.malformed, 1u);
  EXPECT_EQ(dropped.duplicate, 1u);
}

}  // namespace
}  // namespace vel
