/*
 * zark_peer_juice_msg: request bodies, reply parsers and the candidate check
 * of the signalling protocol (see zark_peer_juice_msg.h).
 * Threads: any; pure functions.
 */
#include "zark_peer_juice_msg.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <nlohmann/json.hpp>

namespace vel {

namespace {

using json = nlohmann::json;

// Indentation of request bodies, as the signalling server's examples show.
constexpr int k_body_indent = 4;
// Tokens of a candidate line up to its connection address and port:
// "a=candidate:F", component, transport, priority, address, port, "typ".
constexpr size_t k_candidate_min_tokens = 7;
constexpr size_t k_candidate_address_token = 4;

// Parses body without exceptions; a discarded value on any syntax error.
json parse_body(std::string_view body) {
  return json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
}

// Member key of object as a string, or a reason naming path.key.
std::string take_string(const json &object, const char *path, const char *key, std::string *out) {
  auto it = object.find(key);
  if (it == object.end()) return std::string(path) + key + " is missing";
  if (!it->is_string()) return std::string(path) + key + " is not a string";
  *out = it->get<std::string>();
  return {};
}

// Member key of object as a port: a JSON integer from 0 to 65535.
std::string take_port(const json &object, const char *path, const char *key, uint16_t *out) {
  auto it = object.find(key);
  if (it == object.end()) return std::string(path) + key + " is missing";
  if (!it->is_number_unsigned() || it->get<uint64_t>() > UINT16_MAX)
    return std::string(path) + key + " is not a port number";
  *out = static_cast<uint16_t>(it->get<uint64_t>());
  return {};
}

// The object member key of the reply's top-level object.
std::string take_object(const json &top, const char *key, const json **out) {
  if (!top.is_object()) return "the reply is not a JSON object";
  auto it = top.find(key);
  if (it == top.end()) return std::string(key) + " is missing";
  if (!it->is_object()) return std::string(key) + " is not an object";
  *out = &*it;
  return {};
}

// Runs the takers in order and stops at the first complaint.
template <typename... Steps>
std::string first_error(Steps &&...steps) {
  std::string why;
  ((why.empty() ? (void)(why = steps()) : (void)0), ...);
  return why;
}

}  // namespace

int zark_signal_body(const std::map<std::string, std::string> &members, std::string *out) {
  json object = json::object();
  for (const auto &[key, value] : members) object[key] = value;
  // The default object type keeps members sorted by key. dump() refuses
  // invalid UTF-8 by throwing; a control command can carry any bytes.
  try {
    *out = object.dump(k_body_indent);
  } catch (const json::exception &) {
    out->clear();
    return -1;
  }
  return 0;
}

std::string zark_parse_agent_config(std::string_view body, zark_agent_config_reply *out) {
  json top = parse_body(body);
  if (top.is_discarded()) return "the reply is not JSON";
  const json *stun = nullptr;
  const json *turn = nullptr;
  zark_agent_config_reply r;
  std::string why =
      first_error([&] { return take_object(top, "stun_server", &stun); },
                  [&] { return take_string(*stun, "stun_server.", "host", &r.stun_host); },
                  [&] { return take_port(*stun, "stun_server.", "port", &r.stun_port); },
                  [&] { return take_object(top, "turn_server", &turn); },
                  [&] { return take_string(*turn, "turn_server.", "host", &r.turn_host); },
                  [&] { return take_port(*turn, "turn_server.", "port", &r.turn_port); },
                  [&] { return take_string(*turn, "turn_server.", "username", &r.turn_username); },
                  [&] { return take_string(*turn, "turn_server.", "password", &r.turn_password); });
  if (why.empty()) *out = std::move(r);
  return why;
}

std::string zark_parse_listen(std::string_view body, zark_listen_reply *out) {
  json top = parse_body(body);
  if (top.is_discarded()) return "the reply is not JSON";
  const json *client = nullptr;
  zark_listen_reply r;
  std::string why = first_error(
      [&] { return take_object(top, "client", &client); },
      [&] { return take_string(*client, "client.", "origin_ip", &r.origin_ip); },
      [&] { return take_string(*client, "client.", "local_ip", &r.local_ip); },
      [&]() -> std::string {
        struct in_addr addr;
        if (inet_pton(AF_INET, r.local_ip.c_str(), &addr) != 1 ||
            r.local_ip.size() != strlen(r.local_ip.c_str()))
          return "client.local_ip is not a dotted IPv4 address";
        r.local_addr = addr.s_addr;
        return {};
      },
      [&] { return take_string(*client, "client.", "local_description", &r.local_description); },
      [&] { return take_string(*client, "client.", "uuid", &r.uuid); });
  if (why.empty()) *out = std::move(r);
  return why;
}

std::string zark_parse_connect_init(std::string_view body, zark_connect_init_reply *out) {
  json top = parse_body(body);
  if (top.is_discarded()) return "the reply is not JSON";
  const json *server = nullptr;
  zark_connect_init_reply r;
  std::string why = first_error(
      [&] { return take_object(top, "server", &server); },
      [&] { return take_string(*server, "server.", "local_description", &r.local_description); },
      [&] { return take_string(*server, "server.", "uuid", &r.uuid); },
      [&] { return take_string(*server, "server.", "ip", &r.ip); });
  if (why.empty()) *out = std::move(r);
  return why;
}

std::string zark_parse_candidate_list(std::string_view body, std::vector<std::string> *out) {
  json top = parse_body(body);
  if (top.is_discarded()) return "the reply is not JSON";
  if (!top.is_array()) return "the reply is not an array";
  std::vector<std::string> lines;
  lines.reserve(top.size());
  for (const json &element : top) {
    if (!element.is_string()) return "an element of the reply is not a string";
    lines.push_back(element.get<std::string>());
  }
  *out = std::move(lines);
  return {};
}

zark_candidate_verdict zark_judge_candidate_sdp(std::string_view sdp, bool ipv6) {
  // Split at every single space: two spaces in a row make an empty token.
  std::vector<std::string_view> tokens;
  size_t start = 0;
  for (;;) {
    size_t space = sdp.find(' ', start);
    tokens.push_back(sdp.substr(start, space == std::string_view::npos ? space : space - start));
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  if (tokens.size() < k_candidate_min_tokens) return zark_candidate_verdict::too_few_tokens;
  if (tokens[0].find("a=candidate:") == std::string_view::npos)
    return zark_candidate_verdict::not_a_candidate;
  if (!ipv6) {
    std::string address(tokens[k_candidate_address_token]);
    struct in6_addr addr6;
    if (inet_pton(AF_INET6, address.c_str(), &addr6) == 1)
      return zark_candidate_verdict::ipv6_disabled;
  }
  return zark_candidate_verdict::ok;
}

}  // namespace vel
