/*
 * The --wait state machine of connect and disconnect, fed with sequences of
 * status-file readings as the daemon writes them: when it is done, which
 * progress lines it shows, and each way it fails.
 */
#include "ctl_wait.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using velzarkctl::status_file;
using velzarkctl::wait_goal;
using velzarkctl::wait_input;
using velzarkctl::wait_result;
using velzarkctl::wait_tracker;

// Readings by name: S serving (listening), s server mode not yet listening,
// C client mode negotiating, K connected, R reconnecting (connection lost),
// E client mode gave up ("client_error"), I idle; - no readable file,
// G the daemon's process ended.
wait_input reading(char code) {
  wait_input in;
  // Fields a case leaves unset keep the defaults of status_file, so a letter the switch does not
  // list would come out as the same idle reading as I.
  status_file f;
  switch (code) {
    case 'S':
      f.server_running = f.server_listening = true;
      break;
    case 's':
      f.server_running = true;
      break;
    case 'C':
      f.client_running = true;
      // C, K and R carry the same address pair, and the connected line expected in the table below
      // is built from exactly these two values.
      f.client_local_ip = "10.155.3.4";
      f.client_peer_ip = "10.155.0.1";
      break;
    case 'K':
      f.client_running = f.client_connected = true;
      f.client_local_ip = "10.155.3.4";
      f.client_peer_ip = "10.155.0.1";
      break;
    case 'R':
      f.client_running = f.client_reconnecting = true;
      f.client_local_ip = "10.155.3.4";
      f.client_peer_ip = "10.155.0.1";
      break;
    case 'E':
      // client_running stays true next to the error, so this reading differs from C by
      // client_error and the lack of addresses, not by client mode being off.
      f.client_running = true;
      f.client_error = vel::k_client_error_ice_failed;
      break;
    case 'I':
      break;
    case '-':
      // Returns before in.file is set, so the tracker gets an input without a file, which is not
      // the same as I, a readable file with nothing running.
      return in;
    case 'G':
      // No file goes with this reading either: the tracker has to report the failure from
      // daemon_gone alone.
      in.daemon_gone = true;
      return in;
  }
  in.file = f;
  return in;
}

struct wait_case {
  const char *name;
  wait_goal goal;
  // Only the file part of this reading reaches the tracker. It decides how later readings count:
  // after S, a further S means the command is not yet taken (pending), while after C or R an S
  // means that client mode ended (failed).
  char before;           // the reading before the command ('-' none)
  // The last letter has to be the one that settles a done or failed case, since the loop below
  // stops the test when a result comes earlier.
  const char *readings;  // one per poll
  wait_result result;    // after the last reading
  // The lines of all polls together, in order. A state that repeats adds its line once: SSCCCK
  // gives one "client mode on" line at the first C and the tunnel line at K.
  std::vector<std::string> progress;
  // Empty for done and pending, the full message for failed.
  const char *failure;
};

