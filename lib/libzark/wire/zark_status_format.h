/*
 * zark_status_format: the daemon's status file "velzark_status.json", its
 * members, its writer's text and its readers' decoding, shared by the daemon
 * (which writes it), velzarkctl and the desktop program (which read it).
 *
 * One JSON object, members in ascending byte order of their names, indented
 * by four blanks, one newline after the closing brace:
 *
 *   client_connected     bool    the connection to an exit node stands
 *   client_encrypted     bool    that connection's data channel is
 *                                encrypted (false while client_connected
 *                                is false)
 *   client_error         number  0, or why client mode gave up connecting
 *                                (zark_client_error); set when the client's
 *                                worker ends without a connection, or when
 *                                it refused an exit node and keeps looking
 *                                (not_encrypted); cleared when client mode
 *                                starts or ends and when a connection stands
 *   client_local_ip      string  tunnel device's address (kept after client
 *                                mode ends: look at client_running first)
 *   client_peer_ip       string  tunnel device's peer address (likewise)
 *   client_reconnecting  bool    client mode is on, the connection was lost
 *                                and a new exit node is being sought;
 *                                client_connected is false meanwhile
 *   client_running       bool    client mode is on
 *   server_listening     bool    the exit node's worker runs
 *   server_running       bool    server mode is on
 *
 * Readers look members up by name and take a file without a later member
 * (one written by an older daemon) as that member's default.
 * Threads: none; pure functions.
 */
#ifndef ZARK_STATUS_FORMAT_H
#define ZARK_STATUS_FORMAT_H

#include <optional>
#include <string>
#include <string_view>

namespace vel {

inline constexpr const char *k_status_file = "velzark_status.json";

inline constexpr const char *k_st_client_connected = "client_connected";
inline constexpr const char *k_st_client_encrypted = "client_encrypted";
inline constexpr const char *k_st_client_error = "client_error";
inline constexpr const char *k_st_client_local_ip = "client_local_ip";
inline constexpr const char *k_st_client_peer_ip = "client_peer_ip";
inline constexpr const char *k_st_client_reconnecting = "client_reconnecting";
inline constexpr const char *k_st_client_running = "client_running";
inline constexpr const char *k_st_server_listening = "server_listening";
inline constexpr const char *k_st_server_running = "server_running";

// "client_error": why client mode gave up. 1 to 4 and 8 are the peer
// client's own codes (zark_peer_client_error holds the same numbers).
enum zark_client_error : int {
  k_client_error_none = 0,
  k_client_error_ice_failed = 1,      // the ICE connection did not come about
  k_client_error_init_failed = 2,     // the signalling server's connect request failed
  k_client_error_connect_failed = 3,  // posting the description to it failed
  k_client_error_agent_failed = 4,    // the ICE agent could not be set up
  k_client_error_no_tun = 5,          // the TUN device could not be opened
  k_client_error_timed_out = 6,       // no connection within the connect limit
  k_client_error_no_gateway = 7,      // the machine had no default gateway
  // Encryption was required and the exit node offered a plain channel; the
  // client goes on looking for one that encrypts.
  k_client_error_not_encrypted = 8,
};

// What a reader may show for client_error: "ICE connection failed", ...
const char *zark_client_error_text(int code);

// Whether client_error says that client mode gave up. A refused plain exit
// node does not: the client goes on looking while it is reported.
constexpr bool zark_client_gave_up(int code) {
  return code != k_client_error_none && code != k_client_error_not_encrypted;
}

struct zark_status_values {
  bool client_running = false;
  bool client_connected = false;
  bool client_encrypted = false;  // the connected client's data channel is encrypted
  bool client_reconnecting = false;
  int client_error = k_client_error_none;
  std::string client_local_ip;
  std::string client_peer_ip;
  bool server_running = false;
  bool server_listening = false;
};

// The file's whole text.
std::string zark_status_json(const zark_status_values &values);

// A file as read: each member, or none when the file lacks it (or holds
// null there).
struct zark_status_reading {
  std::optional<bool> client_running;
  std::optional<bool> client_connected;
  std::optional<bool> client_encrypted;
  std::optional<bool> client_reconnecting;
  std::optional<int> client_error;
  std::optional<std::string> client_local_ip;
  std::optional<std::string> client_peer_ip;
  std::optional<bool> server_running;
  std::optional<bool> server_listening;
};

// Decodes a file's text. None, with the reason in *error, when the text is
// not a JSON object (empty, or caught half-written) or a member has another
// kind than its own: "empty", "not a JSON object", "no boolean \"x\"".
std::optional<zark_status_reading> zark_status_parse(std::string_view text, std::string *error);

}  // namespace vel

#endif
