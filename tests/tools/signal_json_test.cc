// JSON bodies of the signalling server: request members, the replies the
// daemon reads, and the 4095-byte bound of every reply.
#include "signal_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vel {
namespace {

using json = nlohmann::json;

// Checks both directions of the JSON exchange: take_string_members pulls named strings out of a
// request, and the reply functions build text that is parsed again and compared member by member.
// The size functions are held against replies really built. The last tests fill a candidate_batch
// up to the reply limit, where add() must refuse a line and leave the batch usable.
TEST(SignalJson, TakesStringMembersInTheOrderAsked) {
  std::vector<std::string> v;
  std::string error;
  // The daemon's own layout: four-space indentation, keys sorted, CR LF escaped.
  const std::string body =
      "{\n    \"local_description\": \"a=ice-ufrag:x\\r\\n\",\n"
      "    \"sdp\": \"done\",\n    \"uuid\": \"u-1\"\n}";
  ASSERT_EQ(take_string_members(body, {"uuid", "local_description"}, &v, &error), 0) << error;
  // The values follow the names asked for, not the body, where uuid comes last. The sdp member was
  // not asked for and is passed over without an error.
  EXPECT_EQ(v, (std::vector<std::string>{"u-1", "a=ice-ufrag:x\r\n"}));
}

TEST(SignalJson, BadBodiesAreRefusedWithAReason) {
  const struct {
    const char *body;
    const char *error_part;
  } cases[] = {
      {"", "not valid JSON"},
      {"{\"uuid\": \"x\"", "not valid JSON"},
      {"{\"uuid\": \"\xff\"}", "not valid JSON"},  // not UTF-8
      {"[\"uuid\"]", "not a JSON object"},
      {"\"uuid\"", "not a JSON object"},
      {"{}", "member \"uuid\" is missing"},
      {"{\"uuid\": 5}", "member \"uuid\" is not a string"},
      {"{\"uuid\": null}", "member \"uuid\" is not a string"},
      {"{\"uuid\": [\"x\"]}", "member \"uuid\" is not a string"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> v;
    std::string error;
    // The body is printed with a failure, as all the cases share this one line.
    EXPECT_EQ(take_string_members(c.body, {"uuid"}, &v, &error), -1) << c.body;
    EXPECT_NE(error.find(c.error_part), std::string::npos) << c.body << " -> " << error;
  }
}

TEST(SignalJson, AgentConfigHasTheMembersAndTypesTheDaemonReads) {
  agent_settings a;
  a.stun = {"stun.example", 3478};
  a.turn = {"turn.example", 3479};
  a.turn_user = "user";
  a.turn_password = "pw";
  json j = json::parse(agent_config_reply(a));
  EXPECT_EQ(j["stun_server"]["host"], "stun.example");
  EXPECT_EQ(j["stun_server"]["port"], 3478);
  // The comparison above would also accept 3478.0, since nlohmann compares numbers by value. This
  // one insists on an unsigned integer.
  EXPECT_TRUE(j["stun_server"]["port"].is_number_unsigned());
  EXPECT_EQ(j["turn_server"]["host"], "turn.example");
  EXPECT_EQ(j["turn_server"]["port"], 3479);
  EXPECT_EQ(j["turn_server"]["username"], "user");
  EXPECT_EQ(j["turn_server"]["password"], "pw");

  // Unset servers must still appear with empty texts and port 0. A member left out would read as
  // null, which equals neither.
  json empty = json::parse(agent_config_reply(agent_settings{}));
  EXPECT_EQ(empty["stun_server"]["host"], "");
  EXPECT_EQ(empty["stun_server"]["port"], 0);
  EXPECT_EQ(empty["turn_server"]["host"], "");
  EXPECT_EQ(empty["turn_server"]["port"], 0);
  EXPECT_EQ(empty["turn_server"]["username"], "");
  EXPECT_EQ(empty["turn_server"]["password"], "");
}

TEST(SignalJson, IntroductionsCarryDescriptionsUnchanged) {
  // Holds what an encoder could spoil: line ends, quotes, a backslash and a letter outside ASCII.
  const std::string desc = "v=0\r\na=ice-ufrag:ü\r\na=ice-pwd:\"q\"\\\r\n";
  json l = json::parse(listen_reply({"198.51.100.7", "10.155.3.4", desc, "u-1"}));
  EXPECT_EQ(l["client"]["origin_ip"], "198.51.100.7");
  EXPECT_EQ(l["client"]["local_ip"], "10.155.3.4");
  EXPECT_EQ(l["client"]["local_description"], desc);
  EXPECT_EQ(l["client"]["uuid"], "u-1");
  json s = json::parse(init_reply({desc, "u-1", "203.0.113.5"}));
  EXPECT_EQ(s["server"]["local_description"], desc);
  EXPECT_EQ(s["server"]["uuid"], "u-1");
  EXPECT_EQ(s["server"]["ip"], "203.0.113.5");
}

TEST(SignalJson, CountryListIsAnObjectWithAListOfTexts) {
  EXPECT_EQ(country_list_reply({"DE", "KR"}), "{\"country_codes\":[\"DE\",\"KR\"]}");
  EXPECT_EQ(country_list_reply({}), "{\"country_codes\":[]}");
}

TEST(SignalJson, ReplySizesMatchTheRepliesMade) {
  const std::string desc(100, 'd');
  // The uuid isn't an argument of the size functions, so they have to count it as 36 characters,
  // the length filled in here.
  EXPECT_EQ(init_reply_size(desc, "203.0.113.5"),
            init_reply({desc, std::string(36, 'u'), "203.0.113.5"}).size());
  EXPECT_EQ(listen_reply_size("198.51.100.7", "10.155.3.4", desc),
            listen_reply({"198.51.100.7", "10.155.3.4", desc, std::string(36, 'u')}).size());
  candidate_batch one;
  // The trailing CR is written as two characters in JSON, so a size taken from the raw length
  // would be one byte short.
  ASSERT_TRUE(one.add("a=candidate:1 1 UDP 1 1.2.3.4 5 typ host\r"));
  EXPECT_EQ(single_candidate_reply_size("a=candidate:1 1 UDP 1 1.2.3.4 5 typ host\r"),
            one.text().size());
}

TEST(SignalJson, CandidateBatchStopsBeforeTheReplyAreaIsFull) {
  candidate_batch batch;
  EXPECT_EQ(batch.text(), "[]");
  const std::string line(1000, 'c');
  int taken = 0;
  while (batch.add(line)) taken++;
  EXPECT_EQ(taken, 4);  // 4 x 1003 bytes + brackets and commas; a fifth would not fit
  EXPECT_LE(batch.text().size(), kMaxReplyBytes);
  json j = json::parse(batch.text());
  ASSERT_TRUE(j.is_array());
  EXPECT_EQ(j.size(), 4u);
  EXPECT_EQ(j[0], line);
  // A short line still fits after the long one was refused.
  EXPECT_TRUE(batch.add("done"));
  // Four quoted lines of 1002 bytes, three commas and two brackets make 4013. A comma and the
  // quoted "done" add 7, giving 4020.
  EXPECT_LE(batch.text().size(), kMaxReplyBytes);
}

TEST(SignalJson, CandidateBatchEdgeOfTheLimit) {
  // One element of exactly the largest size that fits, then nothing more.
  const std::string fits(kMaxReplyBytes - 4, 'x');  // ["..."] adds 4 bytes
  candidate_batch batch;
  EXPECT_TRUE(batch.add(fits));
  EXPECT_EQ(batch.text().size(), kMaxReplyBytes);
  // Even an empty text needs three bytes, a comma and two quotes, and none are left.
  EXPECT_FALSE(batch.add(""));
  candidate_batch other;
  // One character more makes the reply 4096 bytes, so even the first element of a new batch is
  // refused.
  EXPECT_FALSE(other.add(fits + "x"));
}

}  // namespace
}  // namespace vel
