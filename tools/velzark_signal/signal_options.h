/*
 * Command line of the reference signalling server: the options, their
 * checks, and the usage text. Pure parsing; files named by options are read
 * by the caller. Main thread, at start-up.
 */
#ifndef VELZARK_SIGNAL_SIGNAL_OPTIONS_H
#define VELZARK_SIGNAL_SIGNAL_OPTIONS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vel {

struct host_port {
  std::string host;  // without brackets for IPv6
  std::uint16_t port = 0;
};

struct signal_options {
  host_port listen{"0.0.0.0", 443};
  std::string cert_file;
  std::string key_file;
  host_port stun;  // empty host and port 0 when not given
  host_port turn;
  std::string turn_user;
  std::string turn_password_file;
  std::string country;  // default country, upper-case; empty when not given
  std::string country_map_file;
  unsigned poll_limit_seconds = 300;
  std::size_t max_listeners = 256;
  std::size_t max_listeners_per_origin = 4;
  // A client's calls overlap (candidate posts and fetches while it
  // connects), and many users may share one address behind a NAT; a
  // connection that sends nothing holds a worker for the request limit.
  std::size_t max_connections_per_origin = 64;
  unsigned request_limit_seconds = 10;
  // Development endpoints; each is off while its value is empty.
  std::string dev_accounts_file;
  std::string dev_reports_dir;
  bool help = false;
};

// Parses HOST:PORT, with IPv6 hosts in brackets ("[::1]:443"). Port 0 only
// when allow_port_zero (listening on a port that the system picks).
bool parse_host_port(const std::string &text, bool allow_port_zero, host_port *out);

// args excludes the program name. Returns 0, or -1 with *error set.
int parse_signal_options(const std::vector<std::string> &args, signal_options *out,
                         std::string *error);

std::string signal_usage(const std::string &program);

}  // namespace vel

#endif
