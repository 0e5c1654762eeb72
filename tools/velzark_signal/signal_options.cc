/*
 * Command line of the reference signalling server. Main thread, at start-up.
 */
#include "signal_options.h"

#include <algorithm>
#include <functional>

#include "country_map.h"

namespace vel {

namespace {

// The daemon gives up on a long poll after 600 s; the server must end its
// poll clearly before that, so the exit node listens again without an error.
constexpr unsigned kMaxPollLimitSeconds = 590;
// Every waiting exit node holds one worker thread.
constexpr std::size_t kMaxListenersCeiling = 4096;
// No address may hold more connections than there are workers for them.
constexpr std::size_t kMaxConnectionsPerOriginCeiling = 1024;
// A request is a few hundred bytes; a client that needs a minute for them
// is not worth a worker.
constexpr unsigned kMaxRequestLimitSeconds = 60;

// Accepts plain decimal digits only, since std::stoul alone would also take leading blanks, a sign
// or trailing text. The limit of 10 characters keeps the value within a 64-bit unsigned long, so
// stoul does not throw. Leading zeros pass: "0443" is 443.
bool parse_unsigned(const std::string &text, unsigned long max, unsigned long *out) {
  if (text.empty() || text.size() > 10 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  unsigned long value = std::stoul(text);
  if (value > max) return false;
  *out = value;
  return true;
}

// A whole number from 1 to max into *out; returns an error text, empty on
// success. what names the unit in the error ("seconds", "a number").
template <typename Number>
std::string number_option(const std::string &value, const char *what, unsigned long max,
                          Number *out) {
  unsigned long n = 0;
  // Zero gets the same error as text that is no number, so no limit set through here can be 0. The
  // cast that follows loses nothing as long as max fits the type of the target field.
  if (!parse_unsigned(value, max, &n) || n == 0)
    return std::string("expected ") + what + " from 1 to " + std::to_string(max) + ", got \"" +
           value + "\"";
  *out = static_cast<Number>(n);
  return {};
}

// One row per option, read by both the parser and the usage text, so a new row is enough to make
// an option work and show up in the help.
struct option_entry {
  const char *name;
  const char *value_name;  // nullptr: a switch without a value
  const char *help;
  // Returns an error text, empty on success.
  std::function<std::string(const std::string &value, signal_options *o)> apply;
};

// Turns the yes or no of parse_host_port into the convention of option_entry::apply, where an
// empty string means success.
std::string host_port_option(const std::string &value, bool allow_zero, host_port *out) {
  if (!parse_host_port(value, allow_zero, out))
    return "expected HOST:PORT with a port from " + std::string(allow_zero ? "0" : "1") +
           " to 65535, got \"" + value + "\"";
  return {};
}

// Built on the first call and then shared. The order of the rows is the order in the usage text;
// lookup goes by exact name and does not depend on it.
const std::vector<option_entry> &option_table() {
  static const std::vector<option_entry> table = {
      {"--listen", "ADDR:PORT",
       "address and port to serve on (default 0.0.0.0:443; port 0 picks one)",
       [](const std::string &v, signal_options *o) {
         // The only address that may have port 0, because the server binds it itself; peers could
         // not connect to a STUN or TURN server at port 0.
         return host_port_option(v, true, &o->listen);
       }},
      {"--cert", "FILE", "TLS certificate chain, PEM (required)",
       [](const std::string &v, signal_options *o) {
         o->cert_file = v;
         return std::string();
       }},
      {"--key", "FILE", "TLS private key, PEM (required)",
       [](const std::string &v, signal_options *o) {
         o->key_file = v;
         return std::string();
       }},
      {"--stun", "HOST:PORT", "STUN server handed to the peers",
       [](const std::string &v, signal_options *o) {
         return host_port_option(v, false, &o->stun);
       }},
      {"--turn", "HOST:PORT", "TURN server handed to the peers",
       [](const std::string &v, signal_options *o) {
         return host_port_option(v, false, &o->turn);
       }},
      {"--turn-user", "NAME", "TURN user name",
       [](const std::string &v, signal_options *o) {
         o->turn_user = v;
         return std::string();
       }},
      {"--turn-password-file", "FILE", "file holding the TURN password (first line)",
       [](const std::string &v, signal_options *o) {
         o->turn_password_file = v;
         return std::string();
       }},
      {"--country", "CC", "country of exit nodes that the country map does not place",
       [](const std::string &v, signal_options *o) {
         // The normalized form is stored, not the text as typed, so later code sees one spelling
         // of a country.
         std::optional<std::string> cc = normalize_country(v);
         if (!cc) return "expected a two-letter country code, got \"" + v + "\"";
         o->country = *cc;
         return std::string();
       }},
      {"--country-map", "FILE", "address ranges of countries, lines of \"CIDR CC\"",
       [](const std::string &v, signal_options *o) {
         o->country_map_file = v;
         return std::string();
       }},
      {"--poll-limit", "SECONDS",
       "longest wait of an exit node's listen (default 300, at most 590)",
       [](const std::string &v, signal_options *o) {
         return number_option(v, "seconds", kMaxPollLimitSeconds, &o->poll_limit_seconds);
       }},
      {"--max-listeners", "N", "most exit nodes waiting at once (default 256)",
       [](const std::string &v, signal_options *o) {
         return number_option(v, "a number", kMaxListenersCeiling, &o->max_listeners);
       }},
      {"--max-listeners-per-origin", "N",
       "most exit nodes waiting at once from one address (default 4)",
       [](const std::string &v, signal_options *o) {
         return number_option(v, "a number", kMaxListenersCeiling, &o->max_listeners_per_origin);
       }},
      {"--max-connections-per-origin", "N",
       "most connections open at once from one address; more are closed at once (default 64)",
       [](const std::string &v, signal_options *o) {
         return number_option(v, "a number", kMaxConnectionsPerOriginCeiling,
                              &o->max_connections_per_origin);
       }},
      {"--request-limit", "SECONDS",
       "longest time to receive a request whole, from the connection's start or its previous "
       "reply (default 10, at most 60)",
       [](const std::string &v, signal_options *o) {
         return number_option(v, "seconds", kMaxRequestLimitSeconds, &o->request_limit_seconds);
       }},
      {"--dev-accounts", "FILE",
       "for development: serve the account sign-in with the accounts of FILE, lines of "
       "\"USER PASSWORD [CREDITS [CURRENCY [V4_USER]]]\"",
       [](const std::string &v, signal_options *o) {
         o->dev_accounts_file = v;
         return std::string();
       }},
      {"--dev-reports", "DIR",
       "for development: take problem reports and store them as files in DIR",
       [](const std::string &v, signal_options *o) {
         o->dev_reports_dir = v;
         return std::string();
       }},
      {"--help", nullptr, "show this text",
       [](const std::string &, signal_options *o) {
         // Only sets a flag: the arguments after it are still parsed, and an unknown one still
         // fails the call.
         o->help = true;
         return std::string();
       }},
  };
  return table;
}

}  // namespace

// Writes to *out only after every check has passed, so a failed call leaves the earlier host and
// port in place.
bool parse_host_port(const std::string &text, bool allow_port_zero, host_port *out) {
  std::string host, port;
  if (!text.empty() && text[0] == '[') {
    std::string::size_type close = text.find(']');
    // The size test comes before the index, so "[::1]" is refused for lack of a port. For
    // "[::1]:443" close is 4, the host is the 3 characters from index 1 and the port starts at
    // index 6.
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return false;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // Splitting at the last colon and then refusing a host that still holds one catches "::1:443",
    // where it would be unclear which part is the port.
    std::string::size_type colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string::npos)  // IPv6 without brackets
      return false;
  }
  unsigned long value = 0;
  // An empty host fails in both forms, ":443" and "[]:443". An empty port or one above 65535 fails
  // in parse_unsigned.
  if (host.empty() || !parse_unsigned(port, 65535, &value) || (value == 0 && !allow_port_zero))
    return false;
  out->host = host;
  out->port = static_cast<std::uint16_t>(value);
  return true;
}

int parse_signal_options(const std::vector<std::string> &args, signal_options *out,
                         std::string *error) {
  // Options collect in a local that starts with the defaults and is moved to *out at the very end,
  // so a failed parse leaves the caller's options untouched. An option given twice keeps its last
  // value.
  signal_options o;
  for (std::size_t i = 0; i < args.size(); i++) {
    const std::string &arg = args[i];
    std::string name = arg, value;
    bool inline_value = false;
    std::string::size_type eq = arg.find('=');
    // Splits at the first equals sign, so "--turn-user=a=b" gives the value "a=b". The flag is
    // needed because "--turn-user=" carries an empty value, which must not make the parser take
    // the next argument.
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      inline_value = true;
    }
    const auto &table = option_table();
    auto entry = std::find_if(table.begin(), table.end(),
                              [&](const option_entry &e) { return name == e.name; });
    if (entry == table.end()) {
      *error = "unknown option \"" + arg + "\"";
      return -1;
    }
    if (entry->value_name == nullptr) {
      if (inline_value) {
        *error = name + " takes no value";
        return -1;
      }
    } else if (!inline_value) {
      if (i + 1 >= args.size()) {
        *error = name + " needs a value (" + entry->value_name + ")";
        return -1;
      }
      // Takes the next argument as it stands, even one that begins with dashes, and steps past it
      // so that the loop does not read it as an option.
      value = args[++i];
    }
    std::string why = entry->apply(value, &o);
    if (!why.empty()) {
      *error = name + ": " + why;
      return -1;
    }
  }
  // Rules between options wait until all arguments are read, so their order on the command line
  // does not matter. Defaults take part: --max-listeners-per-origin 65 alone fails against the
  // default of 64 connections. With --help they are skipped, so help needs no certificate.
  if (!o.help) {
    if (o.cert_file.empty() || o.key_file.empty()) {
      *error = "--cert and --key are required";
      return -1;
    }
    // An empty TURN host means that --turn was not given, as parse_host_port accepts no empty
    // host.
    if ((!o.turn_user.empty() || !o.turn_password_file.empty()) && o.turn.host.empty()) {
      *error = "--turn-user and --turn-password-file need --turn";
      return -1;
    }
    // Each waiting exit node holds a connection.
    if (o.max_connections_per_origin < o.max_listeners_per_origin) {
      *error = "--max-connections-per-origin must be at least --max-listeners-per-origin";
      return -1;
    }
  }
  *out = std::move(o);
  return 0;
}

std::string signal_usage(const std::string &program) {
  std::string text = "usage: " + program +
                     " --cert FILE --key FILE [options]\n\n"
                     "Reference signalling server: pairs clients with listening exit nodes\n"
                     "and relays their ICE descriptions and candidates over HTTPS.\n\n";
  for (const option_entry &e : option_table()) {
    std::string left = std::string("  ") + e.name;
    if (e.value_name) left += std::string(" ") + e.value_name;
    // Help starts at column 32. "  --listen ADDR:PORT" is 20 characters and gets 12 blanks; "
    // --max-connections-per-origin N" is exactly 32, which would leave no gap, so its help moves
    // to an indented line below.
    if (left.size() < 32)
      left.resize(32, ' ');
    else
      left += "\n" + std::string(32, ' ');
    text += left + e.help + "\n";
  }
  text +=
      "\nThe TURN password is read from a file so that it never shows on a command line.\n"
      "The --dev-* endpoints are for running the desktop program on a development\n"
      "machine; they keep passwords as given and are not for real users.\n";
  return text;
}

}  // namespace vel
