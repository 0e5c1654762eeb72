// Decoding of the daemon's status file and its reading through GIO.
#include "api_zark_status.h"

#include <gtest/gtest.h>

#include <fstream>

#include "ui_fakes.h"

namespace vel::ui {
namespace {

using namespace test;

// An expected value of {} means the member is absent, which differs from false. Rows with ok false
// leave these four out, because the test compares nothing after a rejected text.
struct status_case {
  const char *name;
  const char *text;
  bool ok;
  std::optional<bool> connected, running, server_running, listening;
};

// Booleans are strict here: 1 and "true" both reject the whole text, while null only leaves its
// member empty. The half-written row stands for a read that catches the file in the middle of a
// write: it yields no record, not a partial one.
TEST(zark_status_file, DecodesBooleansByNameAndRejectsOtherKinds) {
  const status_case cases[] = {
      {"daemon's own layout",
       "{\n    \"client_connected\": true,\n    \"client_encrypted\": true,\n"
       "    \"client_local_ip\": \"10.155.3.4\",\n"
       "    \"client_peer_ip\": \"10.155.0.1\",\n    \"client_running\": true,\n"
       "    \"server_listening\": false,\n    \"server_running\": false\n}\n",
       true, true, true, false, false},
      {"one member only", R"({"client_connected": true})", true, true, {}, {}, {}},
      {"number instead of boolean", R"({"client_connected": 1})", false},
      {"text instead of boolean", R"({"server_listening": "true"})", false},
      {"null is absent", R"({"server_listening": null})", true, {}, {}, {}, {}},
      {"half written", "{\n    \"client_connected\": tr", false},
      {"empty file", "", false},
      {"not an object", "[true]", false},
      {"unknown keys ignored", R"({"x": [1], "server_listening": true})", true, {}, {}, {}, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto s = parse_zark_status(c.text);
    ASSERT_EQ(s.has_value(), c.ok);
    if (!s) continue;
    EXPECT_EQ(s->client_connected, c.connected);
    EXPECT_EQ(s->client_running, c.running);
    EXPECT_EQ(s->server_running, c.server_running);
    EXPECT_EQ(s->server_listening, c.listening);
  }
  // The table has no column for client_encrypted, so its true, false, wrong-kind and absent forms
  // are checked here.
  auto e = parse_zark_status("{\"client_encrypted\": true}");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->client_encrypted, true);
  EXPECT_EQ(parse_zark_status("{\"client_encrypted\": false}")->client_encrypted, false);
  EXPECT_FALSE(parse_zark_status("{\"client_encrypted\": 1}"));
  EXPECT_EQ(parse_zark_status("{}")->client_encrypted, std::nullopt);
}

// The error code is a number and the reconnecting flag a boolean; neither 1 for the flag nor "6"
// for the code is converted.
TEST(zark_status_file, DecodesTheClientsLaterMembers) {
  auto s = parse_zark_status(R"({"client_reconnecting": true, "client_error": 6})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->client_reconnecting, true);
  EXPECT_EQ(s->client_error, 6);
  EXPECT_FALSE(parse_zark_status(R"({"client_reconnecting": 1})"));
  EXPECT_FALSE(parse_zark_status(R"({"client_error": "6"})"));
}

// The same reader is used before and after the file exists. A missing file still produces one
// callback, with an empty optional, and does not stop a later read from finding the file.
TEST(zark_status_file, ReaderDeliversLaterAndDropsAMissingFile) {
  temp_dir dir;
  std::string path = dir.file("velzark_status.json");
  gio_status_reader reader(path);
  // The counter is needed because got is empty both before the callback and after one that reports
  // a missing file.
  int answers = 0;
  std::optional<api_zark_status> got;
  reader.read([&](std::optional<api_zark_status> s) {
    ++answers;
    got = s;
  });
  EXPECT_EQ(answers, 0);  // never inside the call
  ASSERT_TRUE(pump_until([&] { return answers == 1; }));
  EXPECT_FALSE(got);

  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the next read starts.
  std::ofstream(path) << R"({"client_connected": true, "server_listening": false})";
  reader.read([&](std::optional<api_zark_status> s) {
    ++answers;
    got = s;
  });
  ASSERT_TRUE(pump_until([&] { return answers == 2; }));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->client_connected, true);
  EXPECT_EQ(got->server_listening, false);
}

// Destroying the reader with a read still pending must drop the callback, so an owner can go away
// without waiting for the answer.
TEST(zark_status_file, ReadingOfAReaderThatIsGoneIsNotDelivered) {
  temp_dir dir;
  std::ofstream(dir.file("s.json")) << R"({"client_connected": true})";
  // Declared outside the reader's block, so a late callback would set a living variable and be
  // noticed.
  bool called = false;
  {
    gio_status_reader reader(dir.file("s.json"));
    reader.read([&](std::optional<api_zark_status>) { called = true; });
  }
  // The condition is never true, so the pump runs until its 200 ms limit and gives a stray
  // delivery time to show up.
  pump_until([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace vel::ui
