/*
 * JSON bodies of the signalling API as the reference server reads and
 * writes them: string members of request objects, and every reply, kept
 * within the 4096-byte reply area of the daemon's HTTPS client. Pure; any
 * thread.
 */
#ifndef VELZARK_SIGNAL_SIGNAL_JSON_H
#define VELZARK_SIGNAL_SIGNAL_JSON_H

#include <cstddef>
#include <string>
#include <vector>

#include "session_registry.h"
#include "signal_options.h"

namespace vel {

// The daemon reads a reply into 4096 bytes and keeps it zero-terminated.
inline constexpr std::size_t kMaxReplyBytes = 4095;
// Request bodies are small JSON objects; a description is well under this.
inline constexpr std::size_t kMaxRequestBytes = 64 * 1024;

// Takes the named members of a request body that must be a JSON object
// whose named members are strings (other members are ignored). Returns 0
// with values in the order of names, or -1 with *error saying what is wrong.
int take_string_members(const std::string &body, const std::vector<std::string> &names,
                        std::vector<std::string> *values, std::string *error);

struct agent_settings {
  host_port stun;
  host_port turn;
  std::string turn_user;
  std::string turn_password;
};

std::string agent_config_reply(const agent_settings &agent);
std::string listen_reply(const client_intro &intro);
std::string init_reply(const server_intro &intro);
std::string country_list_reply(const std::vector<std::string> &countries);
std::string error_reply(const std::string &text);

// Size of the /c/connect/init reply that an exit node's description would
// make, with a session identifier of the usual length.
std::size_t init_reply_size(const std::string &description, const std::string &exit_node_ip);
// Size of the /s/listen reply for a client's values, likewise.
std::size_t listen_reply_size(const std::string &origin_ip, const std::string &local_ip,
                              const std::string &description);
// Size of a candidate fetch reply that holds this one line alone.
std::size_t single_candidate_reply_size(const std::string &line);

// A candidate fetch reply: a JSON array of strings that never grows past
// kMaxReplyBytes; lines that do not fit wait for the next fetch.
class candidate_batch {
 public:
  bool add(const std::string &line);
  std::string text() const;
  std::size_t count() const { return m_count; }

 private:
  std::string m_items;  // the elements, comma-separated
  std::size_t m_count = 0;
};

}  // namespace vel

#endif
