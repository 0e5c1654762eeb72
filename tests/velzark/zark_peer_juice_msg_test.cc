/*
 * Tests of the signalling texts: request bodies byte for byte, every reply
 * parser against good and malformed replies, and the exit node's judgement
 * of fetched candidate lines.
 * Threads: the test's own thread.
 */
#include "zark_peer_juice_msg.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vel {
namespace {

using namespace std::string_literals;

/* ---- Request bodies ------------------------------------------------------ */

struct body_case {
  const char *name;
  // Being a std::map, this hands the keys over already sorted, so the order in which a case lists
  // them has no effect on the expected text.
  std::map<std::string, std::string> members;
  std::string expected;
};

TEST(ZarkSignalBody, WrittenWithFourSpacesSortedKeysAndNoTrailingNewline) {
  const std::vector<body_case> cases = {
      {"fetch", {{"uuid", "1b4e28ba-2fa1"}}, "{\n    \"uuid\": \"1b4e28ba-2fa1\"\n}"},
      {"candidate keys sorted",
       {{"uuid", "u"}, {"sdp", "a=candidate:1 1 UDP 2122 192.0.2.1 4000 typ host"}},
       "{\n    \"sdp\": \"a=candidate:1 1 UDP 2122 192.0.2.1 4000 typ host\",\n    \"uuid\": "
       "\"u\"\n}"},
      {"connect: CR LF escaped",
       {{"local_ip", "10.155.3.4"},
        {"local_description", "a=ice-ufrag:abcd\r\na=ice-pwd:x\r\n"},
        {"country_code", "DE"}},
       "{\n    \"country_code\": \"DE\",\n"
       "    \"local_description\": \"a=ice-ufrag:abcd\\r\\na=ice-pwd:x\\r\\n\",\n"
       "    \"local_ip\": \"10.155.3.4\"\n}"},
      {"non-ASCII written as it is",
       {{"country_code", "D\xc3\xa9"}},
       "{\n    \"country_code\": \"D\xc3\xa9\"\n}"},
      {"quotes, backslash and control characters escaped",
       {{"sdp", "a\"b\\c\x01\t"}},
       "{\n    \"sdp\": \"a\\\"b\\\\c\\u0001\\t\"\n}"},
      {"empty value", {{"sdp", ""}}, "{\n    \"sdp\": \"\"\n}"},
  };
  for (const body_case &c : cases) {
    std::string out;
    EXPECT_EQ(zark_signal_body(c.members, &out), 0) << c.name;
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

// The bytes 0xff and 0xfe occur in no valid UTF-8 text. The output starts as "old" to show that a
// refusal empties it, so a caller can't send a stale body by mistake. The reply parsers below
// follow the opposite rule for agent configs and candidate lists: there a refusal leaves the
// output as it was.
TEST(ZarkSignalBody, InvalidUtf8IsRefusedNotThrown) {
  std::string out = "old";
  EXPECT_EQ(zark_signal_body({{"country_code", "\xff\xfe"}}, &out), -1);
  EXPECT_TRUE(out.empty());
}

/* ---- Reply parsers --------------------------------------------------------- */

struct reply_case {
  const char *name;
  std::string body;
  // True when the parser must return an empty string. The parsers report success that way and
  // otherwise return the reason, which the tests print but don't compare.
  bool good;
};

// The unknown member "extra" is here on purpose: a reply with additional members must still parse.
// The truncated case below keeps the first 40 characters of this text, which ends just after the
// comma behind the STUN host, with both objects still open.
const char *k_good_agent_config =
    R"({"stun_server": {"host": "stun.example", "port": 3478},
        "turn_server": {"host": "turn.example", "port": 3479, "username": "u", "password": "p"},
        "extra": [1, 2]})";

TEST(ZarkParseAgentConfig, ReadsBothServers) {
  zark_agent_config_reply r;
  ASSERT_EQ(zark_parse_agent_config(k_good_agent_config, &r), "");
  EXPECT_EQ(r.stun_host, "stun.example");
  EXPECT_EQ(r.stun_port, 3478);
  EXPECT_EQ(r.turn_host, "turn.example");
  EXPECT_EQ(r.turn_port, 3479);
  EXPECT_EQ(r.turn_username, "u");
  EXPECT_EQ(r.turn_password, "p");
}

TEST(ZarkParseAgentConfig, GoodAndMalformedReplies) {
  // A valid TURN part, with the lowest port and empty texts, so that a refusal in a case built by
  // with_stun can only come from its STUN part.
  const std::string turn_ok =
      R"("turn_server": {"host": "", "port": 0, "username": "", "password": ""})";
  // The argument is pasted in as raw JSON, which lets a case put a string where the object
  // belongs.
  auto with_stun = [&](const std::string &stun) {
    return "{\"stun_server\": " + stun + ", " + turn_ok + "}";
  };
  const std::vector<reply_case> cases = {
      {"empty TURN host and ports 0 and 65535", with_stun(R"({"host": "s", "port": 65535})"), true},
      {"not JSON", "stun_server=1", false},
      {"truncated JSON", std::string(k_good_agent_config).substr(0, 40), false},
      {"empty body", "", false},
      {"array", "[]", false},
      {"string", "\"x\"", false},
      {"stun_server missing", "{" + turn_ok + "}", false},
      {"stun_server not an object", with_stun("\"s:1\""), false},
      {"host a number", with_stun(R"({"host": 1, "port": 3478})"), false},
      {"host missing", with_stun(R"({"port": 3478})"), false},
      {"port as text", with_stun(R"({"host": "s", "port": "3478"})"), false},
      {"port negative", with_stun(R"({"host": "s", "port": -1})"), false},
      {"port above 16 bits", with_stun(R"({"host": "s", "port": 65536})"), false},
      {"port a fraction", with_stun(R"({"host": "s", "port": 3478.5})"), false},
      {"port null", with_stun(R"({"host": "s", "port": null})"), false},
      {"turn_server missing", R"({"stun_server": {"host": "s", "port": 1}})", false},
      {"TURN password missing",
       R"({"stun_server": {"host": "s", "port": 1},
           "turn_server": {"host": "t", "port": 1, "username": "u"}})",
       false},
      {"TURN user a number",
       R"({"stun_server": {"host": "s", "port": 1},
           "turn_server": {"host": "t", "port": 1, "username": 5, "password": "p"}})",
       false},
  };
  for (const reply_case &c : cases) {
    zark_agent_config_reply r;
    // The marker shows whether a refused reply was partly stored. In "TURN password missing" the
    // STUN host "s" is valid and comes first, yet stun_host must still read "untouched", so
    // nothing may be written until the whole reply has been checked.
    r.stun_host = "untouched";
    std::string why = zark_parse_agent_config(c.body, &r);
    EXPECT_EQ(why.empty(), c.good) << c.name << ": " << why;
    if (!c.good) {
      EXPECT_EQ(r.stun_host, "untouched") << c.name;
    }
  }
}

