/*
 * Tests of the pure HTTP reply parsing: end of head, head splitting, header
 * look-up and chunk-size lines, on small annotated byte strings.
 */
#include "vhttps_parse.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct complete_case {
  const char *bytes;
  bool complete;
};

TEST(VhttpsParseTest, HeadEndsWithTwoLineFeedsEachOptionallyAfterCr) {
  // Each line feed may have one CR before it, not two, and the two feeds must follow each other
  // with nothing else between: a\n\r\r\n and a\nb\n are both incomplete.
  const complete_case cases[] = {
      {"a\n\n", true},    {"a\r\n\n", true}, {"a\n\r\n", true},  {"a\r\n\r\n", true},
      {"\n\n", true},     {"a\r\n", false},  {"a\r\n\r", false}, {"a\n\r\r\n", false},
      {"a\r\r\n", false}, {"\n", false},     {"", false},        {"a\nb\n", false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(vhttps_head_complete(c.bytes, strlen(c.bytes)) != 0, c.complete)
        << "bytes: " << testing::PrintToString(std::string(c.bytes));
}

struct split_case {
  const char *name;
  const char *head;
  int rc;
  std::vector<const char *> entries; /* 0 protocol, 1 status, 2 reason (nullptr), 3.. lines */
};

class VhttpsSplitTest : public ::testing::TestWithParam<split_case> {};

TEST_P(VhttpsSplitTest, SplitsHeadIntoEntries) {
  const split_case &c = GetParam();
  // The splitter is given a writable buffer, so it gets a copy and not the literal in the case
  // table.
  std::string head = c.head;
  char *hdr[VHTTPS_MAX_HDR];
  // An ASSERT, because the entries may be looked at only after a successful split.
  ASSERT_EQ(vhttps_split_head(head.data(), head.size(), hdr), c.rc);
  if (c.rc != 0 || c.entries.empty()) return; /* empty: the split alone is checked */
  for (size_t i = 0; i < c.entries.size(); i++) {
    if (c.entries[i] == nullptr)
      EXPECT_EQ(hdr[i], nullptr) << "entry " << i;
    else
      EXPECT_STREQ(hdr[i], c.entries[i]) << "entry " << i;
  }
  // The unused rest of the table must be null, so a reader going through the header lines finds an
  // end.
  for (size_t i = c.entries.size(); i < VHTTPS_MAX_HDR; i++) EXPECT_EQ(hdr[i], nullptr);
}

// Builds a head with n header lines, H0 to H(n-1), closed by the empty line.
std::string head_lines(int n) {
  std::string s = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < n; i++) s += "H" + std::to_string(i) + ": v\r\n";
  return s + "\r\n";
}
// The first line takes three entries, so 46 header lines fill entries 0 to 48 and leave the last
// one for the closing null; a 47th line would need that place and must be refused. The split cases
// keep only pointers into these strings, so they live at file scope.
const std::string kHead46 = head_lines(46);
const std::string kHead47 = head_lines(47);

// Blanks and line ends before the status line are skipped. The reason keeps its inner and trailing
// blanks, and a missing one gives a null entry, not an empty string, even when a blank follows the
// status. The final function turns each case name into the test's name, so names must be unique
// and without blanks or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Heads, VhttpsSplitTest,
    ::testing::Values(
        split_case{"Full",
                   "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A:b\r\n\r\n",
                   0,
                   {"HTTP/1.1", "200", "OK", "Content-Length: 5", "X-A:b"}},
        split_case{"LeadingBlanks",
                   " \r\n\tHTTP/1.1 404 Not Found\n\n",
                   0,
                   {"HTTP/1.1", "404", "Not Found"}},
        split_case{"ReasonWithSpaces",
                   "HTTP/1.0 500   Internal  Error \r\n\r\n",
                   0,
                   {"HTTP/1.0", "500", "Internal  Error "}},
        split_case{
            "NoReason", "HTTP/1.1 204\r\nA: 1\r\n\r\n", 0, {"HTTP/1.1", "204", nullptr, "A: 1"}},
        split_case{
            "NoReasonTrailingBlank", "HTTP/1.1 204 \r\n\r\n", 0, {"HTTP/1.1", "204", nullptr}},
        split_case{"TabSeparated", "HTTP/1.1\t302\tFound\n\n", 0, {"HTTP/1.1", "302", "Found"}},
        split_case{
            "LfCrLfEnd", "HTTP/1.1 200 OK\nA: 1\n\r\n", 0, {"HTTP/1.1", "200", "OK", "A: 1"}},
        split_case{"FortySixLines", kHead46.c_str(), 0, {}},
        split_case{"FortySevenLines", kHead47.c_str(), -1, {}},
        split_case{"NoStatus", "HTTP/1.1\r\n\r\n", -1, {}},
        split_case{"NoStatusTrailingBlank", "HTTP/1.1 \r\n\r\n", -1, {}},
        split_case{"OnlyBlankLines", "\r\n\r\n", -1, {}},
        split_case{"NoEmptyLine", "HTTP/1.1 200 OK\r\nA: 1\r\n", -1, {}},
        split_case{"BytesAfterEmptyLine", "HTTP/1.1 200 OK\r\n\r\nextra", -1, {}},
        split_case{"Empty", "", -1, {}}),
    [](const ::testing::TestParamInfo<split_case> &info) { return info.param.name; });

