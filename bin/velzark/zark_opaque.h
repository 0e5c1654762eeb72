/*
 * zark_opaque: the command object. It parses each control command and is the
 * one place where the daemon switches between client and server mode. At
 * construction it looks up the default gateway, pins host routes that keep
 * the signalling server outside the tunnel, and creates the peer server
 * manager (not started).
 *
 * Modes (as the status file shows them):
 *   initial (both false) --server_start/client_stop--> server mode
 *   server mode --client_start--> server manager stopped; client mode is not
 *                                 available yet, so nothing else runs
 *   any --server_start/client_stop--> server mode ("Starting the server
 *                                     mode." again, a running manager left)
 *
 * Threads: main thread only (constructed at start-up, then fed by the main
 * loop one command at a time). Stopping the server manager blocks it until
 * the manager's thread has ended.
 */
#ifndef ZARK_OPAQUE_H
#define ZARK_OPAQUE_H

#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// The host part of a "host:port" setting ("[v6]:port" for IPv6); port gets
// the port text, "443" when none is given.
std::string zark_signal_host(std::string_view host_port, std::string *port);

// Server mode as the command object drives it: the peer server manager.
class zark_server_mode {
 public:
  virtual ~zark_server_mode() = default;
  // Starts the worker unless it runs; returns at once.
  virtual void start() = 0;
  // Ends the worker and drops every client; returns once the worker ended.
  virtual void stop() = 0;
};

// What the command object needs of the rest of the daemon: the daemon's own
// parts (zark_opaque_daemon_platform), or stand-ins in tests.
class zark_opaque_platform {
 public:
  virtual ~zark_opaque_platform() = default;
  // 0, or -1 (already logged).
  virtual int get_default_gateway() = 0;
  // The signalling server's IPv4 addresses in the resolver's order; empty
  // when its name does not resolve.
  virtual std::vector<std::string> signal_server_ipv4() = 0;
  // Queue a route command; nothing waits for it.
  virtual void route_del_host(const std::string &address) = 0;
  virtual void route_add_host(const std::string &address) = 0;
  virtual std::unique_ptr<zark_server_mode> make_server_manager() = 0;
  virtual void set_client_running(bool running) = 0;
  virtual void set_server_running(bool running) = 0;
};

// The daemon's own: the OS object, the command controller, the resolver,
// the peer server manager and the status object.
std::unique_ptr<zark_opaque_platform> zark_opaque_daemon_platform();

class zark_opaque {
 public:
  // With the daemon's own platform.
  zark_opaque();
  explicit zark_opaque(std::unique_ptr<zark_opaque_platform> platform);
  // Stops the server manager (and a client, once there is one).
  ~zark_opaque();
  zark_opaque(const zark_opaque &) = delete;
  zark_opaque &operator=(const zark_opaque &) = delete;

  // Parses and carries out one control command; every outcome is logged.
  void zark_slt_zarkctl(const char *text);

 private:
  void pin_signal_server_routes();
  void start_client_mode(const std::string &country);
  void start_server_mode();

  struct vtc_handle *m_log;
  std::unique_ptr<zark_opaque_platform> m_platform;
  std::unique_ptr<zark_server_mode> m_server;  // created once, kept for life
};

}  // namespace vel

#endif
