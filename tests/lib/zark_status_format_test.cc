/*
 * The status file's format as both ends see it: what the daemon writes is
 * read back member by member, a file of an older daemon still reads, and a
 * member of another kind is refused with its name.
 */
#include "zark_status_format.h"

#include <gtest/gtest.h>

#include <string>

namespace vel {
namespace {

// Sends a set of status values through zark_status_json and zark_status_parse, then gives the
// parser hand-written texts, and last checks the texts for client error codes. The parser's result
// tests false on failure, and the reason is then in the error string. Each test builds its own
// values, so their order does not matter.
TEST(zark_status_format, WrittenValuesReadBack) {
  zark_status_values v;
  v.client_running = true;
  v.client_reconnecting = true;
  v.client_error = k_client_error_timed_out;
  v.client_local_ip = "10.155.3.77";
  v.client_peer_ip = "10.155.0.1";
  v.server_listening = true;
  std::string error;
  auto r = zark_status_parse(zark_status_json(v), &error);
  ASSERT_TRUE(r) << error;
  EXPECT_EQ(r->client_running, true);
  // Never set above, so this must read back as false although its neighbours are true; a mix-up of
  // members would show here.
  EXPECT_EQ(r->client_connected, false);
  EXPECT_EQ(r->client_reconnecting, true);
  EXPECT_EQ(r->client_error, k_client_error_timed_out);
  EXPECT_EQ(r->client_local_ip, "10.155.3.77");
  EXPECT_EQ(r->client_peer_ip, "10.155.0.1");
  EXPECT_EQ(r->server_running, false);
  EXPECT_EQ(r->server_listening, true);
}

TEST(zark_status_format, OlderFileLacksTheLaterMembers) {
  std::string error;
  auto r = zark_status_parse(R"({"client_connected": true, "client_running": true})", &error);
  ASSERT_TRUE(r) << error;
  EXPECT_EQ(r->client_connected, true);
  EXPECT_FALSE(r->client_reconnecting);
  EXPECT_FALSE(r->client_error);
  EXPECT_FALSE(r->client_local_ip);
}

TEST(zark_status_format, BadTextsAreRefusedWithTheReason) {
  struct bad_case {
    const char *text;
    const char *error;
  };
  // Text cut off inside a value gets the same reason as valid JSON that is an array. -4294967297
  // is -2^32 - 1: cut to 32 bits it would become -1, so it must be refused for its range.
  const bad_case cases[] = {
      {"", "empty"},
      {"{\n    \"client_connected\": tr", "not a JSON object"},
      {"[true]", "not a JSON object"},
      {R"({"client_reconnecting": "yes"})", "no boolean \"client_reconnecting\""},
      {R"({"client_error": true})", "no integer \"client_error\""},
      {R"({"client_error": -4294967297})", "no integer \"client_error\""},
      {R"({"client_peer_ip": 1})", "no string \"client_peer_ip\""},
  };
  for (const bad_case &c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    EXPECT_FALSE(zark_status_parse(c.text, &error));
    EXPECT_EQ(error, c.error);
  }
}

TEST(zark_status_format, EveryClientErrorHasItsOwnText) {
  // -1 lies outside the known codes, so its text is the fallback that no known code may share.
  const std::string unknown = zark_client_error_text(-1);
  // Relies on the codes being consecutive from the first to the last.
  for (int code = k_client_error_none; code <= k_client_error_not_encrypted; ++code) {
    SCOPED_TRACE(code);
    EXPECT_NE(zark_client_error_text(code), unknown);
    // Comparing with smaller codes only covers each pair once.
    for (int other = k_client_error_none; other < code; ++other)
      EXPECT_STRNE(zark_client_error_text(code), zark_client_error_text(other));
  }
  EXPECT_EQ(zark_client_error_text(k_client_error_not_encrypted + 1), unknown);
}

}  // namespace
}  // namespace vel