// local_ip is pasted in as raw JSON, so callers bring their own quotes and can also pass a bare
// number. The \r\n in the raw literal is a JSON escape, which becomes real CR and LF bytes only
// when the reply is parsed.
std::string listen_body(const std::string &local_ip) {
  return R"({"client": {"origin_ip": "198.51.100.7", "local_ip": )" + local_ip +
         R"(, "local_description": "a=ice-ufrag:x\r\n", "uuid": "u-1"}})";
}

TEST(ZarkParseListen, ReadsTheClient) {
  zark_listen_reply r;
  ASSERT_EQ(zark_parse_listen(listen_body("\"10.155.3.4\""), &r), "");
  EXPECT_EQ(r.origin_ip, "198.51.100.7");
  EXPECT_EQ(r.local_ip, "10.155.3.4");
  // inet_addr yields network byte order, so local_addr must hold the address in that order too.
  EXPECT_EQ(r.local_addr, inet_addr("10.155.3.4"));
  EXPECT_EQ(r.local_description, "a=ice-ufrag:x\r\n");
  EXPECT_EQ(r.uuid, "u-1");
}

TEST(ZarkParseListen, GoodAndMalformedReplies) {
  const std::vector<reply_case> cases = {
      {"dotted IPv4", listen_body("\"0.0.0.0\""), true},
      {"three parts", listen_body("\"10.155.3\""), false},
      {"IPv6", listen_body("\"::1\""), false},
      {"trailing space", listen_body("\"10.155.3.4 \""), false},
      {"empty", listen_body("\"\""), false},
      {"octet too large", listen_body("\"10.155.3.256\""), false},
      {"zero byte inside", listen_body("\"10.155.3.4\\u0000x\""), false},
      {"a number", listen_body("168000000"), false},
      {"not JSON", "<html>", false},
      {"client missing", R"({"server": {}})", false},
      {"client a string", R"({"client": "x"})", false},
      {"uuid missing",
       R"({"client": {"origin_ip": "o", "local_ip": "10.0.0.1", "local_description": "d"}})",
       false},
      {"origin_ip a number",
       R"({"client": {"origin_ip": 1, "local_ip": "10.0.0.1", "local_description": "d", "uuid": "u"}})",
       false},
  };
  for (const reply_case &c : cases) {
    zark_listen_reply r;
    std::string why = zark_parse_listen(c.body, &r);
    EXPECT_EQ(why.empty(), c.good) << c.name << ": " << why;
  }
}

// An empty ip is accepted but an absent one is not, so the member has to be there even when it has
// nothing to say. An error object is refused because it has no "server" member. The loop reuses r,
// so after the first checks only the returned reason counts.
TEST(ZarkParseConnectInit, GoodAndMalformedReplies) {
  zark_connect_init_reply r;
  ASSERT_EQ(zark_parse_connect_init(
                R"({"server": {"local_description": "d", "uuid": "u", "ip": "192.0.2.9"}})", &r),
            "");
  EXPECT_EQ(r.local_description, "d");
  EXPECT_EQ(r.uuid, "u");
  EXPECT_EQ(r.ip, "192.0.2.9");

  const std::vector<reply_case> cases = {
      {"empty ip", R"({"server": {"local_description": "d", "uuid": "u", "ip": ""}})", true},
      {"ip missing", R"({"server": {"local_description": "d", "uuid": "u"}})", false},
      {"ip a number", R"({"server": {"local_description": "d", "uuid": "u", "ip": 7}})", false},
      {"description missing", R"({"server": {"uuid": "u", "ip": ""}})", false},
      {"server an array", R"({"server": []})", false},
      {"error object", R"({"error": "no exit node"})", false},
  };
  for (const reply_case &c : cases) {
    std::string why = zark_parse_connect_init(c.body, &r);
    EXPECT_EQ(why.empty(), c.good) << c.name << ": " << why;
  }
}

