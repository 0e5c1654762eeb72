/*
 * zark_status_format: the status file's text and its decoding.
 * Threads: any (pure code).
 */
#include "zark_status_format.h"

#include <limits>
#include <nlohmann/json.hpp>

namespace vel {

namespace {

using json = nlohmann::json;

// False when the member is there with another kind. An error code must fit
// an int, so a huge number is refused as well.
template <typename T>
bool take(const json &doc, const char *name, std::optional<T> *out, std::string *error) {
  auto it = doc.find(name);
  if (it == doc.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, bool>) {
    if (it->is_boolean()) {
      *out = it->get<bool>();
      return true;
    }
    *error = std::string("no boolean \"") + name + "\"";
  } else if constexpr (std::is_same_v<T, int>) {
    if (it->is_number_integer() && it->get<long long>() >= std::numeric_limits<int>::min() &&
        it->get<long long>() <= std::numeric_limits<int>::max()) {
      *out = static_cast<int>(it->get<long long>());
      return true;
    }
    *error = std::string("no integer \"") + name + "\"";
  } else {
    if (it->is_string()) {
      *out = it->get<std::string>();
      return true;
    }
    *error = std::string("no string \"") + name + "\"";
  }
  return false;
}

}  // namespace

const char *zark_client_error_text(int code) {
  switch (code) {
    case k_client_error_none:
      return "no error";
    case k_client_error_ice_failed:
      return "the ICE connection to the exit node did not come about";
    case k_client_error_init_failed:
      return "the signalling server's connect request failed";
    case k_client_error_connect_failed:
      return "posting the connect to the signalling server failed";
    case k_client_error_agent_failed:
      return "the ICE agent could not be set up";
    case k_client_error_no_tun:
      return "the TUN device could not be opened";
    case k_client_error_timed_out:
      return "no connection within the connect limit";
    case k_client_error_no_gateway:
      return "the machine has no default gateway";
    case k_client_error_not_encrypted:
      return "the exit node does not encrypt, and encryption is required";
    default:
      return "unknown error";
  }
}

std::string zark_status_json(const zark_status_values &v) {
  // nlohmann::json keeps object members in a std::map, so they come out in
  // ascending byte order of their names whatever the insertion order.
  json j = {
      {k_st_client_running, v.client_running},
      {k_st_client_connected, v.client_connected},
      {k_st_client_encrypted, v.client_encrypted},
      {k_st_client_reconnecting, v.client_reconnecting},
      {k_st_client_error, v.client_error},
      {k_st_client_local_ip, v.client_local_ip},
      {k_st_client_peer_ip, v.client_peer_ip},
      {k_st_server_running, v.server_running},
      {k_st_server_listening, v.server_listening},
  };
  // Replace bytes that are not UTF-8 instead of throwing: the file must be
  // written whatever an address text holds.
  return j.dump(4, ' ', false, json::error_handler_t::replace) + "\n";
}

std::optional<zark_status_reading> zark_status_parse(std::string_view text, std::string *error) {
  json doc = json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    *error = text.empty() ? "empty" : "not a JSON object";
    return std::nullopt;
  }
  zark_status_reading r;
  if (!take(doc, k_st_client_running, &r.client_running, error) ||
      !take(doc, k_st_client_connected, &r.client_connected, error) ||
      !take(doc, k_st_client_encrypted, &r.client_encrypted, error) ||
      !take(doc, k_st_client_reconnecting, &r.client_reconnecting, error) ||
      !take(doc, k_st_client_error, &r.client_error, error) ||
      !take(doc, k_st_client_local_ip, &r.client_local_ip, error) ||
      !take(doc, k_st_client_peer_ip, &r.client_peer_ip, error) ||
      !take(doc, k_st_server_running, &r.server_running, error) ||
      !take(doc, k_st_server_listening, &r.server_listening, error))
    return std::nullopt;
  return r;
}

}  // namespace vel
