/*
 * Address-range table of exit-node countries. Parsed at start-up on the
 * main thread; lookups from any HTTP worker thread read it only.
 */
#include "country_map.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vel {

namespace {

using address16 = std::array<std::uint8_t, 16>;

// Parses an IPv4 or IPv6 address text into 16 bytes, IPv4 mapped into
// ::ffff:0:0/96 so that one table serves both families.
bool parse_address(const std::string &text, address16 *out, bool *is_v4) {
  in_addr v4;
  // IPv4 is tried first. inet_pton gives network byte order, most significant byte first, which
  // the bytewise prefix comparison relies on.
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    out->fill(0);
    (*out)[10] = 0xff;
    (*out)[11] = 0xff;
    std::memcpy(out->data() + 12, &v4, 4);
    *is_v4 = true;
    return true;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::memcpy(out->data(), &v6, 16);
    *is_v4 = false;
    return true;
  }
  return false;
}

// Compares whole bytes first, then the rest under a mask. An IPv4 /20 is 116 bits here: 14 whole
// bytes, then 4 bits of byte 14 under mask 0xf0. With 0 bits everything matches.
bool prefix_matches(const address16 &address, const address16 &prefix, unsigned bits) {
  unsigned whole = bits / 8, rest = bits % 8;
  if (std::memcmp(address.data(), prefix.data(), whole) != 0) return false;
  // Also keeps 128 bits in range, where whole is 16 and address[16] would lie past the end.
  if (rest == 0) return true;
  std::uint8_t mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (address[whole] & mask) == (prefix[whole] & mask);
}

bool host_bits_clear(const address16 &prefix, unsigned bits) {
  for (unsigned bit = bits; bit < 128; bit++)
    if (prefix[bit / 8] & (0x80 >> (bit % 8))) return false;
  return true;
}

bool parse_bits(const std::string &text, unsigned max, unsigned *bits) {
  // At most three digits and no sign, so std::stoul can neither throw nor overflow.
  if (text.empty() || text.size() > 3 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  unsigned value = static_cast<unsigned>(std::stoul(text));
  if (value > max) return false;
  *bits = value;
  return true;
}

}  // namespace

std::optional<std::string> normalize_country(const std::string &code) {
  if (code.size() != 2) return std::nullopt;
  std::string upper;
  for (char c : code) {
    // Plain ASCII arithmetic, so the result does not depend on the locale.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') return std::nullopt;
    upper.push_back(c);
  }
  return upper;
}

int country_map::parse(const std::string &text, std::string *error) {
  // Filled apart from m_ranges, which is replaced only after the last line parsed: a bad line
  // leaves the former table in force.
  std::vector<range> ranges;
  std::istringstream in(text);
  std::string line;
  for (int number = 1; std::getline(in, line); number++) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream words(line);
    std::string cidr, code, extra;
    if (!(words >> cidr) || cidr[0] == '#') continue;
    auto fail = [&](const std::string &why) {
      *error = "line " + std::to_string(number) + ": " + why + ": " + line;
      return -1;
    };
    if (!(words >> code)) return fail("expected \"CIDR CC\"");
    // A third word is allowed only as the start of a trailing # comment.
    if (words >> extra && extra[0] != '#') return fail("unexpected text after the country code");
    std::optional<std::string> country = normalize_country(code);
    if (!country) return fail("not a two-letter country code");

    std::string::size_type slash = cidr.find('/');
    if (slash == std::string::npos) return fail("missing /prefix-length");
    range r;
    bool is_v4 = false;
    if (!parse_address(cidr.substr(0, slash), &r.prefix, &is_v4))
      return fail("not an IPv4 or IPv6 address");
    unsigned bits = 0;
    if (!parse_bits(cidr.substr(slash + 1), is_v4 ? 32 : 128, &bits))
      return fail("bad prefix length");
    r.bits = is_v4 ? bits + 96 : bits;
    if (!host_bits_clear(r.prefix, r.bits))
      return fail("address has bits set beyond the prefix length");
    r.country = *country;
    ranges.push_back(std::move(r));
  }
  // Longest prefix first lets lookup() stop at its first match. The stable sort keeps file order
  // among equal lengths, so of two lines for the same range the earlier one wins.
  std::stable_sort(ranges.begin(), ranges.end(),
                   [](const range &a, const range &b) { return a.bits > b.bits; });
  m_ranges = std::move(ranges);
  return 0;
}

int country_map::load(const std::string &path, std::string *error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return -1;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    *error = "cannot read " + path;
    return -1;
  }
  std::string why;
  if (parse(text.str(), &why) != 0) {
    *error = path + ": " + why;
    return -1;
  }
  return 0;
}

std::optional<std::string> country_map::lookup(const std::string &address) const {
  address16 a;
  bool is_v4 = false;
  // A text that is no address is not an error: it gets the default country like an address outside
  // all ranges.
  if (parse_address(address, &a, &is_v4)) {
    for (const range &r : m_ranges)
      if (prefix_matches(a, r.prefix, r.bits)) return r.country;
  }
  if (!m_default.empty()) return m_default;
  return std::nullopt;
}

}  // namespace vel
