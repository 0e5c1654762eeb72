/*
 * JSON bodies of the signalling API. Pure; any thread. Parsing never
 * throws (a bad body is reported); writing replaces what cannot be written
 * instead of throwing.
 */
#include "signal_json.h"

#include <nlohmann/json.hpp>

#include "session_id.h"

namespace vel {

namespace {

using json = nlohmann::json;

// With ensure_ascii false, UTF-8 text goes out as its own bytes, and an invalid sequence becomes
// U+FFFD where the default handler would throw. The replies, the size functions and the batch all
// serialize through here, so a measured size matches what is sent.
std::string dump(const json &j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

int take_string_members(const std::string &body, const std::vector<std::string> &names,
                        std::vector<std::string> *values, std::string *error) {
  // The false turns exceptions off: a syntax error yields a discarded value, which must be tested
  // before anything else is read from j.
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) {
    *error = "body is not valid JSON";
    return -1;
  }
  if (!j.is_object()) {
    *error = "body is not a JSON object";
    return -1;
  }
  // Cleared only once the body is known to be an object. When a later member fails, the values
  // before it stay in the vector, so use it only after a return of 0.
  values->clear();
  for (const std::string &name : names) {
    auto it = j.find(name);
    if (it == j.end()) {
      *error = "member \"" + name + "\" is missing";
      return -1;
    }
    if (!it->is_string()) {
      *error = "member \"" + name + "\" is not a string";
      return -1;
    }
    values->push_back(it->get<std::string>());
  }
  return 0;
}

std::string agent_config_reply(const agent_settings &agent) {
  json j = {
      {"stun_server", {{"host", agent.stun.host}, {"port", agent.stun.port}}},
      {"turn_server",
       {{"host", agent.turn.host},
        {"port", agent.turn.port},
        {"username", agent.turn_user},
        {"password", agent.turn_password}}},
  };
  return dump(j);
}

std::string listen_reply(const client_intro &intro) {
  json j = {{"client",
             {{"origin_ip", intro.origin_ip},
              {"local_ip", intro.local_ip},
              {"local_description", intro.local_description},
              {"uuid", intro.uuid}}}};
  return dump(j);
}

std::string init_reply(const server_intro &intro) {
  json j = {
      {"server",
       {{"local_description", intro.local_description}, {"uuid", intro.uuid}, {"ip", intro.ip}}}};
  return dump(j);
}

std::string country_list_reply(const std::vector<std::string> &countries) {
  json j = {{"country_codes", countries}};
  return dump(j);
}

std::string error_reply(const std::string &text) {
  json j = {{"error", text}};
  return dump(j);
}

std::size_t init_reply_size(const std::string &description, const std::string &exit_node_ip) {
  // Builds the real reply and measures it, so escaping is counted: a line break in the description
  // takes two bytes. The '0' filler needs no escape.
  return init_reply({description, std::string(kSessionIdLength, '0'), exit_node_ip}).size();
}

std::size_t listen_reply_size(const std::string &origin_ip, const std::string &local_ip,
                              const std::string &description) {
  return listen_reply({origin_ip, local_ip, description, std::string(kSessionIdLength, '0')})
      .size();
}

std::size_t single_candidate_reply_size(const std::string &line) {
  // The 2 is for the array brackets: the line ab serializes to 4 bytes with its quotes, giving 6
  // for ["ab"]. A result above kMaxReplyBytes means that candidate_batch::add refuses the line
  // even when the batch is empty.
  return dump(json(line)).size() + 2;
}

bool candidate_batch::add(const std::string &line) {
  std::string item = dump(json(line));
  // Size of the whole array if the item joins, with a comma only after the first: holding "a" (3
  // bytes) and adding "b" gives 3 + 1 + 3 + 2 = 9, the length of ["a","b"].
  std::size_t grown = m_items.size() + (m_count ? 1 : 0) + item.size() + 2;  // brackets
  // Refusing before any change leaves the batch valid, so the caller can send it and keep the
  // line.
  if (grown > kMaxReplyBytes) return false;
  if (m_count) m_items += ',';
  m_items += item;
  m_count++;
  return true;
}

std::string candidate_batch::text() const { return "[" + m_items + "]"; }

}  // namespace vel
