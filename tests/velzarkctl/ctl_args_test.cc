/*
 * velzarkctl's command line: the commands with their arguments and options,
 * and each way a command line is refused, with the reason given.
 */
#include "ctl_args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using velzarkctl::command;
using velzarkctl::options;

// Runs the parser as main would, with the program name put in front of the words. The vector is
// taken by value, so the case table stays unchanged. Returns the parser's message, which is empty
// when the line is accepted. No null pointer follows the last word, so the count alone marks the
// end.
std::string parse(std::vector<const char *> words, options *o) {
  words.insert(words.begin(), "velzarkctl");
  return velzarkctl::parse_args(static_cast<int>(words.size()), words.data(), o);
}

// A command line and the options it must give. The country is expected in upper case, and empty
// for commands that take none. A timeout of 90 is what a line without --timeout yields. The last
// field has a default so that most rows can leave it out.
struct accepted_case {
  std::vector<const char *> words;
  command cmd;
  const char *country;
  bool wait;
  bool json;
  long timeout;
  bool require_encryption = false;
};

TEST(CtlArgs, AcceptedCommandLines) {
  const accepted_case cases[] = {
      {{"status"}, command::status, "", false, false, 90},
      {{"--json", "status"}, command::status, "", false, true, 90},
      {{"status", "--json"}, command::status, "", false, true, 90},
      {{"connect", "KR"}, command::connect, "KR", false, false, 90},
      {{"connect", "kr"}, command::connect, "KR", false, false, 90},
      {{"connect", "De", "--wait"}, command::connect, "DE", true, false, 90},
      {{"--wait", "connect", "US", "--timeout", "5"}, command::connect, "US", true, false, 5},
      {{"connect", "US", "--wait", "--timeout=3600"}, command::connect, "US", true, false, 3600},
      {{"disconnect"}, command::disconnect, "", false, false, 90},
      {{"disconnect", "--wait", "--json"}, command::disconnect, "", true, true, 90},
      {{"help"}, command::help, "", false, false, 90},
      {{"--help"}, command::help, "", false, false, 90},
      {{"connect", "KR", "--require-encryption"}, command::connect, "KR", false, false, 90, true},
      {{"--require-encryption", "connect", "kr", "--wait", "--json"},
       command::connect,
       "KR",
       true,
       true,
       90,
       true},
      // Help wins over anything else on the line, even a wrong country.
      {{"connect", "K1", "-h"}, command::help, "", false, false, 90},
  };
  // Each row gets a fresh options object, so nothing set by one line can carry over to the next.
  // The words are joined only to name the row in a failure.
  for (const accepted_case &c : cases) {
    std::string line;
    for (const char *w : c.words) line += std::string(w) + " ";
    SCOPED_TRACE(line);
    options o;
    EXPECT_EQ(parse(c.words, &o), "");
    EXPECT_EQ(o.cmd, c.cmd);
    EXPECT_EQ(o.country, c.country);
    EXPECT_EQ(o.wait, c.wait);
    EXPECT_EQ(o.json, c.json);
    // The number comes through unchanged: "--timeout 5" and "--timeout=3600" give 5 and 3600. The
    // latter is the largest value allowed, as the refused cases show with 3601.
    EXPECT_EQ(o.timeout.count(), c.timeout);
    EXPECT_EQ(o.require_encryption, c.require_encryption);
  }
}

// A command line and the reason it must be refused with. Some rows give just the start of the
// message, where the rest repeats awkward input such as a non-ASCII word.
struct refused_case {
  std::vector<const char *> words;
  const char *reason;  // the start of the message
};

// The rows pin the limits from outside: 0 and 3601 are refused, so the range is 1 to 3600. An
// option that is valid in itself is still refused with the wrong command, or, for --timeout,
// without --wait.
TEST(CtlArgs, RefusedCommandLinesSayWhy) {
  const refused_case cases[] = {
      {{}, "no command given"},
      {{"--json"}, "no command given"},
      {{"stat"}, "unknown command 'stat'"},
      {{"status", "now"}, "unexpected argument 'now'"},
      {{"connect"}, "connect needs a country code"},
      {{"connect", "K"}, "bad country code 'K'"},
      {{"connect", "KOR"}, "bad country code 'KOR'"},
      {{"connect", "K1"}, "bad country code 'K1'"},
      {{"connect", "\xc3\x84X"}, "bad country code"},  // a non-ASCII letter
      {{"connect", "KR", "US"}, "unexpected argument 'US'"},
      {{"disconnect", "KR"}, "unexpected argument 'KR'"},
      {{"status", "--wait"}, "--wait goes with connect or disconnect"},
      {{"connect", "KR", "--timeout", "5"}, "--timeout goes with --wait"},
      {{"connect", "KR", "--wait", "--timeout"}, "--timeout needs a number"},
      {{"connect", "KR", "--wait", "--timeout", "0"}, "bad --timeout '0'"},
      {{"connect", "KR", "--wait", "--timeout", "3601"}, "bad --timeout '3601'"},
      {{"connect", "KR", "--wait", "--timeout", "-5"}, "bad --timeout '-5'"},
      {{"connect", "KR", "--wait", "--timeout=1.5"}, "bad --timeout '1.5'"},
      {{"connect", "KR", "--wait", "--timeout", "99999999999999999999"}, "bad --timeout"},
      {{"status", "--verbose"}, "unknown option '--verbose'"},
      {{"disconnect", "--require-encryption"}, "--require-encryption goes with connect"},
      {{"status", "--require-encryption"}, "--require-encryption goes with connect"},
      {{"connect", "KR", "--require-encryption=yes"}, "unknown option"},
  };
  for (const refused_case &c : cases) {
    std::string line;
    for (const char *w : c.words) line += std::string(w) + " ";
    SCOPED_TRACE(line);
    options o;
    std::string reason = parse(c.words, &o);
    // rfind with position 0 can match only at the start, which makes this a prefix test. A line
    // wrongly accepted returns an empty reason, finds nothing and fails here too.
    EXPECT_EQ(reason.rfind(c.reason, 0), 0u) << reason;
  }
}

}  // namespace
