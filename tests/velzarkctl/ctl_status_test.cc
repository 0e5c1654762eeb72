/*
 * velzarkctl's status: the daemon's status file read by member name, and the
 * report as text and JSON for each service answer and mode.
 */
#include "ctl_status.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace {

using velzarkctl::service_answer;
using velzarkctl::status_file;
using velzarkctl::status_report;

// The file as the daemon writes it (members in name order, four blanks).
std::string status_text(bool connected, const char *local, const char *peer, bool client,
                        bool listening, bool server, bool encrypted = false) {
  // Gives the bare JSON words, without quotes, because the parser refuses a string such as "yes"
  // where it wants a boolean.
  auto b = [](bool v) { return v ? "true" : "false"; };
  // The addresses are pasted in without escaping, so pass only text that needs none.
  // client_reconnecting and client_error are not written, so files built here also show what the
  // parser does when those two are missing.
  return std::string("{\n") + "    \"client_connected\": " + b(connected) + ",\n" +
         "    \"client_encrypted\": " + b(encrypted) + ",\n" + "    \"client_local_ip\": \"" +
         local + "\",\n" + "    \"client_peer_ip\": \"" + peer + "\",\n" +
         "    \"client_running\": " + b(client) + ",\n" +
         "    \"server_listening\": " + b(listening) + ",\n" +
         "    \"server_running\": " + b(server) + "\n}\n";
}

TEST(CtlStatus, FileMembersAreReadByName) {
  std::string error;
  auto f = velzarkctl::parse_status_file(
      status_text(true, "10.155.3.4", "10.155.0.1", true, false, false), &error);
  // Fatal, because the checks below dereference the result. The parser's reason is printed if it
  // refused the file.
  ASSERT_TRUE(f) << error;
  EXPECT_TRUE(f->client_connected);
  EXPECT_TRUE(f->client_running);
  EXPECT_FALSE(f->server_running);
  EXPECT_FALSE(f->server_listening);
  EXPECT_EQ(f->client_local_ip, "10.155.3.4");
  EXPECT_EQ(f->client_peer_ip, "10.155.0.1");

  // Any order of members, other whitespace, an extra member: still the same.
  auto g = velzarkctl::parse_status_file(
      R"({"server_running":true,"server_listening":true,"client_running":false,)"
      R"("client_peer_ip":"","client_local_ip":"","client_connected":false,"extra":1})",
      &error);
  ASSERT_TRUE(g) << error;
  EXPECT_TRUE(g->server_running);
  EXPECT_TRUE(g->server_listening);
  EXPECT_FALSE(g->client_encrypted) << "a file without the member is not encrypted";

  // The same file as the first, but with the last argument true, so client_encrypted alone makes
  // the difference.
  auto e = velzarkctl::parse_status_file(
      status_text(true, "10.155.3.4", "10.155.0.1", true, false, false, true), &error);
  ASSERT_TRUE(e) << error;
  EXPECT_TRUE(e->client_encrypted);
}

// client_reconnecting and client_error are optional: read when present, and otherwise false and 0,
// the values for a client with nothing to report.
TEST(CtlStatus, LaterMembersAreReadAndMayBeMissing) {
  std::string error;
  auto f = velzarkctl::parse_status_file(
      R"({"client_running":true,"client_connected":false,"client_local_ip":"10.155.3.4",)"
      R"("client_peer_ip":"10.155.0.1","server_running":false,"server_listening":false,)"
      R"("client_reconnecting":true,"client_error":3})",
      &error);
  ASSERT_TRUE(f) << error;
  EXPECT_TRUE(f->client_reconnecting);
  EXPECT_EQ(f->client_error, 3);
  // An older daemon's file: the six first members only.
  auto g = velzarkctl::parse_status_file(
      status_text(true, "10.155.3.4", "10.155.0.1", true, false, false), &error);
  ASSERT_TRUE(g) << error;
  EXPECT_FALSE(g->client_reconnecting);
  EXPECT_EQ(g->client_error, 0);
}

// A refusal names the member at fault and the type it should have. A missing client_connected is
// refused, yet a malformed client_error is reported ahead of it: the last two rows lack
// client_connected and still expect the client_error message. 1.5 is no integer, and 99999999999
// is one but lies beyond the 2147483647 that a 32-bit int can hold.
TEST(CtlStatus, BadFilesAreRefusedWithTheReason) {
  struct bad_case {
    const char *text;
    const char *error;
  };
  const bad_case cases[] = {
      {"", "empty"},  // caught while the daemon rewrites it
      {"{\n    \"client_connected\": tr", "not a JSON object"},
      {"[1, 2]", "not a JSON object"},
      {R"({"client_running":true})", "no boolean \"client_connected\""},
      {R"({"client_running":true,"client_connected":true,"client_encrypted":"yes"})",
       "no boolean \"client_encrypted\""},
      {R"({"client_running":"yes","client_connected":true})", "no boolean \"client_running\""},
      {R"({"client_running":true,"client_connected":true,"client_local_ip":7})",
       "no string \"client_local_ip\""},
      {R"({"client_running":true,"client_connected":true,"client_reconnecting":1})",
       "no boolean \"client_reconnecting\""},
      {R"({"client_running":true,"client_error":1.5})", "no integer \"client_error\""},
      {R"({"client_running":true,"client_error":99999999999})", "no integer \"client_error\""},
  };
  for (const bad_case &c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    EXPECT_FALSE(velzarkctl::parse_status_file(c.text, &error));
    // The whole message is compared, not just its start, so rewording a reason in the parser means
    // changing its row here.
    EXPECT_EQ(error, c.error);
  }
}

