/*
 * Tests of the ICE description and candidate-line texts: the exact wire form
 * we write, and the forms of peers we must read (CR LF or LF endings, with or
 * without a final one). Pure text; no agent, no socket.
 */
#include "zark_ice_sdp.h"

#include <gtest/gtest.h>

namespace vel {
namespace {

TEST(ZarkIceSdp, CandidateLineHidesTheBaseOfReflexiveAndRelayedCandidates) {
  struct row {
    zark_ice_candidate c;
    const char *want;
  } rows[] = {
      {{"1", 2122260223u, "192.0.2.10", 50000, zark_ice_candidate_type::host},
       "a=candidate:1 1 UDP 2122260223 192.0.2.10 50000 typ host"},
      {{"2", 1686052607u, "203.0.113.7", 40000, zark_ice_candidate_type::srflx},
       "a=candidate:2 1 UDP 1686052607 203.0.113.7 40000 typ srflx raddr 0.0.0.0 rport 0"},
      {{"3", 16777215u, "198.51.100.4", 61000, zark_ice_candidate_type::relay},
       "a=candidate:3 1 UDP 16777215 198.51.100.4 61000 typ relay raddr 0.0.0.0 rport 0"},
      {{"4", 4294967295u, "2001:db8::1", 1, zark_ice_candidate_type::host},
       "a=candidate:4 1 UDP 4294967295 2001:db8::1 1 typ host"},
  };
  // The last row holds the top of the 32-bit priority range: 4294967295 must print unsigned, and
  // its IPv6 address goes out without brackets.
  for (const row &r : rows) EXPECT_EQ(zark_ice_format_candidate(r.c), r.want);
}

// One description is formatted in both states. While gathering runs, the options line announces
// trickle; once gathering_done is set, a=end-of-candidates precedes the options line and trickle
// is dropped.
TEST(ZarkIceSdp, DescriptionEndsEveryLineWithCrLfAndSaysWhetherGatheringIsDone) {
  zark_ice_description d;
  d.ufrag = "AbC1";
  d.pwd = "abcdefghij0123456789+/";
  EXPECT_EQ(zark_ice_format_description(d),
            "a=ice-ufrag:AbC1\r\na=ice-pwd:abcdefghij0123456789+/\r\n"
            "a=ice-options:ice2,trickle\r\n");
  // Candidates are stored without a line ending; the formatter adds the CR LF to each.
  d.candidates = {"a=candidate:1 1 UDP 2122260223 192.0.2.10 50000 typ host"};
  d.gathering_done = true;
  EXPECT_EQ(zark_ice_format_description(d),
            "a=ice-ufrag:AbC1\r\na=ice-pwd:abcdefghij0123456789+/\r\n"
            "a=candidate:1 1 UDP 2122260223 192.0.2.10 50000 typ host\r\n"
            "a=end-of-candidates\r\na=ice-options:ice2\r\n");
}

TEST(ZarkIceSdp, ParsesPeerDescriptionsWithAnyLineEnding) {
  const std::string crlf =
      "a=ice-ufrag:AbC1\r\na=ice-pwd:abcdefghij0123456789+/\r\n"
      "a=candidate:1 1 UDP 2122260223 192.0.2.10 50000 typ host\r\n"
      "a=candidate:2 1 UDP 1686052607 203.0.113.7 40000 typ srflx raddr 0.0.0.0 rport 0\r\n"
      "a=end-of-candidates\r\na=ice-options:ice2\r\n";
  std::string lf = crlf;
  // Each pass erases one CR and searches again from the start, so the loop ends when none is left
  // and only LF endings remain.
  for (size_t at; (at = lf.find('\r')) != std::string::npos;) lf.erase(at, 1);
  // Cutting two characters from the CR LF text, or one from the LF text, removes exactly the final
  // line ending.
  for (const std::string &text :
       {crlf, crlf.substr(0, crlf.size() - 2), lf, lf.substr(0, lf.size() - 1)}) {
    SCOPED_TRACE(text);
    zark_ice_description d;
    ASSERT_TRUE(zark_ice_parse_description(text, &d));
    EXPECT_EQ(d.ufrag, "AbC1");
    EXPECT_EQ(d.pwd, "abcdefghij0123456789+/");
    ASSERT_EQ(d.candidates.size(), 2u);
    EXPECT_EQ(d.candidates[0], "a=candidate:1 1 UDP 2122260223 192.0.2.10 50000 typ host");
    // This candidate ends in "rport 0", so any leftover CR would show up as its last character
    // instead of '0'.
    EXPECT_EQ(d.candidates[1].back(), '0');  // no CR left on the line
    EXPECT_TRUE(d.gathering_done);
  }
}

// The text has no end-of-candidates line, and its last line has no ending, yet the options must
// still parse.
TEST(ZarkIceSdp, TrickleDescriptionIsNotDone) {
  zark_ice_description d;
  ASSERT_TRUE(zark_ice_parse_description(
      "a=ice-ufrag:AbC1\na=ice-pwd:abcdefghij0123456789+/\na=ice-options:ice2,trickle", &d));
  EXPECT_TRUE(d.candidates.empty());
  EXPECT_FALSE(d.gathering_done);
}

// Each credential must be present and well formed. In the row with two CRs before the LF, only one
// belongs to the line ending, so the other stays in the ufrag and spoils it.
TEST(ZarkIceSdp, RejectsDescriptionsWithoutUsableCredentials) {
  const char *bad[] = {
      "",
      "a=ice-pwd:abcdefghij0123456789+/\r\n",
      "a=ice-ufrag:AbC1\r\n",
      "a=ice-ufrag:\r\na=ice-pwd:abcdefghij0123456789+/\r\n",
      "a=ice-ufrag:Ab C1\r\na=ice-pwd:abcdefghij0123456789+/\r\n",
      "a=ice-ufrag:AbC1\r\r\na=ice-pwd:abcdefghij0123456789+/\r\n",
      "garbage\x01\x02\n\n\n",
  };
  for (const char *text : bad) {
    SCOPED_TRACE(text);
    zark_ice_description d;
    // A marker value: a parser that wrote fields before finding the fault would overwrite it.
    d.ufrag = "keep";
    EXPECT_FALSE(zark_ice_parse_description(text, &d));
    EXPECT_EQ(d.ufrag, "keep");  // untouched on failure
  }
  zark_ice_description d;
  // ICE allows a ufrag of at most 256 characters. This one has 257 beside a valid pwd, so its
  // length alone causes the refusal.
  EXPECT_FALSE(zark_ice_parse_description(
      "a=ice-ufrag:" + std::string(257, 'a') + "\na=ice-pwd:abcdefghij0123456789+/\n", &d));
}

TEST(ZarkIceSdp, CandidateLineNeedsThePrefixAndOneLine) {
  const std::string line = "a=candidate:1 1 UDP 2122260223 192.0.2.10 50000 typ host";
  struct row {
    std::string text;
    bool ok;
  } rows[] = {
      {line, true},
      {line + "\r\n", true},
      {line + "\n", true},
      {line.substr(2), false},        // "candidate:" without "a="
      {line + "\r\n" + line, false},  // two lines
      {"a=end-of-candidates", false},
      {"", false},
      {"a=candidate:", false},
      {"a=candidate:bad", false},
      {"a=candidate:1 1 UDP 2122260223 192.0.2.10 50000 host", false},       // no "typ"
      {"a=candidate:1 1 UDP 2122260223 192.0.2.10 50000 typ", false},        // no type
      {"a=candidate:1 1 UDP 2122260223  192.0.2.10 50000 typ host", false},  // empty field
      {line + " ", false},
      {line + "\t", false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.text);
    std::optional<std::string> got = zark_ice_candidate_line(r.text);
    // The assertion stops the test on a mismatch, so the dereference below never touches an empty
    // optional.
    ASSERT_EQ(got.has_value(), r.ok);
    if (r.ok) {
      // Every accepted form yields the same text, with its line ending stripped.
      EXPECT_EQ(*got, line);
    }
  }
  // A lower-case transport is accepted and comes back as UDP, so the result can differ from the
  // input.
  EXPECT_EQ(zark_ice_candidate_line("a=candidate:1 1 udp 2122260223 192.0.2.10 50000 typ host"),
            line);
  EXPECT_EQ(zark_ice_candidate_line(
                "a=candidate:2 1 UDP 1 203.0.113.7 40000 typ srflx raddr 0.0.0.0 rport 0\n"),
            "a=candidate:2 1 UDP 1 203.0.113.7 40000 typ srflx raddr 0.0.0.0 rport 0");
  EXPECT_TRUE(zark_ice_candidate_is_udp(line));
  EXPECT_FALSE(zark_ice_candidate_is_udp("a=candidate:1 1 TCP 1 192.0.2.10 9 typ host"));
  // The transport is compared as a whole field; a prefix match would let UDPX through.
  EXPECT_FALSE(zark_ice_candidate_is_udp("a=candidate:1 1 UDPX 1 192.0.2.10 9 typ host"));
  EXPECT_TRUE(zark_ice_is_end_of_candidates("a=end-of-candidates\r\n"));
  EXPECT_TRUE(zark_ice_is_end_of_candidates("a=end-of-candidates"));
  EXPECT_FALSE(zark_ice_is_end_of_candidates("done"));
}

}  // namespace
}  // namespace vel
