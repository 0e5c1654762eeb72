/*
 * Status of the daemon for velzarkctl: the status file's members and the
 * service's answer, as text lines or one JSON object. The tunnel addresses
 * stay in the file after client mode ends, so they are shown only while
 * client mode is on. No I/O.
 */
#include "ctl_status.h"

#include <nlohmann/json.hpp>

namespace velzarkctl {

namespace {

using json = nlohmann::json;

// Turns the status file's text into a status_file, and a status_report into text lines or JSON.
// Both renderers take their words from words_of and mode_name and share client_failed and
// tunnel_shown, so the two forms agree. Once the service says that the daemon does not run, the
// file counts as stale: the text stops after the mode, while the JSON keeps its keys with false, 0
// or null. With any other answer from the service, a readable file is still used.
struct service_words {
  const char *service;  // the service itself
  const char *daemon;   // what it says of the daemon
};

// The switch has no default, so a compiler can warn when an enumerator is added. Without an answer
// from the service nothing is known of the daemon, hence "unknown".
service_words words_of(service_answer a) {
  switch (a) {
    case service_answer::daemon_running:
      return {"running", "running"};
    case service_answer::daemon_not_running:
      return {"running", "not running"};
    case service_answer::not_running:
      return {"not running", "unknown"};
    case service_answer::not_permitted:
      return {"not permitted", "unknown"};
    case service_answer::no_answer:
      break;
  }
  return {"not answering", "unknown"};
}

// Makes a fixed word for scripts out of the text form: "not running" becomes "not_running".
std::string json_key(const char *text) {
  std::string key = text;
  for (char &c : key)
    if (c == ' ') c = '_';
  return key;
}

// Copies a required member, or explains its absence; kind serves only the message, which reads: no
// boolean "NAME".
template <typename T>
bool need(const std::optional<T> &member, const char *kind, const char *name, T *out,
          std::string *error) {
  if (!member) {
    *error = std::string("no ") + kind + " \"" + name + "\"";
    return false;
  }
  *out = *member;
  return true;
}

bool tunnel_shown(const status_file &f) { return f.client_running && !f.client_local_ip.empty(); }

// What the status says of the client's connection, past "yes" and "no".
std::string connected_text(const status_file &f) {
  // The order matters: a standing connection wins over a reconnecting flag, and that flag counts
  // only while client mode is on.
  if (f.client_connected) return "yes";
  if (f.client_running && f.client_reconnecting) return "no, reconnecting";
  return "no";
}

}  // namespace

std::optional<status_file> parse_status_file(std::string_view text, std::string *error) {
  std::optional<vel::zark_status_reading> r = vel::zark_status_parse(text, error);
  if (!r) return std::nullopt;
  status_file f;
  // The || chain stops at the first absent member, so *error names that one and later members are
  // not looked at.
  if (!need(r->client_running, "boolean", vel::k_st_client_running, &f.client_running, error) ||
      !need(r->client_connected, "boolean", vel::k_st_client_connected, &f.client_connected,
            error) ||
      !need(r->client_local_ip, "string", vel::k_st_client_local_ip, &f.client_local_ip, error) ||
      !need(r->client_peer_ip, "string", vel::k_st_client_peer_ip, &f.client_peer_ip, error) ||
      !need(r->server_running, "boolean", vel::k_st_server_running, &f.server_running, error) ||
      !need(r->server_listening, "boolean", vel::k_st_server_listening, &f.server_listening, error))
    return std::nullopt;
  // These three may be absent without failing the parse; absence reads as not reconnecting, not
  // encrypted and no error.
  f.client_reconnecting = r->client_reconnecting.value_or(false);
  f.client_encrypted = r->client_encrypted.value_or(false);
  f.client_error = r->client_error.value_or(vel::k_client_error_none);
  return f;
}

// An error code found while client mode is off is not a failure; ctl_wait.cc relies on the same
// rule to end a connect.
bool client_failed(const status_file &f) {
  return f.client_running && f.client_error != vel::k_client_error_none;
}

// The service's word comes before the file, since a file left behind could still say client.
// Client is tested before server, so a file with both flags set gives "client".
const char *mode_name(const status_report &r) {
  if (r.service == service_answer::daemon_not_running) return "none";
  if (!r.file) return "unknown";
  if (r.file->client_running) return "client";
  if (r.file->server_running) return "server";
  return "idle";
}

std::string render_text(const status_report &r) {
  service_words w = words_of(r.service);
  std::string mode = mode_name(r);
  std::string out = std::string("service:   ") + w.service + "\n";
  out += std::string("daemon:    ") + w.daemon + "\n";
  out += "mode:      " + mode + "\n";
  // Tested before the mode, so a stopped daemon without a readable file still gets the reason
  // printed below "mode:      none".
  if (!r.file) {
    out += "status:    no status file (" + r.file_error + ")\n";
    return out;
  }
  if (mode == "none") return out;  // the file is what the dead daemon left
  const status_file &f = *r.file;
  out += "connected: " + connected_text(f) + "\n";
  if (client_failed(f))
    out += std::string("failed:    ") + vel::zark_client_error_text(f.client_error) +
           " (client_error " + std::to_string(f.client_error) + ")\n";
  if (f.client_connected)
    out += std::string("encrypted: ") + (f.client_encrypted ? "yes" : "no") + "\n";
  if (tunnel_shown(f)) out += "tunnel:    " + f.client_local_ip + " -> " + f.client_peer_ip + "\n";
  if (f.server_running)
    out += std::string("listening: ") + (f.server_listening ? "yes" : "no") + "\n";
  return out;
}

std::string render_json(const status_report &r) {
  service_words w = words_of(r.service);
  json j = json::object();
  j["service"] = json_key(w.service);
  j["daemon"] = json_key(w.daemon);
  j["mode"] = mode_name(r);
  if (r.file) {
    const status_file &f = *r.file;
    // Gates each value taken from the file: a leftover client_connected of true comes out as false
    // once the daemon is down.
    bool alive = r.service != service_answer::daemon_not_running;
    j["connected"] = alive && f.client_connected;
    j["reconnecting"] = alive && f.client_running && f.client_reconnecting;
    j["client_error"] = alive && client_failed(f) ? f.client_error : 0;
    j["encrypted"] = alive && f.client_connected && f.client_encrypted;
    j["listening"] = alive && f.server_listening;
    if (alive && tunnel_shown(f))
      j["tunnel"] = {{"local", f.client_local_ip}, {"peer", f.client_peer_ip}};
    else
      j["tunnel"] = nullptr;
  } else {
    // The same keys as above with neutral values, so a script can read them without testing for a
    // file; only status_file_error is extra.
    j["connected"] = false;
    j["reconnecting"] = false;
    j["client_error"] = 0;
    j["encrypted"] = false;
    j["listening"] = false;
    j["tunnel"] = nullptr;
    j["status_file_error"] = r.file_error;
  }
  return j.dump() + "\n";
}

}  // namespace velzarkctl
