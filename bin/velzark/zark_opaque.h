/*
 * zark_opaque: the command object. It parses each control command and is the
 * one place where the daemon switches between client and server mode. At
 * construction it looks up the default gateway, pins host routes that keep
 * the signalling server outside the tunnel, and creates the peer server
 * manager (not started).
 *
 * Modes (as the status file shows them):
 *   state    | client manager | server manager | client_start      | client_stop, server_start
 *   initial  | none           | made, idle     | -> client mode    | -> server mode
 *   client   | running        | stopped        | "Already in the   | client destroyed (routes
 *            |                |                |  client mode."    |  removed) -> server mode
 *   server   | none           | running        | -> client mode    | "Starting the server mode."
 *                                                                     again, manager left running
 *   any --shutdown--> client destroyed, server manager stopped (final)
 * Every "client_start" first stops the server manager, also in client mode.
 * Client mode's block (client_wanted) is raised before its manager is made
 * and lowered (client_unwanted) after it is destroyed, at every way out of
 * client mode and at every "server_start", also without a client.
 *
 * Threads: main thread only (g_role_control: constructed at start-up, then
 * fed by the main loop one command at a time); follow_gateway on any. Stopping the server manager
 * blocks it until the manager's thread has ended.
 */
#ifndef ZARK_OPAQUE_H
#define ZARK_OPAQUE_H

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zark_mode.h"
#include "zark_thread_roles.h"

struct vtc_handle;

namespace vel {

// One control command taken apart. Pure: no log, no state.
struct zark_command {
  enum class kind {
    client_start,  // country holds the code; require_encryption the third word
    client_stop,
    server_start,
    unknown,      // no word, or a first word that names no command
    parse_error,  // error holds the parser's message
    no_memory,    // the word list could not be allocated
  };
  kind what = kind::unknown;
  std::string country;
  bool require_encryption = false;  // "client_start CC encrypted"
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
  // A peer client manager for country, not started; with require_encryption
  // it refuses every exit node that would give it a plain tunnel.
  virtual std::unique_ptr<zark_client_mode> make_client_manager(const std::string &country,
                                                                bool require_encryption) = 0;
  virtual void set_client_running(bool running) = 0;
  virtual void set_server_running(bool running) = 0;
  // The user asked for client mode in country (encrypted: and required an
  // encrypted tunnel): from now until client_unwanted, nothing but the
  // tunnel's own traffic leaves the host, also when the daemon dies in
  // between, and a daemon started meanwhile resumes the same request.
  virtual void client_wanted(const std::string &country, bool encrypted) {
    (void)country;
    (void)encrypted;
  }
  // Client mode is over (or was never on): the block goes.
  virtual void client_unwanted() {}
};

// The daemon's own: the OS object, the command controller, the resolver,
// the peer server manager and the status object.
std::unique_ptr<zark_opaque_platform> zark_opaque_daemon_platform();

class zark_opaque {
 public:
  // The daemon passes zark_opaque_daemon_platform(); tests a stand-in.
  explicit zark_opaque(std::unique_ptr<zark_opaque_platform> platform);
  // Destroys the client if any, then stops the server manager.
  ~zark_opaque();
  zark_opaque(const zark_opaque &) = delete;
  zark_opaque &operator=(const zark_opaque &) = delete;

  // Parses and carries out one control command; every outcome is logged.
  void zark_slt_zarkctl(const char *text) REQUIRES(g_role_control);

  // The default gateway changed: the signalling server's routes move to it
  // (exactly the addresses pinned at start-up, without a new lookup, which
  // might need the tunnel). Any thread: it reads only what construction set.
  void follow_gateway();

  // Leaves both modes for good: the client is destroyed as on "client_stop"
  // and the server manager stopped. Later commands find no mode to start.
  void shutdown() REQUIRES(g_role_control);

 private:
  void pin_signal_server_routes();
  void start_client_mode(const std::string &country, bool require_encryption)
      REQUIRES(g_role_control);
  void start_server_mode() REQUIRES(g_role_control);
  void stop_client_mode() REQUIRES(g_role_control);

  struct vtc_handle *m_log;
  std::unique_ptr<zark_opaque_platform> m_platform;
  std::vector<std::string> m_signal_addresses;  // set once, by construction
  // Created once, kept for life.
  std::unique_ptr<zark_server_mode> m_server GUARDED_BY(g_role_control);
  // Present exactly in client mode.
  std::unique_ptr<zark_client_mode> m_client GUARDED_BY(g_role_control);
  bool m_shut_down GUARDED_BY(g_role_control) = false;
};

}  // namespace vel

#endif
