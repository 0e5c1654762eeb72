/*
 * Tests of the ICE adapter: the wire form of what it hands out, that two of
 * our agents understand each other's texts in every form a peer may send
 * them, the role rule, datagrams both ways on loopback, the send gate, batch
 * sends and the end of each received run (and the loop's batch-end calls
 * beneath it), the exclusion of local interfaces, STUN by host name (against a small STUN
 * responder in this process), and the log bridge.
 * Threads: the test thread drives; callbacks arrive on the library thread and
 * are recorded under each peer's mutex. Every wait is bounded.
 */
#include "zark_ice.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
// GCC 12 reports a false "may be used uninitialized" inside <regex> when
// optimising with the sanitizers (clang has no such warning).
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "odr_fd.h"
#include "vtc_log.h"
#include "zark_ice_log.h"
#include "zark_test_support.h"

namespace vel {
namespace {

using namespace std::chrono_literals;

constexpr auto k_gather_limit = 10s;
constexpr auto k_connect_limit = 20s;
constexpr size_t k_mtu = 1000;

const std::regex k_candidate_re(
    "a=candidate:[A-Za-z0-9+/]+ 1 UDP [0-9]+ [0-9a-fA-F.:]+ [0-9]+ typ "
    "(host|(srflx|relay) raddr 0\\.0\\.0\\.0 rport 0)");
const std::regex k_trickle_description_re(
    "a=ice-ufrag:[A-Za-z0-9+/]{4}\r\na=ice-pwd:[A-Za-z0-9+/]{22}\r\n"
    "(a=candidate:[^\r\n]+\r\n)*"
    "a=ice-options:ice2,trickle\r\n");
const std::regex k_full_description_re(
    "a=ice-ufrag:[A-Za-z0-9+/]{4}\r\na=ice-pwd:[A-Za-z0-9+/]{22}\r\n"
    "(a=candidate:[^\r\n]+\r\n)+"
    "a=end-of-candidates\r\na=ice-options:ice2\r\n");

// One side of a connection as the test sees it: the agent and what its
// callbacks reported.
struct test_peer {
  std::unique_ptr<zark_ice_agent> agent;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> candidates;
  bool gathering_done = false;
  std::vector<int> states;
  std::vector<std::string> received;
  std::vector<uint64_t> recv_rounds;  // zark_ice_receive_round() of each datagram
  // 'r' per datagram and 'e' per batch end, in order (batch ends are only
  // reported when batch_done_wanted was set before make()).
  std::string recv_events;
  bool batch_done_wanted = false;
  std::set<std::thread::id> callback_threads;

  zark_ice_config config() {
    zark_ice_config c;
    c.allow_loopback = true;
    c.excluded_interface_prefixes = test::non_loopback_interfaces();
    c.cb_state_changed = [](zark_ice_agent *, int state, void *u) {
      static_cast<test_peer *>(u)->record([&](test_peer &p) { p.states.push_back(state); });
    };
    c.cb_candidate = [](zark_ice_agent *, const char *sdp, void *u) {
      static_cast<test_peer *>(u)->record([&](test_peer &p) { p.candidates.emplace_back(sdp); });
    };
    c.cb_gathering_done = [](zark_ice_agent *, void *u) {
      static_cast<test_peer *>(u)->record([](test_peer &p) { p.gathering_done = true; });
    };
    c.cb_recv = [](zark_ice_agent *, const char *data, size_t size, void *u) {
      g_role_ice.assert_held();
      const uint64_t round = zark_ice_receive_round();
      static_cast<test_peer *>(u)->record([&](test_peer &p) {
        p.received.emplace_back(data, size);
        p.recv_rounds.push_back(round);
        p.recv_events += 'r';
      });
    };
    if (batch_done_wanted)
      c.cb_recv_batch_done = [](zark_ice_agent *, void *u) {
        static_cast<test_peer *>(u)->record([](test_peer &p) { p.recv_events += 'e'; });
      };
    c.user_ptr = this;
    return c;
  }

  void make(const zark_ice_config &c) {
    agent = zark_ice_agent::create(c);
    ASSERT_NE(agent, nullptr);
  }
  void make() { make(config()); }

  template <class F>
  void record(F &&f) {
    std::lock_guard<std::mutex> lock(mu);
    callback_threads.insert(std::this_thread::get_id());
    f(*this);
    cv.notify_all();
  }

  template <class P>
  bool wait_for(P &&pred, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, limit, [&] { return pred(*this); });
  }

  bool wait_gathered() {
    return wait_for([](test_peer &p) { return p.gathering_done; }, k_gather_limit);
  }

