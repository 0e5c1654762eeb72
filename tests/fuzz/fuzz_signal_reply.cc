/*
 * Fuzz target: the signalling protocol's texts. The input is a reply body
 * as the server might send it; every reply parser reads it, the candidate
 * check judges it as a fetched candidate line, and the log-line filter
 * shows it. Split at zero bytes into names and values, it also becomes a
 * request body, which must read back as the members it was built from.
 */
#include <arpa/inet.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "vprintable.h"
#include "zark_peer_juice_msg.h"

namespace {

using namespace vel;

void parse_replies(std::string_view body) {
  zark_agent_config_reply config;
  (void)zark_parse_agent_config(body, &config);

  zark_listen_reply listen;
  if (zark_parse_listen(body, &listen).empty()) {
    struct in_addr addr;
    FUZZ_CHECK(inet_pton(AF_INET, listen.local_ip.c_str(), &addr) == 1);
    FUZZ_CHECK(addr.s_addr == listen.local_addr);
  }

  zark_connect_init_reply init;
  (void)zark_parse_connect_init(body, &init);

  std::vector<std::string> lines;
  if (zark_parse_candidate_list(body, &lines).empty()) {
    for (const std::string &line : lines) (void)zark_judge_candidate_sdp(line, false);
  }
}

void show(std::string_view text) {
  for (size_t max : {size_t{0}, size_t{7}, size_t{512}}) {
    std::string shown = VPRINTABLE(text, max);
    FUZZ_CHECK(shown.size() <= max + 3);
    for (char ch : shown) FUZZ_CHECK(static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7f);
  }
}

void build_body(std::string_view text) {
  std::vector<std::string_view> parts = fuzz::split(text, '\0', 16);
  std::map<std::string, std::string> members;
  for (size_t i = 0; i + 1 < parts.size(); i += 2)
    members[std::string(parts[i])] = std::string(parts[i + 1]);
  std::string body;
  if (zark_signal_body(members, &body) != 0) return;
  nlohmann::json back = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(back.is_object());
  FUZZ_CHECK(back.size() == members.size());
  for (const auto &[key, value] : members) {
    auto it = back.find(key);
    FUZZ_CHECK(it != back.end() && it->is_string() && it->get<std::string>() == value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view text = fuzz::as_text(data, size);
  parse_replies(text);
  (void)zark_judge_candidate_sdp(text, false);
  (void)zark_judge_candidate_sdp(text, true);
  show(text);
  build_body(text);
  return 0;
}
