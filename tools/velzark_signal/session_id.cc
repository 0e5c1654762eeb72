/*
 * Random version-4 UUID texts for session identifiers. Any thread.
 */
#include "session_id.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

namespace vel {

std::string new_session_id() {
  std::uint8_t bytes[16];
  std::size_t got = 0;
  // getrandom() of up to 256 bytes returns them all unless a signal
  // interrupts it before the pool is ready; a few retries cover that.
  for (int tries = 0; got < sizeof bytes && tries < 8; tries++) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0)
      got += static_cast<std::size_t>(n);
    else if (n < 0 && errno != EINTR)
      break;
  }
  if (got < sizeof bytes) return {};
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant

  static const char hex[] = "0123456789abcdef";
  std::string text;
  text.reserve(kSessionIdLength);
  for (std::size_t i = 0; i < sizeof bytes; i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(hex[bytes[i] >> 4]);
    text.push_back(hex[bytes[i] & 0x0f]);
  }
  return text;
}

}  // namespace vel