  std::vector<std::string> candidates_from(size_t first) {
    std::lock_guard<std::mutex> lock(mu);
    return {candidates.begin() + std::min(first, candidates.size()), candidates.end()};
  }

  std::string description() {
    std::string d;
    EXPECT_EQ(agent->get_local_description(&d), ZARK_ICE_OK);
    return d;
  }
};

// How a peer's text may arrive: line ending, and whether the last line has one.
struct line_form {
  const char *name;
  const char *eol;
  bool final_eol;
};

const line_form k_forms[] = {
    {"CrLf", "\r\n", true},
    {"CrLfNoFinal", "\r\n", false},
    {"Lf", "\n", true},
    {"LfNoFinal", "\n", false},
};

std::string reform(const std::string &crlf_text, const line_form &form) {
  std::string out;
  size_t at = 0;
  while (at < crlf_text.size()) {
    size_t end = crlf_text.find("\r\n", at);
    if (end == std::string::npos) end = crlf_text.size();
    if (!out.empty()) out += form.eol;
    out += crlf_text.substr(at, end - at);
    at = end + 2;
  }
  if (form.final_eol) out += form.eol;
  return out;
}

std::string pattern(size_t size, int seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; i++) s[i] = char((i * 7 + seed * 31) & 0xff);
  return s;
}

