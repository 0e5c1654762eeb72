// The main screen's connect and disconnect polls, driven by a fake clock.
#include "main_page_logic.h"

#include <gtest/gtest.h>

#include "ui_fakes.h"
#include "ui_prefs.h"

namespace vel::ui {
namespace {

using namespace test;

api_zark_status connected_file() {
  api_zark_status s;
  s.client_connected = true;
  s.client_running = true;
  return s;
}

api_zark_status idle_file() {
  api_zark_status s;
  s.client_connected = false;
  s.server_listening = false;
  return s;
}

api_zark_status listening_file() {
  api_zark_status s;
  s.client_connected = false;
  s.server_listening = true;
  return s;
}

struct main_page : ::testing::Test {
  temp_dir dir;
  ui_prefs prefs{dir.file("prefs.json")};
  fake_clock clock;
  fake_status status;
  fake_daemon daemon;
  std::vector<std::string> snacks;
  int redraws = 0;
  std::unique_ptr<main_page_logic> logic = make();

  std::unique_ptr<main_page_logic> make() {
    return std::make_unique<main_page_logic>(
        clock, status, daemon, prefs,
        main_page_events{[this] { ++redraws; },
                         [this](const std::string &key) { snacks.push_back(key); }});
  }
  // One second passes and the tick's reading is answered with file.
  void second(const std::optional<api_zark_status> &file) {
    clock.advance(1s);
    status.answer_all(file);
  }
};

struct connect_case {
  const char *name;
  int connected_at;  // tick whose reading shows the connection; 0: never
  int ticks;
  connect_status state;
  std::vector<std::string> snacks;
  std::vector<std::string> calls;
  bool polling;
};

TEST_F(main_page, ConnectPollFollowsTheStatusFile) {
  const connect_case cases[] = {
      {"first tick", 1, 3, connect_status::connected, {"Connected"}, {"start NN"}, false},
      {"last tick before the time-out",
       90,
       95,
       connect_status::connected,
       {"Connected"},
       {"start NN"},
       false},
      {"never connects",
       0,
       95,
       connect_status::disconnected,
       {"Connect is timed out."},
       {"start NN", "stop"},
       false},
      // The time-out step runs first, then the same tick's reading connects.
      {"connects on the 91st tick",
       91,
       95,
       connect_status::connected,
       {"Connect is timed out.", "Connected"},
       {"start NN", "stop"},
       false},
      {"still waiting", 0, 90, connect_status::connecting, {}, {"start NN"}, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    logic = make();
    snacks.clear();
    daemon.calls.clear();
    logic->press();
    EXPECT_EQ(logic->status(), connect_status::connecting);
    for (int t = 1; t <= c.ticks; ++t) second(t == c.connected_at ? connected_file() : idle_file());
    EXPECT_EQ(logic->status(), c.state);
    EXPECT_EQ(snacks, c.snacks);
    EXPECT_EQ(daemon.calls, c.calls);
    EXPECT_EQ(logic->connect_polling(), c.polling);
  }
}

TEST_F(main_page, ConnectPollTimesOutAtThe91stTickWhenNothingCanBeRead) {
  logic->press();
  for (int t = 1; t <= 90; ++t) second(std::nullopt);
  EXPECT_EQ(logic->status(), connect_status::connecting);
  EXPECT_TRUE(snacks.empty());
  second(std::nullopt);
  EXPECT_EQ(logic->status(), connect_status::disconnected);
  EXPECT_EQ(snacks, std::vector<std::string>{"Connect is timed out."});
  EXPECT_FALSE(logic->connect_polling());
  EXPECT_EQ(clock.active(), 0u);
}

struct disconnect_case {
  const char *name;
  int listening_at;
  int ticks;
  std::optional<api_zark_status> other_ticks;  // what the other ticks read
  connect_status state;
  std::vector<std::string> snacks;
  size_t readings;                      // a poll past its limit reads no more
  std::vector<std::string> next_press;  // what a press does afterwards
};

TEST_F(main_page, DisconnectPollFollowsTheStatusFile) {
  const disconnect_case cases[] = {
      {"back to serving at once",
       1,
       3,
       idle_file(),
       connect_status::disconnected,
       {"Disconnected"},
       1,
       {"start NN"}},
      {"back to serving late",
       90,
       95,
       idle_file(),
       connect_status::disconnected,
       {"Disconnected"},
       90,
       {"start NN"}},
      // A failed disconnect must not leave a button that does nothing: with
      // the client still up a press stops it again (and the watch reads on
      // from the 92nd tick) ...
      {"client stays up",
       0,
       95,
       connected_file(),
       connect_status::connected,
       {"Failed to disconnect."},
       94,
       {"stop"}},
      // ... and with the client down or the daemon silent a press connects.
      {"client down, never serving",
       0,
       95,
       idle_file(),
       connect_status::disconnected,
       {"Failed to disconnect."},
       90,
       {"start NN"}},
      {"nothing readable",
       0,
       95,
       std::nullopt,
       connect_status::disconnected,
       {"Failed to disconnect."},
       90,
       {"start NN"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fake_status fresh;
    status = std::move(fresh);
    logic = make();
    daemon.check_result = 1;
    logic->start();
    status.answer_all(connected_file());
    ASSERT_EQ(logic->status(), connect_status::connected);
    snacks.clear();
    daemon.calls.clear();
    size_t before = status.reads();
    logic->press();
    EXPECT_EQ(daemon.calls, std::vector<std::string>{"stop"});
    for (int t = 1; t <= c.ticks; ++t)
      second(t == c.listening_at ? listening_file() : c.other_ticks);
    EXPECT_EQ(logic->status(), c.state);
    EXPECT_EQ(snacks, c.snacks);
    EXPECT_EQ(status.reads() - before, c.readings);
    EXPECT_FALSE(logic->disconnect_polling());
    daemon.calls.clear();
    logic->press();
    EXPECT_EQ(daemon.calls, c.next_press);
  }
}

TEST_F(main_page, FailedDisconnectLeavesAStateTheConnectPollAlreadySet) {
  // Pressed while connecting: the connect poll connects on its first tick,
  // the disconnect poll never sees the daemon serve again.
  logic->press();
  logic->press();
  second(connected_file());
  ASSERT_EQ(logic->status(), connect_status::connected);
  for (int t = 2; t <= 95; ++t) second(idle_file());
  EXPECT_EQ(logic->status(), connect_status::connected);
  EXPECT_EQ(snacks, (std::vector<std::string>{"Connected", "Failed to disconnect."}));
}

TEST_F(main_page, TwoPressesWithinASecondStartAndStopAndRunBothPolls) {
  logic->press();
  logic->press();
  EXPECT_EQ(daemon.calls, (std::vector<std::string>{"start NN", "stop"}));
  EXPECT_EQ(logic->status(), connect_status::disconnecting);
  EXPECT_TRUE(logic->connect_polling());
  EXPECT_TRUE(logic->disconnect_polling());
  // A third press while disconnecting does nothing.
  logic->press();
  EXPECT_EQ(daemon.calls.size(), 2u);
  // The connect poll still acts on what it reads, whatever the state.
  clock.advance(1s);
  EXPECT_EQ(status.pending(), 2u);
  status.answer_all(connected_file());
  EXPECT_EQ(logic->status(), connect_status::connected);
  EXPECT_FALSE(logic->connect_polling());
  EXPECT_TRUE(logic->disconnect_polling());
  second(listening_file());
  EXPECT_EQ(logic->status(), connect_status::disconnected);
  EXPECT_EQ(snacks, (std::vector<std::string>{"Connected", "Disconnected"}));
  EXPECT_EQ(clock.active(), 0u);
}

TEST_F(main_page, ConnectSendsTheSavedCountryAndNNWithoutOne) {
  logic->press();
  EXPECT_EQ(daemon.calls.back(), "start NN");
  prefs.set_string(k_pref_country_code, "KR");
  logic = make();
  logic->press();
  EXPECT_EQ(daemon.calls.back(), "start KR");
  EXPECT_EQ(logic->country(), "KR");
}

struct startup_case {
  const char *name;
  int32_t check;
  std::optional<api_zark_status> file;
  connect_status state;
};

TEST_F(main_page, StartupCheckNeedsTheServiceAndTheFileToAgree) {
  const startup_case cases[] = {
      {"running and connected", 1, connected_file(), connect_status::connected},
      {"service says not running", 0, connected_file(), connect_status::disconnected},
      {"service unreachable", -1, connected_file(), connect_status::disconnected},
      {"running, not connected", 1, idle_file(), connect_status::disconnected},
      {"file unreadable", 1, std::nullopt, connect_status::disconnected},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    logic = make();
    daemon.check_result = c.check;
    logic->start();
    status.answer_all(c.file);
    EXPECT_EQ(logic->status(), c.state);
  }
}

TEST_F(main_page, StartupCheckArrivingAfterAPressLeavesThePressInCharge) {
  daemon.check_result = 1;
  logic->start();
  logic->press();
  status.answer_all(connected_file());
  EXPECT_EQ(logic->status(), connect_status::connecting);
}

TEST_F(main_page, ReadingsArrivingAfterTheScreenWentAreDropped) {
  logic->press();
  clock.advance(1s);
  logic.reset();
  EXPECT_EQ(clock.active(), 0u);
  status.answer_all(connected_file());  // must not touch the freed object
  EXPECT_TRUE(snacks.empty());
}

// Readings of the watch by name: K connected, R reconnecting, N client mode
// on and not yet connected (a restarted daemon connecting anew), S serving
// (client mode off), E client mode gave up, P a plain exit node refused while
// the client looks on for one that encrypts, x no client members, - unreadable.
std::optional<api_zark_status> watch_file(char code) {
  api_zark_status s;
  switch (code) {
    case 'K':
      s = connected_file();
      break;
    case 'R':
      s.client_running = s.client_reconnecting = true;
      s.client_connected = false;
      break;
    case 'N':
      s.client_running = true;
      s.client_connected = false;
      break;
    case 'S':
      s = listening_file();
      s.client_running = false;
      break;
    case 'E':
      s.client_running = true;
      s.client_connected = false;
      s.client_error = k_client_error_ice_failed;
      break;
    case 'P':
      s.client_running = s.client_reconnecting = true;
      s.client_connected = false;
      s.client_error = k_client_error_not_encrypted;
      break;
    case 'x':
      s.server_listening = false;
      break;
    case '-':
      return std::nullopt;
  }
  return s;
}

char state_code(connect_status s) {
  switch (s) {
    case connect_status::connected:
      return 'C';
    case connect_status::reconnecting:
      return 'R';
    case connect_status::disconnected:
      return 'D';
    default:
      return '?';
  }
}

struct watch_case {
  const char *name;
  const char *readings;  // one a second after the connection stood
  const char *states;    // the state after each reading
  std::vector<std::string> snacks;
  std::vector<std::string> calls;
  bool watching;
};

TEST_F(main_page, WatchFollowsTheConnectionWhileItStands) {
  const std::vector<std::string> start = {"start NN"};
  const watch_case cases[] = {
      {"steady", "KKK", "CCC", {"Connected"}, start, true},
      {"lost and back", "KRRK", "CRRC", {"Connected", "Connected"}, start, true},
      {"still seeking", "RR-R", "RRRR", {"Connected"}, start, true},
      {"daemon restarted in server mode", "KS", "CD", {"Connected", "Disconnected"}, start, false},
      {"restarted daemon connects anew", "NK", "RC", {"Connected", "Connected"}, start, true},
      {"client gave up", "RE", "RD", {"Connected", "Disconnected"}, {"start NN", "stop"}, false},
      {"plain exit node refused, looking on",
       "RPPK",
       "RRRC",
       {"Connected", "Connected"},
       start,
       true},
      {"no client members", "xx-", "CCC", {"Connected"}, start, true},
      {"ended, later readings ignored", "RSK", "RDD", {"Connected", "Disconnected"}, start, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    logic = make();
    snacks.clear();
    daemon.calls.clear();
    logic->press();
    second(connected_file());
    ASSERT_EQ(logic->status(), connect_status::connected);
    ASSERT_TRUE(logic->watching());
    std::string states;
    for (const char *r = c.readings; *r != '\0'; ++r) {
      second(watch_file(*r));
      states += state_code(logic->status());
    }
    EXPECT_EQ(states, c.states);
    EXPECT_EQ(snacks, c.snacks);
    EXPECT_EQ(daemon.calls, c.calls);
    EXPECT_EQ(logic->watching(), c.watching);
  }
}

TEST_F(main_page, WatchRunsOnlyWhileTheConnectionIsUp) {
  // A connection found at start-up is watched.
  daemon.check_result = 1;
  logic->start();
  status.answer_all(connected_file());
  EXPECT_TRUE(logic->watching());
  // A press while reconnecting stops the client like any disconnect; the
  // disconnect poll alone reads on, so its readings end in one snack.
  second(watch_file('R'));
  ASSERT_EQ(logic->status(), connect_status::reconnecting);
  logic->press();
  EXPECT_EQ(logic->status(), connect_status::disconnecting);
  EXPECT_FALSE(logic->watching());
  EXPECT_EQ(daemon.calls.back(), "stop");
  second(listening_file());
  EXPECT_EQ(logic->status(), connect_status::disconnected);
  EXPECT_EQ(snacks, std::vector<std::string>{"Disconnected"});
  EXPECT_EQ(clock.active(), 0u);
}

TEST_F(main_page, WatchResumesWhenADisconnectFailsWithTheClientUp) {
  logic->press();
  second(connected_file());
  logic->press();
  for (int t = 1; t <= main_page_logic::k_poll_ticks + 1; ++t) second(connected_file());
  EXPECT_EQ(logic->status(), connect_status::connected);
  EXPECT_TRUE(logic->watching());
  second(watch_file('R'));
  EXPECT_EQ(logic->status(), connect_status::reconnecting);
}

// The card tells an encrypted connection from a plain one, by the reading
// that showed the connection; a file without the member counts as plain.
TEST_F(main_page, StatusCardSaysWhetherTheTunnelIsEncrypted) {
  struct card_case {
    const char *name;
    std::optional<bool> encrypted;
    const char *card;
  };
  const card_case cases[] = {
      {"encrypted", true, "Connected, encrypted"},
      {"plain", false, "Connected, not encrypted"},
      {"older daemon", std::nullopt, "Connected, not encrypted"},
  };
  for (const card_case &c : cases) {
    SCOPED_TRACE(c.name);
    logic = make();
    EXPECT_STREQ(logic->status_card_key(), "Disconnected");
    logic->press();
    EXPECT_STREQ(logic->status_card_key(), "Connecting");
    api_zark_status file = connected_file();
    file.client_encrypted = c.encrypted;
    second(file);
    ASSERT_EQ(logic->status(), connect_status::connected);
    EXPECT_STREQ(logic->status_card_key(), c.card);
    logic->press();
    EXPECT_STREQ(logic->status_card_key(), "Disconnecting");
  }
  // A connection found at start-up says it too.
  daemon.check_result = 1;
  logic = make();
  api_zark_status file = connected_file();
  file.client_encrypted = true;
  logic->start();
  status.answer_all(file);
  EXPECT_STREQ(logic->status_card_key(), "Connected, encrypted");
}

TEST(main_page_texts, ButtonAndStatusFollowTheState) {
  struct row {
    connect_status s;
    const char *status_key, *button_key;
    bool busy;
  };
  const row rows[] = {
      {connect_status::disconnected, "Disconnected", "Connect", false},
      {connect_status::connecting, "Connecting", "Connecting", true},
      {connect_status::connected, "Connected", "Disconnect", false},
      {connect_status::disconnecting, "Disconnecting", "Disconnecting", true},
      {connect_status::reconnecting, "Reconnecting", "Reconnecting", true},
  };
  for (const auto &r : rows) {
    EXPECT_STREQ(status_text_key(r.s), r.status_key);
    EXPECT_STREQ(button_text_key(r.s), r.button_key);
    EXPECT_EQ(button_busy(r.s), r.busy);
  }
}

}  // namespace
}  // namespace vel::ui
