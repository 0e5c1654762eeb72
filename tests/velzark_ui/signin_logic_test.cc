// Automatic sign-in at start and the login button.
#include "signin_logic.h"

#include <gtest/gtest.h>

#include "ui_fakes.h"
#include "ui_prefs.h"
#include "web_api.h"

namespace vel::ui {
namespace {

using namespace test;

// The start screen's automatic sign-in and the login button run here against real preferences in a
// temporary folder, a clock moved by hand and recorded HTTP requests. A test saves some data, runs
// or presses the screen, answers its request, then compares the events its callbacks logged, in
// order, and what ended up in the preferences. This saved reply carries the token that the
// automatic sign-in sends in place of a password.
const char *k_saved_reply = R"({"status":200,"user":{"username":"mina","token":"t0k"}})";

struct signin_screens : ::testing::Test {
  // The order of the members matters: prefs takes its path from dir and api is built on http, so
  // each must come after what it uses. Destruction runs the other way, and the folder goes last.
  temp_dir dir;
  ui_prefs prefs{dir.file("prefs.json")};
  fake_clock clock;
  fake_http http;
  web_api api{http, {"https://acct", "https://sig", "https://rep"}};
  std::vector<std::string> events;

  // The callbacks write into the fixture's events, so a screen given them must not outlive the
  // fixture.
  start_events start_ev() {
    return {[this](const std::string &key) { events.push_back("text " + key); },
            [this] { events.push_back("main"); }, [this] { events.push_back("login"); }};
  }
  login_events login_ev() {
    return {[this](bool loading) { events.push_back(loading ? "loading" : "idle"); },
            [this](const std::string &text) { events.push_back("snack " + text); },
            [this] { events.push_back("main"); }};
  }
};

struct start_case {
  const char *name;
  // Empty means the choice was never saved, which is a different state in the file from a saved
  // false.
  std::optional<bool> remember;
  const char *username;
  const char *saved;  // nullptr: none saved
  // What the automatic sign-in gets: 0 no request expected, else the HTTP
  // status of the reply; -1 the network fails.
  int reply;
  const char *reply_body;
  // The first list holds the events logged by the time the reply is handled, the second those
  // added once 500 ms have passed. The test compares the first list again at 499 ms, so a login
  // screen that comes early fails.
  std::vector<std::string> before_delay, after_delay;
  // The token taken from the saved reply; nullptr where no request is expected.
  const char *password_sent;
};

TEST_F(signin_screens, StartDecidesFromTheSavedData) {
  const std::vector<std::string> none;
  // A request needs the remember choice, a name and a saved reply with a user in it. The token is
  // not a condition: with an empty user object the request still goes out, with an empty password.
  // A reply that is refused, unreadable or never arrives leads to the login screen.
  const start_case cases[] = {
      {"nothing saved", {}, "", nullptr, 0, "", none, {"login"}, nullptr},
      {"remember with empty name", true, "", k_saved_reply, 0, "", none, {"login"}, nullptr},
      {"not remembered", false, "mina", k_saved_reply, 0, "", none, {"login"}, nullptr},
      {"saved reply without user",
       true,
       "mina",
       R"({"status":200})",
       0,
       "",
       none,
       {"login"},
       nullptr},
      {"saved reply unreadable", true, "mina", "garbage", 0, "", none, {"login"}, nullptr},
      {"accepted",
       true,
       "mina",
       k_saved_reply,
       200,
       R"({"status":200,"user":{"token":"new"}})",
       {"text Trying auto-login...", "main"},
       {},
       "t0k"},
      {"refused",
       true,
       "mina",
       k_saved_reply,
       200,
       R"({"status":401})",
       {"text Trying auto-login..."},
       {"login"},
       "t0k"},
      {"no network",
       true,
       "mina",
       k_saved_reply,
       -1,
       "",
       {"text Trying auto-login..."},
       {"login"},
       "t0k"},
      {"token missing",
       true,
       "mina",
       R"({"status":200,"user":{}})",
       200,
       "nonsense",
       {"text Trying auto-login..."},
       {"login"},
       ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one fixture, so what the previous case saved, sent and logged has to be
    // cleared first. The clock is not reset, which does no harm because delays count from its
    // current time.
    prefs.clear();
    if (c.remember) prefs.set_bool(k_pref_remember_me, *c.remember);
    prefs.set_string(k_pref_username, c.username);
    if (c.saved) prefs.set_string(k_pref_api_signin, c.saved);
    http.requests.clear();
    events.clear();
    start_logic screen(clock, api, prefs, start_ev());
    screen.run();
    if (c.reply == 0) {
      EXPECT_TRUE(http.requests.empty());
    } else {
      ASSERT_EQ(http.requests.size(), 1u);
      // The automatic sign-in is marked by the autologin field, which a press of the login button
      // does not send.
      EXPECT_EQ(http.requests[0].fields,
                (form_fields{
                    {"autologin", "ON"}, {"username", c.username}, {"password", c.password_sent}}));
      if (c.reply < 0)
        http.fail("unreachable");
      else
        http.reply(c.reply, c.reply_body);
    }
    EXPECT_EQ(events, c.before_delay);
    // The login screen comes after half a second, not before.
    clock.advance(std::chrono::milliseconds(499));
    EXPECT_EQ(events, c.before_delay);
    // The fake clock also fires timers due exactly at the end of the span, so 499 + 1 reaches the
    // 500 ms timer.
    clock.advance(std::chrono::milliseconds(1));
    std::vector<std::string> all = c.before_delay;
    all.insert(all.end(), c.after_delay.begin(), c.after_delay.end());
    EXPECT_EQ(events, all);
  }
}

TEST_F(signin_screens, AcceptedAutomaticSigninReplacesOnlyTheSavedReply) {
  prefs.set_bool(k_pref_remember_me, true);
  prefs.set_string(k_pref_username, "mina");
  prefs.set_string(k_pref_api_signin, k_saved_reply);
  start_logic screen(clock, api, prefs, start_ev());
  screen.run();
  const char *fresh = R"({"status":200,"user":{"token":"new"}})";
  // The HTTP status is 500 but the body says 200. The sign-in still counts as accepted, so it is
  // the status in the body that decides.
  http.reply(500, fresh);
  // The reply is stored as the exact text received, not written out again from decoded fields.
  EXPECT_EQ(prefs.get_string(k_pref_api_signin), fresh);
  EXPECT_EQ(prefs.get_string(k_pref_username), "mina");
  EXPECT_EQ(prefs.get_bool(k_pref_remember_me), true);
}

TEST_F(signin_screens, LoginStoresTheSigninAndTheRememberChoice) {
  for (bool remember : {true, false}) {
    SCOPED_TRACE(remember);
    events.clear();
    login_logic screen(api, prefs, login_ev());
    screen.set_remember(remember);
    screen.press("mina", "");
    // Requests are not cleared between the two passes, so the newest one is looked at. An empty
    // password is sent as it is and not stopped on the screen.
    EXPECT_EQ(http.requests.back().fields, (form_fields{{"username", "mina"}, {"password", ""}}));
    http.reply(200, k_saved_reply);
    // No "idle" comes after success: the screen hands over to the main screen while still in its
    // loading state.
    EXPECT_EQ(events, (std::vector<std::string>{"loading", "main"}));
    EXPECT_EQ(prefs.get_bool(k_pref_remember_me), remember);
    EXPECT_EQ(prefs.get_string(k_pref_api_signin), k_saved_reply);
    EXPECT_EQ(prefs.get_string(k_pref_username), "mina");
  }
}

TEST_F(signin_screens, LoginRefusalOrFailureShowsWhyAndAllowsAnotherTry) {
  struct row {
    const char *name;
    int status;  // -1: network failure
    const char *body;
    const char *snack;
  };
  const row rows[] = {
      {"refused with text", 200, R"({"status":401,"error":"Wrong password."})",
       "snack Wrong password."},
      {"refused without text", 200, R"({"status":401})", "snack null"},
      {"no network", -1, "", "snack connection refused"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    events.clear();
    login_logic screen(api, prefs, login_ev());
    screen.press("mina", "pw");
    EXPECT_TRUE(screen.loading());
    if (r.status < 0)
      http.fail("connection refused");
    else
      http.reply(r.status, r.body);
    EXPECT_FALSE(screen.loading());
    // The reason is shown before the button is freed, and the main screen is never opened.
    EXPECT_EQ(events, (std::vector<std::string>{"loading", r.snack, "idle"}));
    // Nothing has been stored by an earlier row either, so a refused or failed login must leave
    // the saved reply absent.
    EXPECT_FALSE(prefs.get_string(k_pref_api_signin));
  }
  // A reply that is not JSON also ends the loading state.
  events.clear();
  login_logic screen(api, prefs, login_ev());
  screen.press("mina", "pw");
  http.reply(502, "<html>");
  EXPECT_FALSE(screen.loading());
  ASSERT_EQ(events.size(), 3u);
  // The wording of the decoding error is left open; what counts is that some message stands
  // between "loading" and "idle".
  EXPECT_EQ(events[1].rfind("snack ", 0), 0u);
}

TEST_F(signin_screens, SecondPressWhileLoadingSendsNothing) {
  login_logic screen(api, prefs, login_ev());
  screen.press("mina", "pw");
  screen.press("mina", "pw");
  // The fake keeps answered requests in its list too, so the size is the number sent so far: one
  // after two presses, and two once the refusal has ended the loading state and the button is
  // pressed again.
  EXPECT_EQ(http.requests.size(), 1u);
  http.reply(200, R"({"status":401})");
  screen.press("mina", "pw2");
  EXPECT_EQ(http.requests.size(), 2u);
}

}  // namespace
}  // namespace vel::ui
