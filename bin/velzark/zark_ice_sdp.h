/*
 * zark_ice_sdp: the text forms of ICE descriptions and candidate lines as
 * they travel through the signalling server, and their parsing. Pure text
 * work: no socket, no lock, no ICE library; any thread.
 *
 * A description is, each line ended by CR LF:
 *   a=ice-ufrag:<ufrag>
 *   a=ice-pwd:<pwd>
 *   a=candidate:... (the candidates gathered so far)
 *   a=end-of-candidates            (once gathering is done)
 *   a=ice-options:ice2,trickle     (or "a=ice-options:ice2" once done)
 */
#ifndef ZARK_ICE_SDP_H
#define ZARK_ICE_SDP_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vel {

enum class zark_ice_candidate_type { host, srflx, prflx, relay };

// One candidate of component 1 over UDP, as a description carries it.
struct zark_ice_candidate {
  std::string foundation;
  uint32_t priority = 0;
  std::string address;  // numeric IPv4 or IPv6 text
  uint16_t port = 0;
  zark_ice_candidate_type type = zark_ice_candidate_type::host;
};

struct zark_ice_description {
  std::string ufrag;
  std::string pwd;
  std::vector<std::string> candidates;  // "a=candidate:..." lines, no line ending
  bool gathering_done = false;          // "a=end-of-candidates" seen or to be written
};

// "a=candidate:<foundation> 1 UDP <priority> <address> <port> typ <type>",
// without a line ending. Reflexive and relayed candidates carry
// " raddr 0.0.0.0 rport 0" so a peer never learns the LAN address behind them.
std::string zark_ice_format_candidate(const zark_ice_candidate &c);

// The description text as above, every line ended by CR LF.
std::string zark_ice_format_description(const zark_ice_description &d);

// Reads a remote description written with CR LF or LF line endings, with or
// without a final one. Lines other than the ICE attributes are ignored.
// Returns false when the ufrag or the pwd is missing or malformed.
bool zark_ice_parse_description(std::string_view text, zark_ice_description *out);

// One remote candidate line with its CR LF or LF ending (if any) removed and
// its transport in upper case. Empty when the text is not one well-formed
// "a=candidate:" line (at least the eight fields up to the type).
std::optional<std::string> zark_ice_candidate_line(std::string_view text);

// Whether a line from zark_ice_candidate_line names the UDP transport.
bool zark_ice_candidate_is_udp(std::string_view line);

// Whether the text is the "a=end-of-candidates" line (with or without ending).
bool zark_ice_is_end_of_candidates(std::string_view text);

}  // namespace vel

#endif