// Builds the constants below. The result is dereferenced unchecked and the reason is dropped, so
// the text must be one that parses. It runs during static initialization, before any test could
// report a failure.
status_file file_of(const std::string &text) {
  std::string error;
  return *velzarkctl::parse_status_file(text, &error);
}

// These constants are initialized in the order they stand in, and the later ones made by with()
// copy earlier ones, so keep each base above its variants.
const status_file k_connected =
    file_of(status_text(true, "10.155.3.4", "10.155.0.1", true, false, false, true));
// Differs from k_connected only in the last argument, so the two reports differ only in their
// encrypted entry.
const status_file k_connected_plain =
    file_of(status_text(true, "10.155.3.4", "10.155.0.1", true, false, false, false));
// The client runs and has its addresses but is not connected yet. It is also the base for the
// reconnecting and failed states.
const status_file k_negotiating =
    file_of(status_text(false, "10.155.9.9", "10.155.0.1", true, false, false));
// After client mode the addresses stay in the file; they must not be shown.
const status_file k_serving =
    file_of(status_text(false, "10.155.3.4", "10.155.0.1", false, true, true));
// Neither client nor server runs and both addresses are empty, which the report shows as mode idle
// without a tunnel.
const status_file k_fresh = file_of(status_text(false, "", "", false, false, false));
// Takes the file by value, so the constant it starts from stays as it was. It sets the two members
// that status_text leaves out.
status_file with(status_file f, bool reconnecting, int error) {
  f.client_reconnecting = reconnecting;
  f.client_error = error;
  return f;
}
const status_file k_reconnecting = with(k_negotiating, true, 0);
// The client still runs but has stopped trying. The expected report shows this error both as a
// number, client_error 6, and in words on a "failed:" line.
const status_file k_failed = with(k_negotiating, false, vel::k_client_error_timed_out);
// A stale member of a client that has ended is not shown.
const status_file k_serving_stale = with(k_serving, true, vel::k_client_error_timed_out);

// A service answer and a status file, with the text and JSON they must give. An empty file member
// stands for a status file that could not be read. The JSON is written without its final newline,
// which the comparison adds.
struct render_case {
  const char *name;
  service_answer service;
  std::optional<status_file> file;
  const char *text;
  const char *json;
};

