/*
 * Runs VPRINTABLE on texts with control characters and on lengths around the limit: control bytes
 * become '?', and longer text is cut to the maximum and given "...", so the result can exceed that
 * maximum by three bytes.
 */
#include "vprintable.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(VprintableTest, OutsideTextCannotBreakALogLine) {
  struct {
    std::string text;
    size_t max;
    std::string shown;
  } cases[] = {
      {"a\r\nb\x7f\tc", 512, "a??b??c"},
      {"caf\xc3\xa9", 512, "caf\xc3\xa9"},  // UTF-8 bytes are not control characters
      {std::string(600, 'x'), 512, std::string(512, 'x') + "..."},
      {"exactly", 7, "exactly"},  // at the limit: nothing cut, no "..."
      {"cut\nhere", 4, "cut?..."},
      {std::string("nul\0byte", 8), 512, "nul?byte"},
      {"", 512, ""},
  };
  for (const auto &c : cases) EXPECT_EQ(VPRINTABLE(c.text, c.max), c.shown) << c.text;
  EXPECT_EQ(VPRINTABLE(std::string(513, 'y')).size(), 515u) << "512 bytes by default";
}

}  // namespace