// The parser gives "done" no special meaning: it is returned like any other entry, and so is what
// follows it. Acting on it is left to the caller.
TEST(ZarkParseCandidateList, GoodAndMalformedReplies) {
  std::vector<std::string> lines;
  ASSERT_EQ(zark_parse_candidate_list(R"(["a=candidate:1 x", "done", "after"])", &lines), "");
  EXPECT_EQ(lines, (std::vector<std::string>{"a=candidate:1 x", "done", "after"}));

  const std::vector<reply_case> cases = {
      {"empty array", "[]", true},
      {"an object", R"({"candidates": []})", false},
      {"a string", R"("done")", false},
      {"a number inside", R"(["a", 1])", false},
      {"null inside", R"(["a", null])", false},
      {"nested array", R"([["a"]])", false},
      {"not JSON", "[\"a\",", false},
      {"empty body", "", false},
  };
  for (const reply_case &c : cases) {
    // Set anew for each case, because an accepted list may replace it. One bad entry refuses the
    // whole list: for ["a", 1] the valid "a" must not show up in lines.
    lines = {"untouched"};
    std::string why = zark_parse_candidate_list(c.body, &lines);
    EXPECT_EQ(why.empty(), c.good) << c.name << ": " << why;
    if (!c.good) {
      EXPECT_EQ(lines, std::vector<std::string>{"untouched"}) << c.name;
    }
  }
}

/* ---- Candidate lines fetched by an exit node ------------------------------- */

struct candidate_case {
  const char *line;
  // Whether IPv6 candidates are allowed; when false, a line whose fifth token is an IPv6 address
  // gets ipv6_disabled.
  bool ipv6;
  zark_candidate_verdict verdict;
};

// Lines are split at single spaces, and the checks have an order. The token count comes first, at
// least seven, so "done" is too_few_tokens although it lacks the marker as well. Next the first
// token must contain the marker; having it in the second, as in the line starting with "x", is not
// enough. Last, with IPv6 off, the fifth token is tested as an address, and an IPv4-mapped one
// counts as IPv6. A token that doesn't parse as an address passes, so ok does not promise a usable
// address.
TEST(ZarkJudgeCandidateSdp, TokensMarkerAndIpv6Switch) {
  using v = zark_candidate_verdict;
  const std::vector<candidate_case> cases = {
      {"a=candidate:1 1 UDP 2122252543 192.0.2.4 50000 typ host", false, v::ok},
      {"a=candidate:1 1 UDP 2122252543 192.0.2.4 50000 typ", false, v::ok},  // 7 tokens
      {"a=candidate:1 1 UDP 2122252543 192.0.2.4 50000", false, v::too_few_tokens},
      {"", false, v::too_few_tokens},
      {"done", false, v::too_few_tokens},
      {"candidate:1 1 UDP 2122252543 192.0.2.4 50000 typ host", false, v::not_a_candidate},
      {"x a=candidate:1 UDP 2122252543 192.0.2.4 50000 typ host", false, v::not_a_candidate},
      // The marker may sit anywhere in the first token.
      {"xa=candidate:1 1 UDP 2122252543 192.0.2.4 50000 typ host", false, v::ok},
      {"a=candidate:2 1 UDP 2122252543 2001:db8::4 50000 typ host", false, v::ipv6_disabled},
      {"a=candidate:2 1 UDP 2122252543 2001:db8::4 50000 typ host", true, v::ok},
      {"a=candidate:2 1 UDP 2122252543 ::ffff:192.0.2.4 50000 typ host", false, v::ipv6_disabled},
      {"a=candidate:2 1 UDP 2122252543 fe80::1%eth0 50000 typ host", false,
       v::ok},  // not an address
      {"a=candidate:3 1 UDP 2122252543 abcd.local 50000 typ host", false, v::ok},
      // Two spaces make an empty token: the fifth token is then "1", not the
      // address, and six words with one double space are seven tokens.
      {"a=candidate:1  1 UDP 1 2001:db8::4 50000 typ host", false, v::ok},
      {"a=candidate:1 1 UDP 1 192.0.2.4  50000", false, v::ok},
      {"a=candidate:1 1 UDP 1  2001:db8::4 50000", false, v::ok},
  };
  // The cases have no names, so a failure prints the line itself, in quotes to keep an empty line
  // or a double space visible.
  for (const candidate_case &c : cases)
    EXPECT_EQ(zark_judge_candidate_sdp(c.line, c.ipv6), c.verdict)
        << "\"" << c.line << "\" ipv6=" << c.ipv6;
}

}  // namespace
}  // namespace vel