// Hands each side's new candidates (and its end of gathering) to the other
// until both have completed or the limit passes.
bool trickle_until_completed(test_peer &a, test_peer &b, const line_form &form) {
  size_t sent[2] = {0, 0};
  bool done_sent[2] = {false, false};
  test_peer *side[2] = {&a, &b};
  auto deadline = std::chrono::steady_clock::now() + k_connect_limit;
  while (std::chrono::steady_clock::now() < deadline) {
    for (int i = 0; i < 2; i++) {
      test_peer &from = *side[i];
      test_peer &to = *side[1 - i];
      for (const std::string &line : from.candidates_from(sent[i])) {
        std::string text = line + (form.final_eol ? form.eol : "");
        EXPECT_EQ(to.agent->add_remote_candidate(text), ZARK_ICE_OK) << text;
        sent[i]++;
      }
      bool gathered;
      {
        std::lock_guard<std::mutex> lock(from.mu);
        gathered = from.gathering_done && sent[i] == from.candidates.size();
      }
      if (gathered && !done_sent[i]) {
        EXPECT_EQ(to.agent->remote_gathering_done(), ZARK_ICE_OK);
        done_sent[i] = true;
      }
    }
    if (a.agent->state() == ZARK_ICE_STATE_COMPLETED &&
        b.agent->state() == ZARK_ICE_STATE_COMPLETED)
      return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

bool wait_completed(test_peer &a, test_peer &b) {
  auto deadline = std::chrono::steady_clock::now() + k_connect_limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (a.agent->state() == ZARK_ICE_STATE_COMPLETED &&
        b.agent->state() == ZARK_ICE_STATE_COMPLETED)
      return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Sends count datagrams of the MTU from one side and checks that the other
// receives them whole and unchanged.
void exchange(test_peer &from, test_peer &to, int count, int seed) {
  size_t before;
  {
    std::lock_guard<std::mutex> lock(to.mu);
    before = to.received.size();
  }
  for (int i = 0; i < count; i++) {
    std::string d = pattern(k_mtu, seed + i);
    ASSERT_EQ(from.agent->send(d.data(), d.size()), ZARK_ICE_OK);
  }
  ASSERT_TRUE(to.wait_for([&](test_peer &p) { return p.received.size() >= before + size_t(count); },
                          5000ms));
  std::lock_guard<std::mutex> lock(to.mu);
  std::set<std::string> want;
  for (int i = 0; i < count; i++) want.insert(pattern(k_mtu, seed + i));
  for (size_t i = before; i < to.received.size(); i++) {
    EXPECT_EQ(to.received[i].size(), k_mtu);
    EXPECT_EQ(want.count(to.received[i]), 1u) << "datagram " << i << " altered";
  }
}

/* ---- Wire form ---------------------------------------------------------- */

TEST(ZarkIce, DescriptionAndCandidateLinesHaveTheWireForm) {
  test_peer p;
  p.make();
  std::string before = p.description();
  EXPECT_TRUE(std::regex_match(before, k_trickle_description_re)) << before;
  EXPECT_EQ(before.find("a=candidate:"), std::string::npos);

  ASSERT_EQ(p.agent->gather(), ZARK_ICE_OK);
  ASSERT_TRUE(p.wait_gathered());
  std::string after = p.description();
  EXPECT_TRUE(std::regex_match(after, k_full_description_re)) << after;
  // Same credentials before and after gathering.
  EXPECT_EQ(after.substr(0, after.find("a=candidate:")),
            before.substr(0, before.find("a=ice-options")));

  std::lock_guard<std::mutex> lock(p.mu);
  ASSERT_FALSE(p.candidates.empty());
  std::string joined;
  bool has_ipv4_loopback = false;
  for (const std::string &c : p.candidates) {
    EXPECT_TRUE(std::regex_match(c, k_candidate_re)) << c;
    EXPECT_EQ(c.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(c.find(" TCP "), std::string::npos);
    if (c.find(" 127.0.0.1 ") != std::string::npos) has_ipv4_loopback = true;
    joined += c + "\r\n";
  }
  EXPECT_TRUE(has_ipv4_loopback);
  EXPECT_NE(after.find(joined), std::string::npos) << "candidates out of order in the description";
}

/* ---- Interoperability: our text fed to a second agent and back ----------- */

struct interop_case {
  bool full;  // descriptions carry all candidates; otherwise they trickle
  line_form form;
};

void PrintTo(const interop_case &c, std::ostream *os) {
  *os << (c.full ? "full " : "trickled ") << c.form.name;
}

class ZarkIceInterop : public ::testing::TestWithParam<interop_case> {};

TEST_P(ZarkIceInterop, SecondAgentReadsOurTextAndConnects) {
  const interop_case &tc = GetParam();
  test_peer exit_node, client;
  exit_node.make();
  client.make();
  EXPECT_EQ(exit_node.agent->role(), ZARK_ICE_ROLE_UNDECIDED);

  if (tc.full) {
    ASSERT_EQ(exit_node.agent->gather(), ZARK_ICE_OK);
    ASSERT_TRUE(exit_node.wait_gathered());
  }
  // The exit node takes its description first, the client applies it first.
  std::string offer = exit_node.description();
  ASSERT_EQ(client.agent->set_remote_description(reform(offer, tc.form)), ZARK_ICE_OK);
  if (tc.full) {
    ASSERT_EQ(client.agent->gather(), ZARK_ICE_OK);
    ASSERT_TRUE(client.wait_gathered());
  }
  std::string answer = client.description();
  ASSERT_EQ(exit_node.agent->set_remote_description(reform(answer, tc.form)), ZARK_ICE_OK);
  EXPECT_EQ(exit_node.agent->role(), ZARK_ICE_ROLE_CONTROLLING);
  EXPECT_EQ(client.agent->role(), ZARK_ICE_ROLE_CONTROLLED);

  if (tc.full) {
    EXPECT_TRUE(std::regex_match(offer, k_full_description_re)) << offer;
    EXPECT_TRUE(std::regex_match(answer, k_full_description_re)) << answer;
    ASSERT_TRUE(wait_completed(exit_node, client));
  } else {
    EXPECT_TRUE(std::regex_match(offer, k_trickle_description_re)) << offer;
    ASSERT_EQ(client.agent->gather(), ZARK_ICE_OK);
    ASSERT_EQ(exit_node.agent->gather(), ZARK_ICE_OK);
    ASSERT_TRUE(trickle_until_completed(exit_node, client, tc.form));
  }
  exchange(exit_node, client, 3, 1);
  exchange(client, exit_node, 3, 2);

  std::string local, remote;
  ASSERT_EQ(exit_node.agent->get_selected_candidates(&local, &remote), ZARK_ICE_OK);
  EXPECT_TRUE(std::regex_match(local, k_candidate_re)) << local;
  EXPECT_TRUE(std::regex_match(remote, k_candidate_re)) << remote;
  ASSERT_EQ(exit_node.agent->get_selected_addresses(&local, &remote), ZARK_ICE_OK);
  EXPECT_TRUE(std::regex_match(local, std::regex("(127\\.0\\.0\\.1|\\[::1\\]):[0-9]+"))) << local;
}

std::vector<interop_case> interop_cases() {
  std::vector<interop_case> out;
  for (bool full : {true, false})
    for (const line_form &f : k_forms) out.push_back({full, f});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Forms, ZarkIceInterop, ::testing::ValuesIn(interop_cases()),
                         [](const ::testing::TestParamInfo<interop_case> &info) {
                           return std::string(info.param.full ? "Full" : "Trickled") +
                                  info.param.form.name;
                         });

/* ---- Data path ---------------------------------------------------------- */

TEST(ZarkIce, SendIsRefusedUntilCompletedThenDatagramsPassWholeBothWays) {
  test_peer a, b;
  a.make();
  b.make();
  std::string d = pattern(k_mtu, 0);
  EXPECT_EQ(a.agent->send(d.data(), d.size()), ZARK_ICE_ERR_NOT_READY);

  ASSERT_EQ(b.agent->set_remote_description(a.description()), ZARK_ICE_OK);
  ASSERT_EQ(a.agent->set_remote_description(b.description()), ZARK_ICE_OK);
  ASSERT_EQ(a.agent->gather(), ZARK_ICE_OK);
  ASSERT_EQ(b.agent->gather(), ZARK_ICE_OK);
  EXPECT_EQ(a.agent->send(d.data(), d.size()), ZARK_ICE_ERR_NOT_READY);
  ASSERT_TRUE(trickle_until_completed(a, b, k_forms[0]));

  std::string huge(k_zark_ice_max_datagram + 1, 'x');
  EXPECT_EQ(a.agent->send(huge.data(), huge.size()), ZARK_ICE_ERR_TOO_LARGE);
  exchange(a, b, 20, 10);
  exchange(b, a, 20, 40);

  // Callbacks come from one thread, the library's, never the caller's.
  for (test_peer *p : {&a, &b}) {
    std::lock_guard<std::mutex> lock(p->mu);
    EXPECT_EQ(p->callback_threads.size(), 1u);
    EXPECT_EQ(p->callback_threads.count(std::this_thread::get_id()), 0u);
    ASSERT_FALSE(p->states.empty());
    EXPECT_EQ(p->states.back(), ZARK_ICE_STATE_COMPLETED);
  }
  EXPECT_EQ(*a.callback_threads.begin(), *b.callback_threads.begin());

  // Once destroyed, an agent calls nothing back, whatever its peer sends.
  b.agent.reset();
  size_t got;
  {
    std::lock_guard<std::mutex> lock(b.mu);
    got = b.received.size();
  }
  for (int i = 0; i < 5; i++) EXPECT_EQ(a.agent->send(d.data(), d.size()), ZARK_ICE_OK);
  std::this_thread::sleep_for(200ms);
  std::lock_guard<std::mutex> lock(b.mu);
  EXPECT_EQ(b.received.size(), got);
}

/* ---- Batches ------------------------------------------------------------ */

// Two agents connected over loopback; b reports the end of each received run.
void connect_pair(test_peer &a, test_peer &b) {
  b.batch_done_wanted = true;
  a.make();
  b.make();
  ASSERT_EQ(b.agent->set_remote_description(a.description()), ZARK_ICE_OK);
  ASSERT_EQ(a.agent->set_remote_description(b.description()), ZARK_ICE_OK);
  ASSERT_EQ(a.agent->gather(), ZARK_ICE_OK);
  ASSERT_EQ(b.agent->gather(), ZARK_ICE_OK);
  ASSERT_TRUE(trickle_until_completed(a, b, k_forms[0]));
}

TEST(ZarkIce, SendBatchRefusesAnUnfitBatchWholeAndNeverSendsBeforeCompleted) {
  test_peer a, b;
  a.make();
  std::string fit = pattern(k_mtu, 1);
  std::string huge(k_zark_ice_max_datagram + 1, 'x');
  const zark_packet ok[] = {{fit.data(), fit.size()}, {fit.data(), 1}};
  const zark_packet one_too_large[] = {{fit.data(), fit.size()}, {huge.data(), huge.size()}};
  const zark_packet null_bytes[] = {{fit.data(), fit.size()}, {nullptr, 20}};
  const zark_packet empty_null[] = {{nullptr, 0}};
  struct {
    const char *name;
    const zark_packet *datagrams;
    size_t count;
    int want;
  } cases[] = {
      {"nothing", ok, 0, 0},
      {"no array", nullptr, 2, ZARK_ICE_ERR_INVALID},
      {"null bytes with a size", null_bytes, 2, ZARK_ICE_ERR_INVALID},
      {"one datagram too large", one_too_large, 2, ZARK_ICE_ERR_TOO_LARGE},
      {"fit but not completed", ok, 2, ZARK_ICE_ERR_NOT_READY},
      {"an empty datagram, not completed", empty_null, 1, ZARK_ICE_ERR_NOT_READY},
  };
  for (const auto &c : cases)
    EXPECT_EQ(a.agent->send_batch(c.datagrams, c.count), c.want) << c.name;

  // Connected, the unfit batches are still refused whole: nothing arrives.
  connect_pair(a, b);
  for (const auto &c : cases) {
    if (c.want == ZARK_ICE_ERR_NOT_READY) continue;
    EXPECT_EQ(a.agent->send_batch(c.datagrams, c.count), c.want) << c.name;
  }
  EXPECT_EQ(a.agent->send_batch(ok, 1), 1);
  ASSERT_TRUE(b.wait_for([](test_peer &p) { return !p.received.empty(); }, 5000ms));
  std::this_thread::sleep_for(100ms);
  std::lock_guard<std::mutex> lock(b.mu);
  ASSERT_EQ(b.received.size(), 1u) << "a refused batch sent something";
  EXPECT_EQ(b.received[0], fit);
}

// Each packet of a batch is its own datagram on the wire, whole and in order,
// also across the slices of k_zark_ice_send_batch_max; the receiving side
// ends every run it delivered with one batch end, on the library thread.
TEST(ZarkIce, BatchPacketsArriveAsTheirOwnDatagramsInOrderAndEachRunEndsOnce) {
  test_peer a, b;
  connect_pair(a, b);
  const size_t count = 2 * k_zark_ice_send_batch_max + 6;  // three slices
  // Small datagrams of many sizes: the whole burst fits the receiver's socket
  // buffer even when its thread runs slowly (sanitizers), so none is lost.
  std::vector<std::string> packets;
  std::vector<zark_packet> batch;
  for (size_t i = 0; i < count; i++) packets.push_back(pattern(1 + (i * 37) % 97, int(i)));
  for (const std::string &p : packets) batch.push_back({p.data(), p.size()});
  size_t before;
  {
    std::lock_guard<std::mutex> lock(b.mu);
    before = b.received.size();
    b.recv_events.clear();
  }
  ASSERT_EQ(a.agent->send_batch(batch.data(), batch.size()), int(count));
  ASSERT_TRUE(b.wait_for(
      [&](test_peer &p) {
        return p.received.size() >= before + count && p.recv_events.back() == 'e';
      },
      5000ms));
  {
    std::lock_guard<std::mutex> lock(b.mu);
    ASSERT_EQ(b.received.size(), before + count);
    for (size_t i = 0; i < count; i++)
      EXPECT_EQ(b.received[before + i], packets[i]) << "datagram " << i;
    // Every batch end follows at least one datagram; none is left open.
    EXPECT_EQ(b.recv_events.find("ee"), std::string::npos) << b.recv_events;
    EXPECT_EQ(b.recv_events.front(), 'r');
    EXPECT_EQ(b.callback_threads.size(), 1u);
    // The datagrams of one run see one receive round, each run a later one.
    size_t k = before;
    uint64_t run_round = 0, previous_round = 0;
    bool in_run = false;
    for (char e : b.recv_events) {
      if (e == 'e') {
        in_run = false;
        previous_round = run_round;
        continue;
      }
      const uint64_t round = b.recv_rounds[k++];
      if (!in_run) {
        EXPECT_GT(round, previous_round) << "datagram " << k - 1;
        run_round = round;
        in_run = true;
      } else {
        EXPECT_EQ(round, run_round) << "datagram " << k - 1;
      }
    }
  }

  // A lone datagram is a run of its own.
  {
    std::lock_guard<std::mutex> lock(b.mu);
    b.recv_events.clear();
  }
  std::string lone = pattern(100, 7);
  EXPECT_EQ(a.agent->send(lone.data(), lone.size()), ZARK_ICE_OK);
  ASSERT_TRUE(b.wait_for([](test_peer &p) { return p.recv_events == "re"; }, 5000ms));

  // Without a batch-end callback (a) nothing is reported, and datagrams
  // still arrive.
  exchange(b, a, 5, 3);
  std::lock_guard<std::mutex> lock(a.mu);
  EXPECT_EQ(a.recv_events.find('e'), std::string::npos);
}

// The loop's batch-end calls: once per queued fn and arg, after the work of
// the iteration that queued them; a cancelled call never runs, and one queued
// by a batch-end call runs in a later iteration.
TEST(ZarkIce, BatchEndCallsRunOnceLaterUnlessCancelled) {
  struct counter {
    std::atomic<int> runs{0};
    int requeue = 0;  // library thread: how often to queue itself again
  };
  counter once, cancelled, again;
  auto count = [](void *arg) {
    g_role_ice.assert_held();
    auto *c = static_cast<counter *>(arg);
    c->runs++;
    if (c->requeue > 0) {
      c->requeue--;
      zark_ice_at_batch_end([](void *a) { static_cast<counter *>(a)->runs++; }, arg);
    }
  };
  EXPECT_FALSE(zark_ice_on_library_thread());
  again.requeue = 1;
  zark_ice_run_on_library_thread([&] {
    g_role_ice.assert_held();
    EXPECT_TRUE(zark_ice_on_library_thread());
    zark_ice_at_batch_end(count, &once);
    zark_ice_at_batch_end(count, &once);
    zark_ice_at_batch_end(count, &cancelled);
    zark_ice_at_batch_end(count, &again);
    zark_ice_cancel_batch_end(&cancelled);
    // Nothing runs before the iteration's work is done.
    EXPECT_EQ(once.runs.load(), 0);
  });
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while ((once.runs < 1 || again.runs < 2) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(once.runs.load(), 1);
  EXPECT_EQ(cancelled.runs.load(), 0);
  EXPECT_EQ(again.runs.load(), 2);
}

/* ---- What a peer sends that we do not take ------------------------------ */

TEST(ZarkIce, MalformedRemoteTextIsRefusedWithoutHarm) {
  test_peer p;
  p.make();
  const char *descriptions[] = {
      "",
      "a=ice-pwd:abcdefghij0123456789+/\r\n",
      "a=ice-ufrag:AbC1\r\n",
      "v=0\r\no=- 0 0 IN IP4 0.0.0.0\r\n",
  };
  for (const char *text : descriptions)
    EXPECT_EQ(p.agent->set_remote_description(text), ZARK_ICE_ERR_INVALID) << text;
  EXPECT_EQ(p.agent->role(), ZARK_ICE_ROLE_UNDECIDED);

  struct row {
    const char *line;
    int want;
  } rows[] = {
      {"candidate:1 1 UDP 2122260223 127.0.0.1 50000 typ host", ZARK_ICE_ERR_INVALID},
      {"a=candidate:garbage", ZARK_ICE_ERR_INVALID},
      {"a=candidate:1 1 UDP 2122260223 not-an-address 50000 typ host", ZARK_ICE_ERR_INVALID},
      {"a=candidate:1 1 TCP 2105458943 127.0.0.1 9 typ host tcptype active", ZARK_ICE_ERR_IGNORED},
      {"a=candidate:1 2 UDP 2122260222 127.0.0.1 50001 typ host", ZARK_ICE_ERR_IGNORED},
      {"a=candidate:1 1 UDP 2122260223 127.0.0.1 50000 typ host\r\n"
       "a=candidate:2 1 UDP 2122260223 127.0.0.1 50002 typ host",
       ZARK_ICE_ERR_INVALID},
      {"a=candidate:1 1 UDP 2122260223 127.0.0.1 50000 typ host\r\n", ZARK_ICE_OK},
      {"a=candidate:2 1 UDP 1686052607 203.0.113.7 40000 typ srflx raddr 0.0.0.0 rport 0\n",
       ZARK_ICE_OK},
      {"a=end-of-candidates\r\n", ZARK_ICE_OK},
  };
  for (const row &r : rows) EXPECT_EQ(p.agent->add_remote_candidate(r.line), r.want) << r.line;
  // A description whose candidates are partly unusable is still taken.
  EXPECT_EQ(
      p.agent->set_remote_description("a=ice-ufrag:AbC1\na=ice-pwd:abcdefghij0123456789+/\n"
                                      "a=candidate:1 1 TCP 1 127.0.0.1 9 typ host\n"
                                      "a=candidate:bad\n"
                                      "a=candidate:1 1 UDP 2122260223 127.0.0.1 5 typ host\n"),
      ZARK_ICE_OK);
  EXPECT_EQ(p.agent->role(), ZARK_ICE_ROLE_CONTROLLED);
}

/* ---- Local interfaces ---------------------------------------------------- */

TEST(ZarkIce, ExcludedInterfacesAndAddressesNeverBecomeCandidates) {
  struct row {
    const char *name;
    bool allow_loopback;
    std::vector<std::string> prefixes;
    std::vector<std::string> addresses;
  } rows[] = {
      {"loopback not allowed", false, {}, {}},
      {"interface prefix", true, {"l"}, {}},
      {"addresses", true, {}, {"127.0.0.1", "::1"}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    test_peer p;
    zark_ice_config c = p.config();
    c.allow_loopback = r.allow_loopback;
    c.excluded_interface_prefixes.insert(c.excluded_interface_prefixes.end(), r.prefixes.begin(),
                                         r.prefixes.end());
    c.excluded_addresses = r.addresses;
    p.make(c);
    ASSERT_EQ(p.agent->gather(), ZARK_ICE_OK);
    ASSERT_TRUE(p.wait_gathered());
    std::lock_guard<std::mutex> lock(p.mu);
    EXPECT_TRUE(p.candidates.empty()) << p.candidates.front();
  }
}

/* ---- STUN and TURN servers ---------------------------------------------- */

// Answers STUN binding requests on 127.0.0.1 with a fixed public-looking
// mapped address, as a STUN server would for a host behind NAT.
class fake_stun_server {
 public:
  fake_stun_server(const char *mapped_ip, uint16_t mapped_port)
      : m_mapped_port(mapped_port), m_fd(socket(AF_INET, SOCK_DGRAM, 0)) {
    inet_pton(AF_INET, mapped_ip, &m_mapped_ip);
    m_port = test::bind_loopback_udp(m_fd.get());
    if (m_port == 0) return;
    m_thread = std::thread([this] { serve(); });
  }
  ~fake_stun_server() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
  }
  uint16_t port() const { return m_port; }
  int requests() const { return m_requests; }

 private:
  static uint32_t crc32(const uint8_t *p, size_t n) {
    uint32_t crc = 0xffffffffu;
    for (size_t i = 0; i < n; i++) {
      crc ^= p[i];
      for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
  }

  void serve() {
    constexpr uint32_t cookie = 0x2112a442;
    while (!m_stop) {
      struct pollfd pfd = {m_fd.get(), POLLIN, 0};
      if (poll(&pfd, 1, 100) <= 0) continue;
      uint8_t in[1500];
      struct sockaddr_in from = {};
      socklen_t from_len = sizeof from;
      ssize_t n = recvfrom(m_fd.get(), in, sizeof in, 0, (struct sockaddr *)&from, &from_len);
      if (n < 20 || in[0] != 0x00 || in[1] != 0x01) continue;  // binding requests only
      m_requests++;
      uint8_t out[20 + 12 + 8] = {};
      out[0] = 0x01;  // binding success response
      out[1] = 0x01;
      out[3] = 20;                  // two attributes
      memcpy(out + 4, in + 4, 16);  // cookie and transaction id
      uint8_t *attr = out + 20;
      attr[1] = 0x20;  // XOR-MAPPED-ADDRESS
      attr[3] = 8;
      attr[5] = 0x01;  // IPv4
      uint16_t xport = htons(m_mapped_port ^ (cookie >> 16));
      uint32_t xaddr = m_mapped_ip.s_addr ^ htonl(cookie);
      memcpy(attr + 6, &xport, 2);
      memcpy(attr + 8, &xaddr, 4);
      attr = out + 32;
      attr[0] = 0x80;  // FINGERPRINT
      attr[1] = 0x28;
      attr[3] = 4;
      uint32_t fp = htonl(crc32(out, 32) ^ 0x5354554eu);
      memcpy(attr + 4, &fp, 4);
      sendto(m_fd.get(), out, sizeof out, 0, (struct sockaddr *)&from, from_len);
    }
  }

  struct in_addr m_mapped_ip = {};
  uint16_t m_mapped_port;
  odr_fd m_fd;
  uint16_t m_port = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_requests{0};
  std::thread m_thread;
};

TEST(ZarkIce, StunServerByHostNameGivesReflexiveCandidateWithoutTheLanAddress) {
  fake_stun_server stun("203.0.113.7", 40000);
  ASSERT_NE(stun.port(), 0);
  test_peer p;
  zark_ice_config c = p.config();
  c.stun_server_host = "localhost";
  c.stun_server_port = stun.port();
  p.make(c);
  ASSERT_EQ(p.agent->gather(), ZARK_ICE_OK);
  ASSERT_TRUE(p.wait_gathered());
  EXPECT_GE(stun.requests(), 1);

  std::lock_guard<std::mutex> lock(p.mu);
  int reflexive = 0;
  for (const std::string &line : p.candidates) {
    EXPECT_TRUE(std::regex_match(line, k_candidate_re)) << line;
    if (line.find(" typ srflx") == std::string::npos) continue;
    reflexive++;
    EXPECT_TRUE(std::regex_match(
        line, std::regex("a=candidate:\\S+ 1 UDP [0-9]+ 203\\.0\\.113\\.7 40000 typ srflx "
                         "raddr 0\\.0\\.0\\.0 rport 0")))
        << line;
  }
  EXPECT_EQ(reflexive, 1);
}

TEST(ZarkIce, TurnServerHostMayBeEmptyOrANameWithoutBreakingTheAgent) {
  for (const char *host : {"", "localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    test_peer p;
    zark_ice_config c = p.config();
    c.turn_server = {host, 3478, "user", "secret"};
    p.make(c);
    std::string d = p.description();
    EXPECT_TRUE(std::regex_match(d, k_trickle_description_re)) << d;
  }
  // With no relay configured, gathering ends on the host candidates alone.
  test_peer p;
  zark_ice_config c = p.config();
  c.turn_server = {"", 0, "", ""};
  p.make(c);
  ASSERT_EQ(p.agent->gather(), ZARK_ICE_OK);
  ASSERT_TRUE(p.wait_gathered());
}

/* ---- Logs --------------------------------------------------------------- */

struct captured_line {
  int level;
  std::string text;
};
std::mutex g_captured_mu;
std::vector<captured_line> g_captured;

void capture_library_line(int level, const char *message) {
  std::lock_guard<std::mutex> lock(g_captured_mu);
  g_captured.push_back({level, message});
}

// Restores the process-wide log settings however the test ends.
struct library_log_guard {
  ~library_log_guard() {
    zark_ice_set_log_handler(nullptr);
    zark_ice_set_log_level(ZARK_ICE_LOG_WARN);
  }
};

// Agents close asynchronously, and their closes log on the library thread
// after the agent has gone: waits (bounded) until none is under way.
bool closes_ended() {
  for (int i = 0; i < 100; i++) {
    int under_way = 0;
    zark_ice_run_on_library_thread([&under_way] {
      g_role_ice.assert_held();
      under_way = zark_ice_closes_under_way();
    });
    if (under_way == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(ZarkIce, LibraryLogLinesReachTheHandlerAtTheChosenLevel) {
  library_log_guard guard;
  {
    std::lock_guard<std::mutex> lock(g_captured_mu);
    g_captured.clear();
  }
  zark_ice_set_log_handler(capture_library_line);
  zark_ice_set_log_level(ZARK_ICE_LOG_DEBUG);
  {
    test_peer p;
    p.make();
    ASSERT_EQ(p.agent->gather(), ZARK_ICE_OK);
    ASSERT_TRUE(p.wait_gathered());
  }
  ASSERT_TRUE(closes_ended());
  {
    std::lock_guard<std::mutex> lock(g_captured_mu);
    bool debug_seen = false;
    for (const captured_line &l : g_captured) {
      EXPECT_GE(l.level, ZARK_ICE_LOG_DEBUG) << l.text;
      if (l.level == ZARK_ICE_LOG_DEBUG) debug_seen = true;
    }
    EXPECT_TRUE(debug_seen);
    g_captured.clear();
  }

  zark_ice_set_log_level(ZARK_ICE_LOG_WARN);
  {
    test_peer p;
    p.make();
    ASSERT_EQ(p.agent->gather(), ZARK_ICE_OK);
    ASSERT_TRUE(p.wait_gathered());
    EXPECT_EQ(p.agent->add_remote_candidate("bogus"), ZARK_ICE_ERR_INVALID);
  }
  std::lock_guard<std::mutex> lock(g_captured_mu);
  ASSERT_FALSE(g_captured.empty());
  for (const captured_line &l : g_captured) EXPECT_GE(l.level, ZARK_ICE_LOG_WARN) << l.text;
  EXPECT_NE(g_captured.back().text.find("bogus"), std::string::npos);
}

std::vector<captured_line> g_main_log_lines;

int capture_main_log(int level, const char *, const char *text, double) {
  g_main_log_lines.push_back({level, text});
  return 0;
}

TEST(ZarkIceLog, LibraryLevelsMapOntoTheMainLog) {
  struct vtc_handle *saved_log = zark_log;
  unsigned saved_verbose = vtc_verbose;
  struct vtc_handle *log = vtc_logopen("zark", capture_main_log);
  ASSERT_NE(log, nullptr);
  zark_log = log;
  vtc_verbose = 4;
  struct row {
    int library;
    int want;
  } rows[] = {{0, 4}, {1, 3}, {2, 2}, {3, 1}, {4, 0}, {5, 0}, {6, 2}, {-1, 2}};
  g_main_log_lines.clear();
  for (const row &r : rows) zark_juice_log_handler(r.library, "line 100% as is");
  zark_log = saved_log;
  vtc_verbose = saved_verbose;
  vtc_logclose(log);

  ASSERT_EQ(g_main_log_lines.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); i++) {
    EXPECT_EQ(g_main_log_lines[i].level, rows[i].want) << "library level " << rows[i].library;
    EXPECT_EQ(g_main_log_lines[i].text.substr(0, 15), "line 100% as is");
  }
}

}  // namespace
}  // namespace vel
