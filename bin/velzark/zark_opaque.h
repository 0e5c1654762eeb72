/*
 * zark_opaque: the command object. It parses each control command and is the
 * one place where the daemon switches between client and server mode. The
 * peer managers, the default-gateway look-up and the pinned routes of the
 * signalling server are not part of it yet: for now a command is parsed and
 * what it asks for is logged.
 * Threads: main thread only (constructed at start-up, then fed by the main
 * loop one command at a time).
 */
#ifndef ZARK_OPAQUE_H
#define ZARK_OPAQUE_H

#include <string>

struct vtc_handle;

namespace vel {

// One control command taken apart. Pure: no log, no state.
struct zark_command {
  enum class kind {
    client_start,  // country holds the code; "NN" when none was given
    client_stop,
    server_start,
    unknown,      // no word, or a first word that names no command
    parse_error,  // error holds the parser's message
    no_memory,    // the word list could not be allocated
  };
  kind what = kind::unknown;
  std::string country;
  std::string error;
};

// The daemon's country code when none is chosen.
inline constexpr const char *k_country_none = "NN";

// Splits text into words (blanks or commas separate them; double quotes and
// backslash sequences as in VAV_Parse) and names the command.
zark_command zark_command_parse(const char *text);

class zark_opaque {
 public:
  zark_opaque();
  ~zark_opaque();
  zark_opaque(const zark_opaque &) = delete;
  zark_opaque &operator=(const zark_opaque &) = delete;

  // Parses and carries out one control command; every outcome is logged.
  void zark_slt_zarkctl(const char *text);

 private:
  void start_client_mode(const std::string &country);
  void start_server_mode();

  struct vtc_handle *m_log;
};

}  // namespace vel

#endif
