/*
 * Country of an exit node, by its origin address: a small table of address
 * ranges ("CIDR CC" lines, IPv4 or IPv6), longest prefix first, else the
 * default country. Also the check and normal form of country codes.
 * Loaded once at start-up; read-only afterwards, so any thread may look up.
 */
#ifndef VELZARK_SIGNAL_COUNTRY_MAP_H
#define VELZARK_SIGNAL_COUNTRY_MAP_H

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vel {

// Two ASCII letters, returned upper-case; nothing for anything else.
std::optional<std::string> normalize_country(const std::string &code);

class country_map {
 public:
  // Parses the table's text. Blank lines and lines starting with '#' are
  // skipped. On a bad line returns -1 with *error naming the line.
  int parse(const std::string &text, std::string *error);
  // Reads and parses a file; -1 with *error when it cannot be read or parsed.
  int load(const std::string &path, std::string *error);

  void set_default(const std::string &country) { m_default = country; }

  // The country of an address text (IPv4, IPv6, or IPv4-mapped IPv6):
  // the longest matching range, else the default; nothing when neither.
  std::optional<std::string> lookup(const std::string &address) const;

  std::size_t size() const { return m_ranges.size(); }

 private:
  struct range {
    std::array<std::uint8_t, 16> prefix;  // IPv4 as IPv4-mapped IPv6
    unsigned bits;                        // of the 128
    std::string country;
  };

  std::vector<range> m_ranges;  // longest prefix first
  std::string m_default;
};

}  // namespace vel

#endif
