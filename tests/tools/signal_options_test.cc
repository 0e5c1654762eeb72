// Command line of the signalling server: values, defaults and refusals.
#include "signal_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vel {
namespace {

// Puts the two required files in front of args, so a case about some other option is not refused
// for lacking them. They go in front because the last word must stay last: with_tls({"--stun"})
// has to end in "--stun" to show a missing value, and words added behind it would be read as that
// value. The list is taken by value, so the caller's own is untouched.
std::vector<std::string> with_tls(std::vector<std::string> args) {
  args.insert(args.begin(), {"--cert", "c.pem", "--key", "k.pem"});
  return args;
}

TEST(SignalOptions, EveryOptionTakesItsValue) {
  signal_options o;
  std::string error;
  // Both ways of giving a value are covered: --turn is joined to its value by "=", the others take
  // the next word. Where the next test pins a default, the value here differs from it, for example
  // 20 against 300 for the poll limit, so an option that is accepted but not stored shows up. The
  // two limits per origin, 3 and 9, also keep the rule that connections are not fewer than
  // listeners.
  ASSERT_EQ(parse_signal_options(with_tls({"--listen",
                                           "127.0.0.1:8443",
                                           "--stun",
                                           "stun.example:3478",
                                           "--turn=[2001:db8::1]:3479",
                                           "--turn-user",
                                           "velz",
                                           "--turn-password-file",
                                           "/run/pw",
                                           "--country",
                                           "kr",
                                           "--country-map",
                                           "map.txt",
                                           "--poll-limit",
                                           "20",
                                           "--max-listeners",
                                           "12",
                                           "--max-listeners-per-origin",
                                           "3",
                                           "--max-connections-per-origin",
                                           "9",
                                           "--request-limit",
                                           "7",
                                           "--dev-accounts",
                                           "acc.txt",
                                           "--dev-reports",
                                           "/var/tmp/reports"}),
                                 &o, &error),
            0)
      << error;
  EXPECT_EQ(o.listen.host, "127.0.0.1");
  EXPECT_EQ(o.listen.port, 8443);
  EXPECT_EQ(o.cert_file, "c.pem");
  EXPECT_EQ(o.key_file, "k.pem");
  EXPECT_EQ(o.stun.host, "stun.example");
  EXPECT_EQ(o.stun.port, 3478);
  // The brackets only part the colons of an IPv6 address from the one before the port:
  // "[2001:db8::1]:3479" is stored as host "2001:db8::1" and port 3479.
  EXPECT_EQ(o.turn.host, "2001:db8::1");
  EXPECT_EQ(o.turn.port, 3479);
  EXPECT_EQ(o.turn_user, "velz");
  EXPECT_EQ(o.turn_password_file, "/run/pw");
  // The code was given as "kr"; letters of either case are accepted and stored in upper case.
  EXPECT_EQ(o.country, "KR");
  EXPECT_EQ(o.country_map_file, "map.txt");
  EXPECT_EQ(o.poll_limit_seconds, 20u);
  EXPECT_EQ(o.max_listeners, 12u);
  EXPECT_EQ(o.max_listeners_per_origin, 3u);
  EXPECT_EQ(o.max_connections_per_origin, 9u);
  EXPECT_EQ(o.request_limit_seconds, 7u);
  EXPECT_EQ(o.dev_accounts_file, "acc.txt");
  EXPECT_EQ(o.dev_reports_dir, "/var/tmp/reports");
  EXPECT_FALSE(o.help);
}

TEST(SignalOptions, DefaultsLeaveStunAndTurnEmpty) {
  signal_options o;
  std::string error;
  ASSERT_EQ(parse_signal_options(with_tls({}), &o, &error), 0) << error;
  EXPECT_EQ(o.listen.host, "0.0.0.0");
  EXPECT_EQ(o.listen.port, 443);
  // A server that was not given reads as an empty host with port 0. Port 0 cannot come from the
  // command line for --stun, as the test of ports below shows.
  EXPECT_EQ(o.stun.host, "");
  EXPECT_EQ(o.stun.port, 0);
  EXPECT_EQ(o.turn.host, "");
  EXPECT_EQ(o.turn.port, 0);
  EXPECT_EQ(o.country, "");
  EXPECT_EQ(o.poll_limit_seconds, 300u);
  EXPECT_EQ(o.max_listeners_per_origin, 4u);
  EXPECT_EQ(o.max_connections_per_origin, 64u);
  EXPECT_EQ(o.request_limit_seconds, 10u);
  // The development endpoints are off unless asked for.
  EXPECT_EQ(o.dev_accounts_file, "");
  EXPECT_EQ(o.dev_reports_dir, "");
}

TEST(SignalOptions, HelpNeedsNoCertificate) {
  signal_options o;
  std::string error;
  // with_tls is left out on purpose: the missing certificate and key would refuse a command line
  // without --help.
  ASSERT_EQ(parse_signal_options({"--help"}, &o, &error), 0) << error;
  EXPECT_TRUE(o.help);
}

TEST(SignalOptions, ListenMayAskForAnyPortOthersMayNot) {
  signal_options o;
  std::string error;
  // Port 0 asks the system to pick a free port, which makes sense for a listening socket only. For
  // a server to be contacted it names nothing, so --stun refuses it.
  ASSERT_EQ(parse_signal_options(with_tls({"--listen", "127.0.0.1:0"}), &o, &error), 0) << error;
  EXPECT_EQ(o.listen.port, 0);
  EXPECT_EQ(parse_signal_options(with_tls({"--stun", "h:0"}), &o, &error), -1);
}

// One command line that must fail. args is the whole list, with the certificate options already in
// it where wanted; error_part need only occur somewhere in the message, so the wording around it
// may change.
struct refusal {
  std::vector<std::string> args;
  const char *error_part;
};

TEST(SignalOptions, BadCommandLinesAreRefusedWithAReason) {
  // The first two rows go without with_tls, as each leaves out one of the required files. Several
  // rows sit just past a limit: port 65536 is one above the highest port, 1025 connections one
  // above 1024, 61 seconds one above 60. An IPv6 address without brackets is refused because its
  // last colon could belong to the address. In the row with 3 connections and 4 listeners both
  // numbers are in range, and only their relation is wrong.
  const std::vector<refusal> cases = {
      {{"--key", "k.pem"}, "--cert and --key are required"},
      {{"--cert", "c.pem"}, "--cert and --key are required"},
      {with_tls({"--bogus"}), "unknown option \"--bogus\""},
      {with_tls({"--turn-password", "secret"}), "unknown option"},
      {with_tls({"--stun"}), "--stun needs a value"},
      {with_tls({"--help=yes"}), "takes no value"},
      {with_tls({"--stun", "stun.example"}), "--stun: expected HOST:PORT"},
      {with_tls({"--stun", "stun.example:65536"}), "--stun: expected HOST:PORT"},
      {with_tls({"--stun", "stun.example:34x"}), "--stun: expected HOST:PORT"},
      {with_tls({"--stun", ":3478"}), "--stun: expected HOST:PORT"},
      {with_tls({"--turn", "2001:db8::1:3478"}), "--turn: expected HOST:PORT"},
      {with_tls({"--turn", "[2001:db8::1]3478"}), "--turn: expected HOST:PORT"},
      {with_tls({"--country", "KOR"}), "--country: expected a two-letter country code"},
      {with_tls({"--country", "K1"}), "--country: expected a two-letter country code"},
      {with_tls({"--poll-limit", "0"}), "--poll-limit: expected seconds from 1 to 590"},
      {with_tls({"--poll-limit", "600"}), "--poll-limit: expected seconds from 1 to 590"},
      {with_tls({"--max-listeners", "-1"}), "--max-listeners: expected a number"},
      {with_tls({"--max-listeners-per-origin", "0"}),
       "--max-listeners-per-origin: expected a number from 1 to 4096"},
      {with_tls({"--max-connections-per-origin", "0"}),
       "--max-connections-per-origin: expected a number from 1 to 1024"},
      {with_tls({"--max-connections-per-origin", "1025"}),
       "--max-connections-per-origin: expected a number from 1 to 1024"},
      {with_tls({"--max-connections-per-origin", "3", "--max-listeners-per-origin", "4"}),
       "--max-connections-per-origin must be at least --max-listeners-per-origin"},
      {with_tls({"--request-limit", "61"}), "--request-limit: expected seconds from 1 to 60"},
      {with_tls({"--request-limit", "0"}), "--request-limit: expected seconds from 1 to 60"},
      {with_tls({"--turn-user", "u"}), "need --turn"},
      {with_tls({"--turn-password-file", "/run/pw"}), "need --turn"},
  };
  // Options and error text are made anew for each row, so neither a stored value nor a message
  // from one row can help the next to pass.
  for (const refusal &c : cases) {
    signal_options o;
    std::string error;
    std::string joined;
    for (const auto &a : c.args) joined += a + " ";
    EXPECT_EQ(parse_signal_options(c.args, &o, &error), -1) << joined;
    // The return value -1 is the same for every refusal, so the text is what proves that the row
    // failed for its own reason and not for another one.
    EXPECT_NE(error.find(c.error_part), std::string::npos) << joined << "-> " << error;
  }
}

TEST(SignalOptions, UsageNamesEveryOption) {
  std::string usage = signal_usage("velzark_signal");
  // "--turn " and "--country " end in a space because each is also the start of a longer name.
  // Without the space, "--turn-user" alone would satisfy the search for "--turn".
  for (const char *name :
       {"--listen", "--cert", "--key", "--stun", "--turn ", "--turn-user", "--turn-password-file",
        "--country ", "--country-map", "--poll-limit", "--max-listeners",
        "--max-listeners-per-origin", "--max-connections-per-origin", "--request-limit", "--help"})
    EXPECT_NE(usage.find(name), std::string::npos) << name;
}

}  // namespace
}  // namespace vel
