// Pairing, candidate relay and expiry rules of the signalling server's
// session registry, driven with a hand-moved clock.
#include "session_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vel {
namespace {

using std::chrono::seconds;

// Pairs exit nodes with clients step by step: a listener is added, connect_init reserves it and
// opens a session, connect completes that session, and check_listener then hands the client's
// values to the exit node. From there the candidates of both sides go through post_candidate and
// fetch_candidates under the session's uuid. The fixture owns the clock, the id source and the
// wake counter the registry is built on, so listen(), pair() and advance() bring it into a known
// state in a few lines. The last test does without the fixture and runs real threads on the steady
// clock.
class SessionRegistry : public ::testing::Test {
 protected:
  // Gives every test a registry with the small limits below. A test that needs others calls make()
  // again before it adds listeners, since that throws the old registry away.
  SessionRegistry() { make(limits()); }

  // The tests count on these numbers: 299, 30 and 4 x 60 seconds are chosen against them, so a
  // change here must be carried into the tests. Limits not set here keep the defaults of
  // registry_limits.
  static registry_limits limits() {
    registry_limits l;
    l.poll_limit = seconds(300);
    l.connect_wait = seconds(30);
    l.session_idle = seconds(180);
    l.max_listeners = 8;
    l.max_sessions = 16;
    l.max_candidates = 4;
    return l;
  }

  // Both callbacks capture this and read the members at the time of the call, so advance() takes
  // effect without a new registry. The id counter is not reset, so ids stay distinct over a second
  // make().
  void make(const registry_limits &l) {
    registry = std::make_unique<session_registry>(
        l, [this] { return now; },
        [this] {
          // 24 fixed characters and 12 digits make 36, the length of a uuid in text form. With the
          // closing zero that is 37 bytes, within the 40.
          char text[40];
          std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", ++next_id);
          return std::string(text);
        });
  }

  // Adds a listener whose wake callback counts into wakes. The check is an EXPECT because gtest's
  // ASSERT macros return without a value and so can't be used in a function that returns one.
  std::uint64_t listen(const std::string &country, const std::string &origin,
                       const std::string &description = "exit-desc") {
    std::uint64_t id = 0;
    EXPECT_EQ(registry->add_listener(
                  country, origin, description, [this] { wakes++; }, &id),
              add_status::ok);
    return id;
  }

  // connect/init then connect from one client; returns the session id.
  std::string pair(const std::string &country, const std::string &client = "198.51.100.7") {
    server_intro intro;
    EXPECT_EQ(registry->connect_init(country, client, &intro), init_status::ok);
    std::string uuid;
    EXPECT_EQ(registry->connect(country, client, "10.155.3.4", "client-desc", &uuid),
              connect_status::ok);
    // connect is not given the uuid. It has to find the session from country and client address,
    // and this shows it found the one that connect_init opened.
    EXPECT_EQ(uuid, intro.uuid);
    return uuid;
  }

  // Drains one side's list by accepting each line offered. The side names whose candidates are
  // read, not who is reading. For an unknown session pass the expected status; the checks then
  // still run and the result is normally ignored.
  std::vector<std::string> fetch_all(candidate_side of, const std::string &uuid,
                                     fetch_status expect = fetch_status::ok) {
    std::vector<std::string> lines;
    EXPECT_EQ(registry->fetch_candidates(of, uuid,
                                         [&](const std::string &l) {
                                           lines.push_back(l);
                                           return true;
                                         }),
              expect);
    return lines;
  }

  // Moves the clock value and nothing else. A test sees the effect when it next calls the
  // registry.
  void advance(seconds s) { now += s; }