// Each case feeds one letter per poll to a new tracker. Example: goal connected, before S,
// readings CRCRK. The first C shows "client mode on", each R shows "connection lost", the second C
// shows nothing since client mode was on all along, and K shows the tunnel line and ends the wait.
TEST(CtlWait, SequencesOfReadings) {
  const std::string on = "client mode on, negotiating with an exit node";
  const std::string up = "connected: tunnel 10.155.3.4 -> 10.155.0.1";
  const std::string off = "client mode off";
  const std::string serving = "serving as an exit node again";
  const std::string lost = "connection lost, seeking a new exit node";
  // Cases keep a pointer from failed.c_str(), so this string has to be declared before the table
  // and stay unchanged while the table is in use.
  const std::string failed =
      "the daemon reports that its client failed to connect to an exit node: the ICE connection "
      "to the exit node did not come about";
  const wait_case cases[] = {
      {"connect from server mode",
       wait_goal::connected,
       'S',
       "SSCCCK",
       wait_result::done,
       {on, up},
       ""},
      {"connect within one write", wait_goal::connected, 'S', "SK", wait_result::done, {up}, ""},
      {"unreadable file while the daemon writes",
       wait_goal::connected,
       'S',
       "S-C-K",
       wait_result::done,
       {on, up},
       ""},
      {"still negotiating", wait_goal::connected, 'S', "SCC", wait_result::pending, {on}, ""},
      {"no change at all", wait_goal::connected, 'S', "SSSS", wait_result::pending, {}, ""},
      {"already connected", wait_goal::connected, 'K', "K", wait_result::done, {up}, ""},
      {"client reported failed",
       wait_goal::connected,
       'S',
       "SCCE",
       wait_result::failed,
       {on},
       failed.c_str()},
      {"failed client left from before",
       wait_goal::connected,
       'E',
       "E",
       wait_result::failed,
       {},
       failed.c_str()},
      {"waits through a reconnect",
       wait_goal::connected,
       'R',
       "RR-RK",
       wait_result::done,
       {lost, up},
       ""},
      {"reconnects twice",
       wait_goal::connected,
       'S',
       "CRCRK",
       wait_result::done,
       {on, lost, lost, up},
       ""},
      {"still reconnecting", wait_goal::connected, 'K', "RR", wait_result::pending, {lost}, ""},
      {"reconnect given up",
       wait_goal::connected,
       'R',
       "RE",
       wait_result::failed,
       {lost},
       failed.c_str()},
      {"client mode stopped while reconnecting",
       wait_goal::connected,
       'R',
       "RS",
       wait_result::failed,
       {lost},
       "client mode ended before the connection stood"},
      {"disconnect while reconnecting",
       wait_goal::serving,
       'R',
       "RsS",
       wait_result::done,
       {off, serving},
       ""},
      {"client mode stopped by someone else",
       wait_goal::connected,
       'S',
       "CCS",
       wait_result::failed,
       {on},
       "client mode ended before the connection stood"},
      {"already negotiating, then stopped",
       wait_goal::connected,
       'C',
       "S",
       wait_result::failed,
       {},
       "client mode ended before the connection stood"},
      {"daemon died while connecting",
       wait_goal::connected,
       'S',
       "SCG",
       wait_result::failed,
       {on},
       "the daemon stopped running"},
      {"disconnect from connected",
       wait_goal::serving,
       'K',
       "KKssS",
       wait_result::done,
       {off, serving},
       ""},
      {"disconnect while idle",
       wait_goal::serving,
       'I',
       "IS",
       wait_result::done,
       {off, serving},
       ""},
      {"disconnect not yet taken", wait_goal::serving, 'K', "KK", wait_result::pending, {}, ""},
      {"disconnect waits for listening",
       wait_goal::serving,
       'K',
       "ss",
       wait_result::pending,
       {off},
       ""},
      // A client failure while disconnecting is what disconnect wants.
      {"disconnect ignores a client failure",
       wait_goal::serving,
       'C',
       "ES",
       wait_result::done,
       {off, serving},
       ""},
      {"daemon died while disconnecting",
       wait_goal::serving,
       'K',
       "KG",
       wait_result::failed,
       {},
       "the daemon stopped running"},
  };
  for (const wait_case &c : cases) {
    // Names the case in each failure message, as all cases share the same assertion lines.
    SCOPED_TRACE(c.name);
    wait_tracker tracker(c.goal, reading(c.before).file);
    // One vector serves all polls of a case, so observe() has to append to it and not replace what
    // is there.
    std::vector<std::string> progress;
    wait_result r = wait_result::pending;
    for (const char *p = c.readings; *p != '\0'; p++) {
      // Checked before each further reading, so a result that comes too early fails here. ASSERT
      // leaves the whole test function, so the cases after it do not run.
      ASSERT_EQ(r, wait_result::pending) << "finished before reading " << (p - c.readings);
      r = tracker.observe(reading(*p), &progress);
    }
    // Pending is a valid end as well: those cases check that the tracker does not finish too soon,
    // such as a disconnect that has seen s but not yet S.
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(progress, c.progress);
    EXPECT_EQ(tracker.failure(), c.failure);
  }
}

TEST(CtlWait, AnUnreadableFileKeepsTheLastReading) {
  // Without a reading from before the command, whatever last() returns below can come only from
  // observe().
  wait_tracker tracker(wait_goal::connected, std::nullopt);
  std::vector<std::string> progress;
  EXPECT_EQ(tracker.observe(reading('C'), &progress), wait_result::pending);
  EXPECT_EQ(tracker.observe(reading('-'), &progress), wait_result::pending);
  // ASSERT rather than EXPECT, because the next lines dereference last() and must not run when it
  // is empty.
  ASSERT_TRUE(tracker.last());
  EXPECT_TRUE(tracker.last()->client_running);
  EXPECT_EQ(tracker.last()->client_local_ip, "10.155.3.4");
}

}  // namespace
