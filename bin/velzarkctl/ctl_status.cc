/*
 * Status of the daemon for velzarkctl: the status file's six members and the
 * service's answer, as text lines or one JSON object. The tunnel addresses
 * stay in the file after client mode ends, so they are shown only while
 * client mode is on. No I/O.
 */
#include "ctl_status.h"

#include <nlohmann/json.hpp>

namespace velzarkctl {

namespace {

using json = nlohmann::json;

struct service_words {
  const char *service;  // the service itself
  const char *daemon;   // what it says of the daemon
};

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

std::string json_key(const char *text) {
  std::string key = text;
  for (char &c : key)
    if (c == ' ') c = '_';
  return key;
}

bool read_bool(const json &j, const char *name, bool *out, std::string *error) {
  auto it = j.find(name);
  if (it == j.end() || !it->is_boolean()) {
    *error = std::string("no boolean \"") + name + "\"";
    return false;
  }
  *out = it->get<bool>();
  return true;
}

// A member that older daemons do not write: absent is false, but a present
// one must be a boolean.
bool read_optional_bool(const json &j, const char *name, bool *out, std::string *error) {
  if (j.find(name) == j.end()) {
    *out = false;
    return true;
  }
  return read_bool(j, name, out, error);
}

bool read_string(const json &j, const char *name, std::string *out, std::string *error) {
  auto it = j.find(name);
  if (it == j.end() || !it->is_string()) {
    *error = std::string("no string \"") + name + "\"";
    return false;
  }
  *out = it->get<std::string>();
  return true;
}

bool tunnel_shown(const status_file &f) { return f.client_running && !f.client_local_ip.empty(); }

}  // namespace

std::optional<status_file> parse_status_file(std::string_view text, std::string *error) {
  json j = json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    *error = text.empty() ? "empty" : "not a JSON object";
    return std::nullopt;
  }
  status_file f;
  if (!read_bool(j, "client_running", &f.client_running, error) ||
      !read_bool(j, "client_connected", &f.client_connected, error) ||
      !read_optional_bool(j, "client_encrypted", &f.client_encrypted, error) ||
      !read_string(j, "client_local_ip", &f.client_local_ip, error) ||
      !read_string(j, "client_peer_ip", &f.client_peer_ip, error) ||
      !read_bool(j, "server_running", &f.server_running, error) ||
      !read_bool(j, "server_listening", &f.server_listening, error))
    return std::nullopt;
  return f;
}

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
  if (!r.file) {
    out += "status:    no status file (" + r.file_error + ")\n";
    return out;
  }
  if (mode == "none") return out;  // the file is what the dead daemon left
  const status_file &f = *r.file;
  out += std::string("connected: ") + (f.client_connected ? "yes" : "no") + "\n";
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
    bool alive = r.service != service_answer::daemon_not_running;
    j["connected"] = alive && f.client_connected;
    j["encrypted"] = alive && f.client_connected && f.client_encrypted;
    j["listening"] = alive && f.server_listening;
    if (alive && tunnel_shown(f))
      j["tunnel"] = {{"local", f.client_local_ip}, {"peer", f.client_peer_ip}};
    else
      j["tunnel"] = nullptr;
  } else {
    j["connected"] = false;
    j["encrypted"] = false;
    j["listening"] = false;
    j["tunnel"] = nullptr;
    j["status_file_error"] = r.file_error;
  }
  return j.dump() + "\n";
}

}  // namespace velzarkctl
