/*
 * zark_ice_sdp: formatting and parsing of ICE descriptions and candidate
 * lines (see zark_ice_sdp.h). Pure text work; any thread.
 */
#include "zark_ice_sdp.h"

#include <string>

namespace vel {

namespace {

constexpr std::string_view k_crlf = "\r\n";
constexpr std::string_view k_ufrag = "a=ice-ufrag:";
constexpr std::string_view k_pwd = "a=ice-pwd:";
constexpr std::string_view k_candidate = "a=candidate:";
constexpr std::string_view k_end_of_candidates = "a=end-of-candidates";
// Longest ufrag or pwd we take from a peer; real ones are 4 and 22 characters.
constexpr size_t k_max_credential = 256;

const char *type_name(zark_ice_candidate_type type) {
  switch (type) {
    case zark_ice_candidate_type::host:
      return "host";
    case zark_ice_candidate_type::srflx:
      return "srflx";
    case zark_ice_candidate_type::prflx:
      return "prflx";
    case zark_ice_candidate_type::relay:
      return "relay";
  }
  return "host";
}

// ice-char = ALPHA / DIGIT / "+" / "/"
bool valid_credential(std::string_view s) {
  if (s.empty() || s.size() > k_max_credential) return false;
  for (char ch : s) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
              ch == '+' || ch == '/';
    if (!ok) return false;
  }
  return true;
}

// Drops one final LF and the CR before it, if present.
std::string_view strip_line_ending(std::string_view s) {
  if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string zark_ice_format_candidate(const zark_ice_candidate &c) {
  std::string line;
  line.reserve(96);
  line += k_candidate;
  line += c.foundation;
  line += " 1 UDP ";
  line += std::to_string(c.priority);
  line += ' ';
  line += c.address;
  line += ' ';
  line += std::to_string(c.port);
  line += " typ ";
  line += type_name(c.type);
  if (c.type != zark_ice_candidate_type::host) line += " raddr 0.0.0.0 rport 0";
  return line;
}

std::string zark_ice_format_description(const zark_ice_description &d) {
  std::string text;
  text += k_ufrag;
  text += d.ufrag;
  text += k_crlf;
  text += k_pwd;
  text += d.pwd;
  text += k_crlf;
  for (const std::string &line : d.candidates) {
    text += line;
    text += k_crlf;
  }
  if (d.gathering_done) {
    text += k_end_of_candidates;
    text += k_crlf;
    text += "a=ice-options:ice2";
  } else {
    text += "a=ice-options:ice2,trickle";
  }
  text += k_crlf;
  return text;
}

bool zark_ice_parse_description(std::string_view text, zark_ice_description *out) {
  zark_ice_description d;
  bool have_ufrag = false, have_pwd = false;
  while (!text.empty()) {
    size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    // A CR left before the LF would become part of the ufrag or pwd and make
    // every connectivity check fail its authentication.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with(k_ufrag)) {
      d.ufrag = line.substr(k_ufrag.size());
      have_ufrag = valid_credential(d.ufrag);
      if (!have_ufrag) return false;
    } else if (line.starts_with(k_pwd)) {
      d.pwd = line.substr(k_pwd.size());
      have_pwd = valid_credential(d.pwd);
      if (!have_pwd) return false;
    } else if (line.starts_with(k_candidate)) {
      d.candidates.emplace_back(line);
    } else if (line == k_end_of_candidates) {
      d.gathering_done = true;
    }
  }
  if (!have_ufrag || !have_pwd) return false;
  *out = std::move(d);
  return true;
}

std::optional<std::string> zark_ice_candidate_line(std::string_view text) {
  std::string_view line = strip_line_ending(text);
  if (!line.starts_with(k_candidate)) return std::nullopt;
  if (line.find_first_of("\r\n\t") != std::string_view::npos) return std::nullopt;
  // <foundation> <component> <transport> <priority> <address> <port> typ <type>
  // [name value]...: the ICE library reads the tokens by position and trips
  // over missing ones, so count them here.
  std::string out(line);
  size_t tokens = 0, transport_at = 0, start = k_candidate.size();
  while (start <= out.size()) {
    size_t end = out.find(' ', start);
    if (end == std::string::npos) end = out.size();
    if (end == start) return std::nullopt;  // empty token: doubled or trailing blank
    std::string_view token(out.data() + start, end - start);
    if (tokens == 2) transport_at = start;
    if (tokens == 6 && token != "typ") return std::nullopt;
    tokens++;
    start = end + 1;
  }
  if (tokens < 8) return std::nullopt;
  // Some stacks write the transport in lower case.
  for (size_t i = transport_at; i < out.size() && out[i] != ' '; i++)
    if (out[i] >= 'a' && out[i] <= 'z') out[i] = char(out[i] - 'a' + 'A');
  return out;
}

bool zark_ice_candidate_is_udp(std::string_view line) {
  size_t first = line.find(' ');
  if (first == std::string_view::npos) return false;
  size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return false;
  return line.substr(second + 1).starts_with("UDP ");
}

bool zark_ice_is_end_of_candidates(std::string_view text) {
  return strip_line_ending(text) == k_end_of_candidates;
}

}  // namespace vel
