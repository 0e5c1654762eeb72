// Address-range table of exit-node countries and the country-code check.
#include "country_map.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace vel {
namespace {

// Fills a country_map from text or a file and checks which country lookup gives for an address.
// The most specific matching range decides, then the default if one was set, otherwise the result
// is empty. parse and load return 0, or -1 with a reason in the error string. Each test has its
// own map.
TEST(CountryMap, LongestPrefixWinsWhateverTheOrder) {
  country_map map;
  std::string error;
  ASSERT_EQ(map.parse("# ranges\n"
                      "203.0.113.0/24 kr\n"
                      "\n"
                      "0.0.0.0/0 US   # everything else\n"
                      "203.0.113.128/25 DE\r\n"
                      "2001:db8::/32 JP\n"
                      "2001:db8:1::/48 FR\n",
                      &error),
            0)
      << error;
  // Seven lines went in; the comment and the blank line add no range.
  EXPECT_EQ(map.size(), 5u);
  struct {
    const char *address;
    const char *country;
  } cases[] = {
      {"203.0.113.5", "KR"},        {"203.0.113.200", "DE"}, {"198.51.100.1", "US"},
      {"::ffff:203.0.113.5", "KR"}, {"2001:db8::5", "JP"},   {"2001:db8:1::5", "FR"},
  };
  for (const auto &c : cases) {
    auto got = map.lookup(c.address);
    ASSERT_TRUE(got) << c.address;
    EXPECT_EQ(*got, c.country) << c.address;
  }
}

TEST(CountryMap, DefaultOnlyWhereNoRangeMatches) {
  country_map map;
  std::string error;
  ASSERT_EQ(map.parse("127.0.0.2/32 DE\n", &error), 0) << error;
  EXPECT_FALSE(map.lookup("127.0.0.1"));
  EXPECT_FALSE(map.lookup("not an address"));
  map.set_default("NN");
  EXPECT_EQ(map.lookup("127.0.0.1").value_or(""), "NN");
  EXPECT_EQ(map.lookup("127.0.0.2").value_or(""), "DE");
  // The default answers for IPv6 too, although the table holds only an IPv4 range.
  EXPECT_EQ(map.lookup("2001:db8::1").value_or(""), "NN");
}

TEST(CountryMap, BadLinesAreRefusedWithTheirNumber) {
  const struct {
    const char *text;
    const char *error_part;
  } cases[] = {
      {"10.0.0.0/8\n", "line 1: expected \"CIDR CC\""},
      {"# c\n10.0.0.0/8 KR extra\n", "line 2: unexpected text"},
      {"10.0.0.0/8 KOR\n", "line 1: not a two-letter country code"},
      {"10.0.0.0 KR\n", "line 1: missing /prefix-length"},
      {"10.0.0.256/8 KR\n", "line 1: not an IPv4 or IPv6 address"},
      {"10.0.0.0/33 KR\n", "line 1: bad prefix length"},
      {"10.0.0.0/x KR\n", "line 1: bad prefix length"},
      {"2001:db8::/129 KR\n", "line 1: bad prefix length"},
      {"10.0.0.1/8 KR\n", "line 1: address has bits set beyond the prefix length"},
  };
  for (const auto &c : cases) {
    country_map map;
    std::string error;
    EXPECT_EQ(map.parse(c.text, &error), -1) << c.text;
    EXPECT_NE(error.find(c.error_part), std::string::npos) << c.text << " -> " << error;
  }
}

TEST(CountryMap, FailedParseKeepsThePreviousTable) {
  country_map map;
  std::string error;
  ASSERT_EQ(map.parse("10.0.0.0/8 KR\n", &error), 0);
  // The good first line does not rescue the text: one bad line fails the whole parse.
  EXPECT_EQ(map.parse("10.0.0.0/8 KR\nbad\n", &error), -1);
  EXPECT_EQ(map.lookup("10.1.2.3").value_or(""), "KR");
}

TEST(CountryMap, LoadReadsAFileAndNamesItInErrors) {
  char path[] = "/tmp/country_map_testXXXXXX";
  // mkstemp writes the chosen name over the X's, so path must be a writable array.
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    // The inner scope closes the stream, which flushes the line to disk before load reads it.
    std::ofstream out(path);
    out << "198.51.100.0/24 de\n";
  }
  country_map map;
  std::string error;
  EXPECT_EQ(map.load(path, &error), 0) << error;
  EXPECT_EQ(map.lookup("198.51.100.9").value_or(""), "DE");
  {
    // Opening again truncates the file, so only the line without a country remains.
    std::ofstream out(path);
    out << "198.51.100.0/24\n";
  }
  EXPECT_EQ(map.load(path, &error), -1);
  EXPECT_NE(error.find(path), std::string::npos);
  std::remove(path);
  EXPECT_EQ(map.load(path, &error), -1);
  EXPECT_NE(error.find("cannot open"), std::string::npos);
}

TEST(CountryCode, TwoAsciiLettersUpperCased) {
  EXPECT_EQ(normalize_country("kr").value_or(""), "KR");
  EXPECT_EQ(normalize_country("Nn").value_or(""), "NN");
  // The last text is one accented letter in UTF-8: two bytes, so a length check alone would accept
  // it.
  for (const char *bad : {"", "K", "KOR", "K1", "K ", "\xc3\xa4"})
    EXPECT_FALSE(normalize_country(bad)) << bad;
}

}  // namespace
}  // namespace vel