TEST(VhttpsParseTest, FortySixHeaderLinesFillTableUpToLastEntry) {
  std::string head = kHead46;
  char *hdr[VHTTPS_MAX_HDR];
  ASSERT_EQ(vhttps_split_head(head.data(), head.size(), hdr), 0);
  // H45 is the 46th line and sits at 3 + 45 = 48, the last entry before the null.
  EXPECT_STREQ(hdr[VHTTPS_MAX_HDR - 2], "H45: v");
  EXPECT_EQ(hdr[VHTTPS_MAX_HDR - 1], nullptr);
}

TEST(VhttpsParseTest, HeaderLookUpIgnoresCaseAndNeedsColonRightAfterName) {
  std::string head =
      "HTTP/1.1 200 OK\r\n"
      "Content-Lengthy: 9\r\n"     /* longer name: no match */
      "Transfer-Encoding : x\r\n"  /* blank before colon: no match */
      "CONTENT-LENGTH:\t \t42\r\n" /* match, value after blanks */
      "content-length: 7\r\n"      /* a later duplicate is not taken */
      "X-Empty:\r\n\r\n";
  char *hdr[VHTTPS_MAX_HDR];
  ASSERT_EQ(vhttps_split_head(head.data(), head.size(), hdr), 0);
  EXPECT_STREQ(vhttps_find_header(hdr, "content-length"), "42");
  EXPECT_EQ(vhttps_find_header(hdr, "transfer-encoding"), nullptr);
  // A header without a value gives an empty string, which callers can tell from the nullptr of an
  // absent one.
  EXPECT_STREQ(vhttps_find_header(hdr, "x-empty"), "");
  EXPECT_EQ(vhttps_find_header(hdr, "ok"), nullptr) << "the reason phrase is not a header";
  EXPECT_EQ(vhttps_find_header(hdr, "HTTP/1.1"), nullptr) << "the status line is not a header";
}

struct chunk_case {
  const char *line;
  int rc;
  size_t size;       /* when rc == 0 */
  size_t bad_offset; /* when rc == -1 */
};

TEST(VhttpsParseTest, ChunkSizeLineIsHexDigitsThenBlanksOnly) {
  // The bad offset is that of the first character that does not fit: in "5 ;ext" the blank is
  // allowed and the semicolon at 2 is not, and in "0x5" the zero is a digit and the x at 1 is not.
  // The 17 digits of the last case are 2 to the 64th, one more than a 64-bit size holds, so the
  // digit at 16 is reported.
  const chunk_case cases[] = {
      {"5\r\n", 0, 5, 0},         {"1a\r\n", 0, 0x1a, 0},
      {"FF\n", 0, 0xff, 0},       {"0\r\n", 0, 0, 0},
      {"00000010\r\n", 0, 16, 0}, {"a \t\r\n", 0, 10, 0},
      {"\r\n", -1, 0, 0},         {"zz\r\n", -1, 0, 0},
      {"5;ext=1\r\n", -1, 0, 1},  {"5 ;ext\r\n", -1, 0, 2},
      {"-5\r\n", -1, 0, 0},       {"+5\r\n", -1, 0, 0},
      {"0x5\r\n", -1, 0, 1},      {" 5\r\n", -1, 0, 0},
      {"5g\r\n", -1, 0, 1},       {"10000000000000000\r\n", -1, 0, 16},
  };
  for (const auto &c : cases) {
    // Neither start value occurs among the expected results, so an output that was never written
    // makes the check fail.
    size_t size = 12345;
    size_t bad = 12345;
    SCOPED_TRACE(testing::PrintToString(std::string(c.line)));
    ASSERT_EQ(vhttps_parse_chunk_size(c.line, strlen(c.line), &size, &bad), c.rc);
    if (c.rc == 0)
      EXPECT_EQ(size, c.size);
    else
      EXPECT_EQ(bad, c.bad_offset);
  }
}

}  // namespace