// The service answer decides whether the file counts. With daemon_not_running it is ignored:
// k_connected says connected, but the report gives mode none and no tunnel. With the other answers
// the file is shown if there is one, though the daemon is unknown unless the service says it runs.
// The text leaves out lines that don't apply, such as encrypted while not connected or tunnel
// outside client mode, while the JSON keeps those members as false or null.
TEST(CtlStatus, ReportAsTextAndJson) {
  const render_case cases[] = {
      {"connected", service_answer::daemon_running, k_connected,
       "service:   running\ndaemon:    running\nmode:      client\nconnected: yes\n"
       "encrypted: yes\ntunnel:    10.155.3.4 -> 10.155.0.1\n",
       R"({"client_error":0,"connected":true,"daemon":"running","encrypted":true,"listening":false,"mode":"client",)"
       R"("reconnecting":false,"service":"running",)"
       R"("tunnel":{"local":"10.155.3.4","peer":"10.155.0.1"}})"},
      {"connected to a plain exit node", service_answer::daemon_running, k_connected_plain,
       "service:   running\ndaemon:    running\nmode:      client\nconnected: yes\n"
       "encrypted: no\ntunnel:    10.155.3.4 -> 10.155.0.1\n",
       R"({"client_error":0,"connected":true,"daemon":"running","encrypted":false,"listening":false,"mode":"client",)"
       R"("reconnecting":false,"service":"running",)"
       R"("tunnel":{"local":"10.155.3.4","peer":"10.155.0.1"}})"},
      {"negotiating", service_answer::daemon_running, k_negotiating,
       "service:   running\ndaemon:    running\nmode:      client\nconnected: no\n"
       "tunnel:    10.155.9.9 -> 10.155.0.1\n",
       R"({"client_error":0,"connected":false,"daemon":"running","encrypted":false,"listening":false,"mode":"client",)"
       R"("reconnecting":false,"service":"running",)"
       R"("tunnel":{"local":"10.155.9.9","peer":"10.155.0.1"}})"},
      {"serving after client mode", service_answer::daemon_running, k_serving,
       "service:   running\ndaemon:    running\nmode:      server\nconnected: no\nlistening: yes\n",
       R"({"client_error":0,"connected":false,"daemon":"running","encrypted":false,"listening":true,"mode":"server",)"
       R"("reconnecting":false,"service":"running",)"
       R"("tunnel":null})"},
      {"before the first command", service_answer::daemon_running, k_fresh,
       "service:   running\ndaemon:    running\nmode:      idle\nconnected: no\n",
       R"({"client_error":0,"connected":false,"daemon":"running","encrypted":false,"listening":false,"mode":"idle",)"
       R"("reconnecting":false,"service":"running",)"
       R"("tunnel":null})"},
      {"daemon not running: the file is stale", service_answer::daemon_not_running, k_connected,
       "service:   running\ndaemon:    not running\nmode:      none\n",
       R"({"client_error":0,"connected":false,"daemon":"not_running","encrypted":false,"listening":false,"mode":"none",)"
       R"("reconnecting":false,"service":"running","tunnel":null})"},
      {"no service: the file is shown", service_answer::not_running, k_serving,
       "service:   not running\ndaemon:    unknown\nmode:      server\nconnected: no\nlistening: "
       "yes\n",
       R"({"client_error":0,"connected":false,"daemon":"unknown","encrypted":false,"listening":true,"mode":"server",)"
       R"("reconnecting":false,"service":"not_running","tunnel":null})"},
      {"not permitted, no file", service_answer::not_permitted, std::nullopt,
       "service:   not permitted\ndaemon:    unknown\nmode:      unknown\n"
       "status:    no status file (velzark_status.json: No such file or directory)\n",
       R"({"client_error":0,"connected":false,"daemon":"unknown","encrypted":false,"listening":false,"mode":"unknown",)"
       R"()"
       R"("reconnecting":false,"service":"not_permitted","status_file_error":"velzark_status.json: No such file or directory",)"
       R"("tunnel":null})"},
      {"reconnecting", service_answer::daemon_running, k_reconnecting,
       "service:   running\ndaemon:    running\nmode:      client\nconnected: no, reconnecting\n"
       "tunnel:    10.155.9.9 -> 10.155.0.1\n",
       R"({"client_error":0,"connected":false,"daemon":"running","encrypted":false,"listening":false,"mode":"client",)"
       R"("reconnecting":true,"service":"running",)"
       R"("tunnel":{"local":"10.155.9.9","peer":"10.155.0.1"}})"},
      {"client gave up", service_answer::daemon_running, k_failed,
       "service:   running\ndaemon:    running\nmode:      client\nconnected: no\n"
       "failed:    no connection within the connect limit (client_error 6)\n"
       "tunnel:    10.155.9.9 -> 10.155.0.1\n",
       R"({"client_error":6,"connected":false,"daemon":"running","encrypted":false,"listening":false,"mode":"client",)"
       R"("reconnecting":false,"service":"running",)"
       R"("tunnel":{"local":"10.155.9.9","peer":"10.155.0.1"}})"},
      {"client members of an ended client", service_answer::daemon_running, k_serving_stale,
       "service:   running\ndaemon:    running\nmode:      server\nconnected: no\nlistening: yes\n",
       R"({"client_error":0,"connected":false,"daemon":"running","encrypted":false,"listening":true,"mode":"server",)"
       R"("reconnecting":false,"service":"running","tunnel":null})"},
      {"service not answering", service_answer::no_answer, k_fresh,
       "service:   not answering\ndaemon:    unknown\nmode:      idle\nconnected: no\n",
       R"({"client_error":0,"connected":false,"daemon":"unknown","encrypted":false,"listening":false,"mode":"idle",)"
       R"("reconnecting":false,"service":"not_answering","tunnel":null})"},
  };
  for (const render_case &c : cases) {
    SCOPED_TRACE(c.name);
    status_report r;
    r.service = c.service;
    r.file = c.file;
    // The reason is set only when there is no file. It then appears on the text's status line and
    // as status_file_error, a JSON member that the other rows don't have.
    if (!c.file) r.file_error = "velzark_status.json: No such file or directory";
    // Both forms are compared character for character, so the padding of the text labels counts.
    // In the k_serving_stale row the file holds a timeout error and a reconnecting flag, but its
    // client no longer runs, so the report must give 0 and false.
    EXPECT_EQ(velzarkctl::render_text(r), c.text);
    // The JSON is compared as a string, not as parsed values, so member order matters: the names
    // stand in alphabetical order. A new member has to be added at its sorted place in each row.
    EXPECT_EQ(velzarkctl::render_json(r), std::string(c.json) + "\n");
  }
}

}  // namespace
