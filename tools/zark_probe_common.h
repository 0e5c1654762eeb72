/*
 * zark_probe_common: what the peer test tools (zark_peer_probe,
 * zark_tunnel_client) share: the process set-up done as the daemon does it,
 * the options every tool takes (country, local address, signalling server,
 * time limit, verbosity).
 *
 * Threads: the main thread, at start.
 */
#ifndef ZARK_PROBE_COMMON_H
#define ZARK_PROBE_COMMON_H

#include <getopt.h>
#include <stdio.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "vtc_log.h"
#include "zark_peer_juice.h"

namespace vel {

// The options every test tool takes. Defaults are those of the usage texts.
struct zark_probe_options {
  std::string country = "NN";
  std::string local_ip = "10.155.1.2";
  std::string server;  // empty: the built-in signalling server
  int timeout = 120;   // seconds for the whole run
  unsigned verbose_raise = 0;
  // Announce a key and encrypt when the peer does too. Off by default: the
  // tools stand for peers that speak only the published protocol.
  bool encrypt = false;
};

// The tool's own long options followed by the common ones (--country,
// --local-ip, --server, --timeout, --encrypt, --help) and the terminating entry.
std::vector<struct option> zark_probe_longopts(std::initializer_list<struct option> own);

// Takes one getopt_long result that belongs to the common options: 1 when
// it did (stored in *o), 0 when the option is the tool's own.
int zark_probe_common_option(int ch, const char *arg, zark_probe_options *o);

// The usage lines of --server, --timeout and --encrypt.
void zark_probe_usage_common(FILE *out);

// Process set-up in the daemon's order: SIGPIPE ignored, the command
// controller forked (while the process has one thread), log verbosity
// raised, HTTPS and the zark and ICE logs opened.
void zark_probe_process_init(unsigned verbose_raise);

}  // namespace vel

#endif  // ZARK_PROBE_COMMON_H
