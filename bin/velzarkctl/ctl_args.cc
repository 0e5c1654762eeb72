/*
 * velzarkctl's command line. Options may stand anywhere; the first other word
 * is the command, the next one connect's country code. No I/O.
 */
#include "ctl_args.h"

#include <stdlib.h>

#include <cerrno>

namespace velzarkctl {

// Turns argv into a checked options value in two stages: a loop collects flags and words in
// whatever order they come, then the checks after it judge combinations, because a flag may
// precede the command it belongs to. Everything is gathered in a local copy that reaches *out only
// on success, so a failed parse leaves the caller's options as they were. The usage text spells
// out the default and the largest wait as digits and must change together with options::timeout
// and k_max_timeout.
const char k_usage[] =
    "Usage: velzarkctl [--json] COMMAND [ARGUMENTS]\n"
    "Commands:\n"
    "  status                 Service, daemon, mode, connection and tunnel addresses.\n"
    "  connect CC [--wait] [--require-encryption]\n"
    "                         Carry this machine's traffic through an exit node in the\n"
    "                         country CC (two letters, e.g. KR).\n"
    "  disconnect [--wait]    Leave client mode; the machine serves as an exit node again.\n"
    "  help                   Show this text.\n"
    "Options:\n"
    "  --wait                 Wait until connected (or serving again) and show progress.\n"
    "  --timeout SECONDS      The longest wait (default 90, at most 3600).\n"
    "  --require-encryption   Refuse exit nodes that do not encrypt the tunnel; the\n"
    "                         daemon keeps looking for one that does.\n"
    "  --json                 Print one JSON object for scripts.\n"
    "  -h, --help             Show this text.\n"
    "Exit status: 0 done; 1 service or daemon not running or not answering;\n"
    "2 bad command line; 3 not permitted; 4 timed out; 5 the connection failed.\n";

namespace {

struct command_name {
  const char *name;
  command cmd;
};
constexpr command_name k_commands[] = {
    {"status", command::status},
    {"connect", command::connect},
    {"disconnect", command::disconnect},
    {"help", command::help},
};

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The digits-only test comes first because strtoul alone would skip leading blanks, accept a sign
// and stop quietly at a trailing letter; here " 90", "-5" and "90s" are all refused.
bool parse_seconds(const std::string &text, std::chrono::seconds *out) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  // strtoul signals overflow through errno but does not clear it, so a value left by an earlier
  // call would look like an overflow.
  errno = 0;
  unsigned long v = strtoul(text.c_str(), nullptr, 10);
  if (errno != 0 || v == 0 || v > static_cast<unsigned long>(k_max_timeout.count())) return false;
  *out = std::chrono::seconds(v);
  return true;
}

}  // namespace

bool parse_country(std::string_view text, std::string *out) {
  if (text.size() != 2 || !is_ascii_letter(text[0]) || !is_ascii_letter(text[1])) return false;
  out->clear();
  // Among letters, 'a' or above means lower case: "kR" becomes "KR", with 'k' shifted and 'R'
  // kept.
  for (char c : text) out->push_back(c >= 'a' ? static_cast<char>(c - 'a' + 'A') : c);
  return true;
}

std::string parse_args(int argc, const char *const *argv, options *out) {
  options o;
  bool have_command = false;
  bool help_option = false;
  bool timeout_given = false;
  std::string country_word;
  bool have_country = false;
  for (int i = 1; i < argc; i++) {
    std::string word = argv[i];
    if (word == "-h" || word == "--help") {
      help_option = true;
    } else if (word == "--json") {
      o.json = true;
    } else if (word == "--wait") {
      o.wait = true;
    } else if (word == "--require-encryption") {
      o.require_encryption = true;
    } else if (word == "--timeout" || word.rfind("--timeout=", 0) == 0) {
      std::string value;
      if (word == "--timeout") {
        if (i + 1 >= argc) return "--timeout needs a number of seconds";
        value = argv[++i];
      } else {
        // sizeof counts the closing NUL, hence the 1: "--timeout=30" loses 10 characters and
        // leaves "30"; "--timeout=" leaves an empty value, which parse_seconds refuses.
        value = word.substr(sizeof "--timeout=" - 1);
      }
      if (!parse_seconds(value, &o.timeout))
        return "bad --timeout '" + value + "': whole seconds from 1 to 3600";
      // A typed 90 looks the same as the default, so the later check needs this flag.
      timeout_given = true;
    } else if (word.size() > 1 && word[0] == '-') {
      return "unknown option '" + word + "'";
    } else if (!have_command) {
      bool known = false;
      for (const command_name &c : k_commands) {
        if (word == c.name) {
          o.cmd = c.cmd;
          known = true;
        }
      }
      if (!known) return "unknown command '" + word + "'";
      have_command = true;
    } else if (o.cmd == command::connect && !have_country) {
      // Kept as typed and checked after the loop, so that the error can quote it and --help still
      // wins over a bad code.
      country_word = word;
      have_country = true;
    } else {
      return "unexpected argument '" + word + "'";
    }
  }
  // Help outranks a missing command or a bad combination, but not a word the loop refused: "--help
  // --bogus" is still an error.
  if (help_option) {
    o.cmd = command::help;
    *out = o;
    return "";
  }
  if (!have_command) return "no command given";
  if (o.cmd == command::connect) {
    if (!have_country) return "connect needs a country code, e.g. velzarkctl connect KR";
    if (!parse_country(country_word, &o.country))
      return "bad country code '" + country_word + "': two letters, e.g. KR";
  }
  if (o.wait && o.cmd != command::connect && o.cmd != command::disconnect)
    return "--wait goes with connect or disconnect";
  if (timeout_given && !o.wait) return "--timeout goes with --wait";
  if (o.require_encryption && o.cmd != command::connect)
    return "--require-encryption goes with connect";
  *out = o;
  return "";
}

}  // namespace velzarkctl