  signal_time now{seconds(1000)};
  int next_id = 0;
  int wakes = 0;
  // Declared last so it is destroyed first, while the clock, counter and id members its callbacks
  // use still exist.
  std::unique_ptr<session_registry> registry;
};

TEST_F(SessionRegistry, FullPairingHandsEachSideThePeersValues) {
  std::uint64_t id = listen("KR", "203.0.113.5", "a=ice-ufrag:x\r\na=ice-pwd:y\r\n");
  client_intro intro;
  EXPECT_EQ(registry->check_listener(id, &intro), listen_status::waiting);

  server_intro offer;
  ASSERT_EQ(registry->connect_init("KR", "198.51.100.7", &offer), init_status::ok);
  EXPECT_EQ(offer.local_description, "a=ice-ufrag:x\r\na=ice-pwd:y\r\n");
  EXPECT_EQ(offer.ip, "203.0.113.5");
  EXPECT_EQ(offer.uuid.size(), 36u);
  // Reserved, not yet answered: the exit node waits for the client's second call.
  EXPECT_EQ(registry->check_listener(id, &intro), listen_status::waiting);
  // Being reserved doesn't wake the exit node, as there is nothing for it to collect until connect
  // has delivered the client's values.
  EXPECT_EQ(wakes, 0);

  std::string uuid;
  ASSERT_EQ(registry->connect("KR", "198.51.100.7", "10.155.3.4", "client-desc", &uuid),
            connect_status::ok);
  EXPECT_EQ(uuid, offer.uuid);
  EXPECT_EQ(wakes, 1);
  ASSERT_EQ(registry->check_listener(id, &intro), listen_status::paired);
  EXPECT_EQ(intro.origin_ip, "198.51.100.7");
  EXPECT_EQ(intro.local_ip, "10.155.3.4");
  EXPECT_EQ(intro.local_description, "client-desc");
  EXPECT_EQ(intro.uuid, offer.uuid);
  // Handed out once: the listener is forgotten afterwards.
  EXPECT_EQ(registry->check_listener(id, &intro), listen_status::unknown);
  EXPECT_EQ(registry->listener_count(), 0u);
}

TEST_F(SessionRegistry, ClientPairsOnlyWithItsCountryLongestWaitingFirst) {
  // The one-second steps give each listener a different waiting time, so the expected order
  // doesn't rest on how ties are broken. DE waits longest of all and must still not go to a KR
  // client.
  std::uint64_t de = listen("DE", "203.0.113.1");
  advance(seconds(1));
  std::uint64_t kr_old = listen("KR", "203.0.113.2");
  advance(seconds(1));
  std::uint64_t kr_new = listen("KR", "203.0.113.3");

  server_intro offer;
  ASSERT_EQ(registry->connect_init("KR", "198.51.100.7", &offer), init_status::ok);
  EXPECT_EQ(offer.ip, "203.0.113.2");
  ASSERT_EQ(registry->connect_init("KR", "198.51.100.8", &offer), init_status::ok);
  EXPECT_EQ(offer.ip, "203.0.113.3");
  // Both KR listeners are reserved by now and DE is free, so this refusal shows that a named
  // country never falls back to another one.
  EXPECT_EQ(registry->connect_init("KR", "198.51.100.9", &offer), init_status::no_exit_node);
  EXPECT_EQ(registry->connect_init("US", "198.51.100.9", &offer), init_status::no_exit_node);
  (void)de, (void)kr_old, (void)kr_new;
}

TEST_F(SessionRegistry, NoneChosenPrefersCodeNNThenAnyCountry) {
  listen("DE", "203.0.113.1");
  advance(seconds(1));
  listen("NN", "203.0.113.2");
  server_intro offer;
  ASSERT_EQ(registry->connect_init(kAnyCountry, "198.51.100.7", &offer), init_status::ok);
  EXPECT_EQ(offer.ip, "203.0.113.2");  // the NN exit node, though DE waited longer
  ASSERT_EQ(registry->connect_init(kAnyCountry, "198.51.100.8", &offer), init_status::ok);
  EXPECT_EQ(offer.ip, "203.0.113.1");  // no NN left: any country
}

TEST_F(SessionRegistry, ExitNodeAtTheClientsOwnAddressOnlyAsLastChoice) {
  // The listener at the client's own address is added first, so by waiting time alone it would
  // win. The first request must pass it over, and the second gets it because nothing else is left.
  listen("KR", "198.51.100.7");
  advance(seconds(1));
  listen("KR", "203.0.113.9");
  server_intro offer;
  ASSERT_EQ(registry->connect_init("KR", "198.51.100.7", &offer), init_status::ok);
  EXPECT_EQ(offer.ip, "203.0.113.9");
  ASSERT_EQ(registry->connect_init("KR", "198.51.100.7", &offer), init_status::ok);
  EXPECT_EQ(offer.ip, "198.51.100.7");
}

TEST_F(SessionRegistry, ConnectMatchesOriginAndCountryOfAPendingInit) {
  listen("KR", "203.0.113.2");
  listen("DE", "203.0.113.3");
  server_intro kr, de;
  // One client address holds two open sessions here, so the address alone can't tell them apart
  // and the country has to decide.
  ASSERT_EQ(registry->connect_init("KR", "198.51.100.7", &kr), init_status::ok);
  ASSERT_EQ(registry->connect_init("DE", "198.51.100.7", &de), init_status::ok);
  std::string uuid;
  EXPECT_EQ(registry->connect("KR", "198.51.100.99", "10.155.1.1", "d", &uuid),
            connect_status::no_pending_init);
  EXPECT_EQ(registry->connect("US", "198.51.100.7", "10.155.1.1", "d", &uuid),
            connect_status::no_pending_init);
  // Completed in the reverse order of the inits, so a match by age alone would return the KR
  // session and fail the next check.
  ASSERT_EQ(registry->connect("DE", "198.51.100.7", "10.155.1.1", "d", &uuid), connect_status::ok);
  EXPECT_EQ(uuid, de.uuid);
  ASSERT_EQ(registry->connect("KR", "198.51.100.7", "10.155.1.1", "d", &uuid), connect_status::ok);
  EXPECT_EQ(uuid, kr.uuid);
  // Both completed: a third connect has nothing to complete.
  EXPECT_EQ(registry->connect("KR", "198.51.100.7", "10.155.1.1", "d", &uuid),
            connect_status::no_pending_init);
}

TEST_F(SessionRegistry, CandidatesRelayInOrderOncePerFetchWithDone) {
  listen("KR", "203.0.113.2");
  std::string uuid = pair("KR");
  ASSERT_EQ(registry->post_candidate(candidate_side::exit_node, uuid, "a=candidate:1"),
            post_status::ok);
  // Posted between the two exit node lines to show that it neither shows up in that list nor
  // disturbs its order.
  ASSERT_EQ(registry->post_candidate(candidate_side::client, uuid, "a=candidate:c1"),
            post_status::ok);
  ASSERT_EQ(registry->post_candidate(candidate_side::exit_node, uuid, "a=candidate:2"),
            post_status::ok);

  EXPECT_EQ(fetch_all(candidate_side::exit_node, uuid),
            (std::vector<std::string>{"a=candidate:1", "a=candidate:2"}));
  // The session still exists, so an empty list comes with status ok. Having nothing new is not an
  // error.
  EXPECT_EQ(fetch_all(candidate_side::exit_node, uuid), std::vector<std::string>{});
  ASSERT_EQ(registry->post_candidate(candidate_side::exit_node, uuid, "done"), post_status::ok);
  EXPECT_EQ(fetch_all(candidate_side::exit_node, uuid), std::vector<std::string>{"done"});
  // "done" closes the list for good, even after it has been fetched.
  EXPECT_EQ(registry->post_candidate(candidate_side::exit_node, uuid, "a=candidate:3"),
            post_status::after_done);

  // The client's own list is apart from the exit node's.
  EXPECT_EQ(fetch_all(candidate_side::client, uuid), std::vector<std::string>{"a=candidate:c1"});
}

TEST_F(SessionRegistry, FetchKeepsWhatTheTakerRefusesForTheNextFetch) {
  listen("KR", "203.0.113.2");
  std::string uuid = pair("KR");
  for (const char *line : {"a", "b", "c"})
    ASSERT_EQ(registry->post_candidate(candidate_side::client, uuid, line), post_status::ok);
  std::vector<std::string> got;
  registry->fetch_candidates(candidate_side::client, uuid, [&](const std::string &l) {
    // Returning false refuses the line on offer. With "a" and "b" taken, "c" is refused and must
    // stay queued, which is how a reply that has run full loses no candidate.
    if (got.size() == 2) return false;
    got.push_back(l);
    return true;
  });
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(fetch_all(candidate_side::client, uuid), std::vector<std::string>{"c"});
}

TEST_F(SessionRegistry, CandidateCountIsCappedPerSide) {
  listen("KR", "203.0.113.2");
  std::string uuid = pair("KR");
  // Four is max_candidates from limits(). The lines are identical, so this also shows that
  // duplicates are counted and not merged.
  for (int i = 0; i < 4; i++)
    ASSERT_EQ(registry->post_candidate(candidate_side::client, uuid, "x"), post_status::ok);
  EXPECT_EQ(registry->post_candidate(candidate_side::client, uuid, "x"), post_status::too_many);
  // The client's side is full, yet the exit node's first line is taken, so the sides don't share
  // one count.
  EXPECT_EQ(registry->post_candidate(candidate_side::exit_node, uuid, "x"), post_status::ok);
}

TEST_F(SessionRegistry, UnknownSessionIsRefusedAndOthersGoOn) {
  listen("KR", "203.0.113.2");
  std::string uuid = pair("KR");
  EXPECT_EQ(registry->post_candidate(candidate_side::client, "nope", "a"),
            post_status::unknown_session);
  fetch_all(candidate_side::client, "nope", fetch_status::unknown_session);
  ASSERT_EQ(registry->post_candidate(candidate_side::client, uuid, "a"), post_status::ok);
  EXPECT_EQ(fetch_all(candidate_side::client, uuid), std::vector<std::string>{"a"});
}

TEST_F(SessionRegistry, ListenExpiresAtThePollLimit) {
  std::uint64_t id = listen("KR", "203.0.113.2");
  client_intro intro;
  std::chrono::milliseconds remaining{0};
  advance(seconds(299));
  EXPECT_EQ(registry->check_listener(id, &intro, &remaining), listen_status::waiting);
  // Listening began at 1000 s with a limit of 300 s. At 1299 s one second is left, reported as
  // 1000 ms.
  EXPECT_EQ(remaining, std::chrono::milliseconds(1000));
  EXPECT_EQ(registry->countries(), std::vector<std::string>{"KR"});
  advance(seconds(1));
  // Past its limit it is offered to no client and listed in no country.
  server_intro offer;
  // Asked before check_listener, so the listener is already kept from clients although its own
  // expiry has not been reported yet. The clock stands at exactly 300 s, so the limit itself
  // counts as passed.
  EXPECT_EQ(registry->connect_init("KR", "198.51.100.7", &offer), init_status::no_exit_node);
  EXPECT_EQ(registry->countries(), std::vector<std::string>{});
  // The expiry is reported once and the listener is then forgotten, so the same id is unknown on
  // the next check.
  EXPECT_EQ(registry->check_listener(id, &intro), listen_status::expired);
  EXPECT_EQ(registry->check_listener(id, &intro), listen_status::unknown);
}

TEST_F(SessionRegistry, ClientThatNeverConnectsReturnsTheExitNodeToThePool) {
  std::uint64_t id = listen("KR", "203.0.113.2");
  server_intro offer;
  ASSERT_EQ(registry->connect_init("KR", "198.51.100.7", &offer), init_status::ok);
  // A reserved exit node isn't on offer, so its country drops out of the list until the
  // reservation ends.
  EXPECT_EQ(registry->countries(), std::vector<std::string>{});
  // Exactly connect_wait, which is enough to end the reservation. The listener itself has used 30
  // of its 300 seconds and goes on waiting.
  advance(seconds(30));
  client_intro intro;
  EXPECT_EQ(registry->check_listener(id, &intro), listen_status::waiting);
  EXPECT_EQ(registry->countries(), std::vector<std::string>{"KR"});
  // A lower bound, because the test needs the exit node to be woken but doesn't fix how often.
  EXPECT_GE(wakes, 1);
  // The late client's session is gone; another client gets the exit node.
  std::string uuid;
  EXPECT_EQ(registry->connect("KR", "198.51.100.7", "10.155.1.1", "d", &uuid),
            connect_status::no_pending_init);
  server_intro again;
  ASSERT_EQ(registry->connect_init("KR", "198.51.100.8", &again), init_status::ok);
  EXPECT_NE(again.uuid, offer.uuid);
}

TEST_F(SessionRegistry, PollLimitDoesNotCutAReservedExitNode) {
  std::uint64_t id = listen("KR", "203.0.113.2");
  // Reserved at 290 s, then 20 s more makes 310 s, past the poll limit of 300. The reservation is
  // 20 s old and has 10 s left, so the exit node must stay until the client answers.
  advance(seconds(290));
  server_intro offer;
  ASSERT_EQ(registry->connect_init("KR", "198.51.100.7", &offer), init_status::ok);
  advance(seconds(20));  // past the poll limit, within the connect wait
  client_intro intro;
  EXPECT_EQ(registry->check_listener(id, &intro), listen_status::waiting);
  std::string uuid;
  ASSERT_EQ(registry->connect("KR", "198.51.100.7", "10.155.1.1", "d", &uuid), connect_status::ok);
  EXPECT_EQ(registry->check_listener(id, &intro), listen_status::paired);
}

TEST_F(SessionRegistry, ExitNodeGoneBetweenInitAndConnect) {
  std::uint64_t id = listen("KR", "203.0.113.2");
  server_intro offer;
  ASSERT_EQ(registry->connect_init("KR", "198.51.100.7", &offer), init_status::ok);
  registry->drop_listener(id);
  std::string uuid;
  // The first connect learns that its exit node left, and this also removes the session. That is
  // why the same call next finds nothing pending and the count ends at zero.
  EXPECT_EQ(registry->connect("KR", "198.51.100.7", "10.155.1.1", "d", &uuid),
            connect_status::exit_node_gone);
  EXPECT_EQ(registry->connect("KR", "198.51.100.7", "10.155.1.1", "d", &uuid),
            connect_status::no_pending_init);
  EXPECT_EQ(registry->session_count(), 0u);
}

TEST_F(SessionRegistry, DroppedWaitingListenerIsNoLongerOffered) {
  std::uint64_t id = listen("KR", "203.0.113.2");
  registry->drop_listener(id);
  registry->drop_listener(id);  // harmless twice
  server_intro offer;
  EXPECT_EQ(registry->connect_init("KR", "198.51.100.7", &offer), init_status::no_exit_node);
  EXPECT_EQ(registry->countries(), std::vector<std::string>{});
}

TEST_F(SessionRegistry, IdleSessionsExpireActiveOnesStay) {
  listen("KR", "203.0.113.2");
  listen("KR", "203.0.113.3");
  std::string idle = pair("KR", "198.51.100.7");
  std::string active = pair("KR", "198.51.100.8");
  // Four steps of 60 s make 240 s, past session_idle of 180. The active session is fetched after
  // each step, so it is never idle for longer than 60 s; the other is left alone throughout.
  for (int i = 0; i < 4; i++) {
    advance(seconds(60));
    // An empty fetch is enough to keep a session alive, since no candidate was ever posted to it.
    fetch_all(candidate_side::client, active);
  }
  fetch_all(candidate_side::client, idle, fetch_status::unknown_session);
  fetch_all(candidate_side::client, active);
  EXPECT_EQ(registry->session_count(), 1u);
}

TEST_F(SessionRegistry, LimitsOnListenersAndSessions) {
  registry_limits l = limits();
  l.max_listeners = 2;
  l.max_sessions = 1;
  make(l);
  std::uint64_t id = 0;
  EXPECT_EQ(registry->add_listener("KR", "203.0.113.1", "d", nullptr, &id), add_status::ok);
  EXPECT_EQ(registry->add_listener("KR", "203.0.113.2", "d", nullptr, &id), add_status::ok);
  EXPECT_EQ(registry->add_listener("KR", "203.0.113.3", "d", nullptr, &id), add_status::too_many);
  server_intro offer;
  ASSERT_EQ(registry->connect_init("KR", "198.51.100.7", &offer), init_status::ok);
  // The second listener is still free, so the refusal comes from the session limit of 1 and not
  // from a lack of exit nodes.
  EXPECT_EQ(registry->connect_init("KR", "198.51.100.8", &offer), init_status::too_many_sessions);
}

// One address holds at most max_listeners_per_origin slots; a slot comes
// free again whichever way its listen ends, and other addresses are never
// kept out by it.
TEST_F(SessionRegistry, ListenerSlotsAreCappedPerOrigin) {
  // The total of 8 is well above what this test adds, so a refusal can come only from the limit
  // per address.
  registry_limits l = limits();
  l.max_listeners = 8;
  l.max_listeners_per_origin = 2;
  make(l);
  const std::string busy = "203.0.113.1";
  std::uint64_t first = 0, second = 0, id = 0;
  ASSERT_EQ(registry->add_listener("KR", busy, "d", nullptr, &first), add_status::ok);
  // Another country but the same address, which shows that slots are counted by address alone.
  ASSERT_EQ(registry->add_listener("DE", busy, "d", nullptr, &second), add_status::ok);
  EXPECT_EQ(registry->add_listener("KR", busy, "d", nullptr, &id),
            add_status::too_many_from_origin);
  EXPECT_EQ(registry->add_listener("KR", "203.0.113.2", "d", nullptr, &id), add_status::ok);

  // A reserved listener still holds its slot.
  server_intro offer;
  ASSERT_EQ(registry->connect_init("DE", "198.51.100.7", &offer), init_status::ok);
  EXPECT_EQ(registry->add_listener("KR", busy, "d", nullptr, &id),
            add_status::too_many_from_origin);

  // A dropped one gives its slot back.
  registry->drop_listener(first);
  EXPECT_EQ(registry->add_listener("KR", busy, "d", nullptr, &id), add_status::ok);

  // So does one whose poll limit passed.
  advance(seconds(301));
  // id now names the listener added after the drop, and 301 s is past its limit of 300.
  client_intro intro;
  EXPECT_EQ(registry->check_listener(id, &intro), listen_status::expired);
  // One free slot is enough here, so the check holds whether or not the reserved DE listener still
  // has its own.
  EXPECT_EQ(registry->add_listener("KR", busy, "d", nullptr, &id), add_status::ok);
}

TEST_F(SessionRegistry, SessionIdCollisionsAreDrawnAgainOrRefused) {
  // The first session gets "same". The second draws "same" again, is refused it and draws "other".
  // From then on the source yields nothing but "same", so the third request must give up instead
  // of drawing for ever.
  int calls = 0;
  std::vector<std::string> ids = {"same", "same", "other"};
  // The id source captures locals by reference while the registry lives on in the fixture, so no
  // id may be asked for after the test body ends.
  registry = std::make_unique<session_registry>(
      limits(), [this] { return now; },
      [&] { return calls < 3 ? ids[calls++] : std::string("same"); });
  listen("KR", "203.0.113.1");
  listen("KR", "203.0.113.2");
  listen("KR", "203.0.113.3");
  server_intro a, b, c;
  ASSERT_EQ(registry->connect_init("KR", "198.51.100.7", &a), init_status::ok);
  ASSERT_EQ(registry->connect_init("KR", "198.51.100.7", &b), init_status::ok);
  EXPECT_EQ(a.uuid, "same");
  EXPECT_EQ(b.uuid, "other");
  EXPECT_EQ(registry->connect_init("KR", "198.51.100.7", &c), init_status::no_session_id);
  // The refused client did not take the exit node.
  EXPECT_EQ(registry->countries(), std::vector<std::string>{"KR"});
}

TEST_F(SessionRegistry, CountriesListEachWaitingCountryOnceSorted) {
  listen("KR", "203.0.113.1");
  listen("DE", "203.0.113.2");
  listen("KR", "203.0.113.3");
  listen("US", "203.0.113.4");
  EXPECT_EQ(registry->countries(), (std::vector<std::string>{"DE", "KR", "US"}));
  server_intro offer;
  // US had a single listener, so reserving it removes the country. KR stays listed as long as one
  // of its listeners is free.
  ASSERT_EQ(registry->connect_init("US", "198.51.100.7", &offer), init_status::ok);
  EXPECT_EQ(registry->countries(), (std::vector<std::string>{"DE", "KR"}));
}

// Many threads pairing at once: every exit node is paired with exactly one
// client and every client gets its own exit node.
TEST(SessionRegistryThreads, ConcurrentPairingsNeverShareAnExitNode) {
  registry_limits l;
  // Room for all 32 exit nodes. The session limit stays at its default, which must admit 32
  // sessions for this test to pass.
  l.max_listeners = 64;
  // Atomic, so two threads that draw at the same moment still get different ids.
  std::atomic<int> next{0};
  session_registry registry(
      l, [] { return std::chrono::steady_clock::now(); },
      [&] { return "id-" + std::to_string(next++); });
  constexpr int kPairs = 32;
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < kPairs; i++) {
    std::uint64_t id = 0;
    ASSERT_EQ(registry.add_listener("KR", "203.0.113." + std::to_string(i), "d", nullptr, &id),
              add_status::ok);
    ids.push_back(id);
  }

  // Sized before the threads start and not resized while they run. Each thread writes its own
  // element, so the vector needs no lock.
  std::vector<std::string> uuids(kPairs);
  std::vector<std::thread> clients;
  for (int i = 0; i < kPairs; i++) {
    // i is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which holds because the threads are joined before those locals go away.
    clients.emplace_back([&, i] {
      std::string origin = "198.51.100." + std::to_string(i);
      server_intro offer;
      // A refusal isn't checked here. It leaves this uuid empty, and the last loop then fails on
      // it in the main thread.
      if (registry.connect_init("KR", origin, &offer) == init_status::ok)
        registry.connect("KR", origin, "10.155.0." + std::to_string(i + 10), "c", &uuids[i]);
    });
  }
  for (auto &t : clients) t.join();

  std::set<std::string> paired;
  for (std::uint64_t id : ids) {
    client_intro intro;
    ASSERT_EQ(registry.check_listener(id, &intro), listen_status::paired);
    // insert reports false for a value already in the set, so an id handed to two exit nodes fails
    // here.
    EXPECT_TRUE(paired.insert(intro.uuid).second);
  }
  for (const std::string &uuid : uuids) EXPECT_EQ(paired.count(uuid), 1u);
}

}  // namespace
}  // namespace vel
