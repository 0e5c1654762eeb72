/*
 * velzarkctl's command line: the command, its country code and the options,
 * checked before anything is sent. No I/O.
 */
#ifndef CTL_ARGS_H
#define CTL_ARGS_H

#include <chrono>
#include <string>
#include <string_view>

namespace velzarkctl {

enum class command { help, status, connect, disconnect };

struct options {
  command cmd = command::help;
  std::string country;               // connect: two upper-case ASCII letters
  bool wait = false;                 // connect, disconnect: wait for the outcome
  bool require_encryption = false;   // connect: refuse exit nodes that do not encrypt
  bool json = false;                 // one JSON object on standard output
  std::chrono::seconds timeout{90};  // the longest --wait; the desktop program gives up after 90 s
};

inline constexpr std::chrono::seconds k_max_timeout{3600};

// Parses argv[1..argc-1]. Returns the empty text, or what is wrong (one line,
// without a program name).
std::string parse_args(int argc, const char *const *argv, options *out);

// Two ASCII letters; written in upper case to *out.
bool parse_country(std::string_view text, std::string *out);

// The --help text.
extern const char k_usage[];

}  // namespace velzarkctl

#endif
