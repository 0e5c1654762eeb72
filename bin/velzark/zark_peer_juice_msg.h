/*
 * zark_peer_juice_msg: the texts of the signalling protocol without any I/O.
 * Builds the JSON request bodies (four-space indentation, members in key
 * order, no trailing line feed), reads the JSON replies into records, and
 * judges the candidate lines that an exit node fetches. Every malformed reply
 * is a reason text, never an exception or a crash.
 * Threads: any; nothing here keeps state.
 */
#ifndef ZARK_PEER_JUICE_MSG_H
#define ZARK_PEER_JUICE_MSG_H

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vel {

// The text that ends a side's candidates, in posts and in fetch replies.
inline constexpr const char *k_candidates_done = "done";

// One JSON object of string members, written as the signalling server reads
// it. 0, or -1 when a value is not valid UTF-8 (JSON cannot carry it).
int zark_signal_body(const std::map<std::string, std::string> &members, std::string *out);

// GET /s/agent_config
struct zark_agent_config_reply {
  std::string stun_host;
  uint16_t stun_port = 0;
  std::string turn_host;
  uint16_t turn_port = 0;
  std::string turn_username;
  std::string turn_password;
};

// POST /s/listen: the client that the server assigned.
struct zark_listen_reply {
  std::string origin_ip;
  std::string local_ip;     // dotted IPv4
  uint32_t local_addr = 0;  // the same, network byte order
  std::string local_description;
  std::string uuid;
};

// POST /c/connect/init: the exit node that the server assigned.
struct zark_connect_init_reply {
  std::string local_description;
  std::string uuid;
  std::string ip;  // may be empty
};

// Each parser returns the empty text when body held what the record needs,
// or a short text saying what is wrong. Members not named above are ignored.
std::string zark_parse_agent_config(std::string_view body, zark_agent_config_reply *out);
std::string zark_parse_listen(std::string_view body, zark_listen_reply *out);
std::string zark_parse_connect_init(std::string_view body, zark_connect_init_reply *out);
// A fetch reply: an array of strings (candidate lines, maybe "done").
std::string zark_parse_candidate_list(std::string_view body, std::vector<std::string> *out);

// What an exit node makes of one fetched client candidate line.
enum class zark_candidate_verdict {
  ok,               // to be added
  too_few_tokens,   // fewer than 7 space-separated tokens
  not_a_candidate,  // first token lacks "a=candidate:"
  ipv6_disabled,    // connection address is IPv6 and IPv6 is off
};
zark_candidate_verdict zark_judge_candidate_sdp(std::string_view sdp, bool ipv6);

}  // namespace vel

#endif
