/*
 * Session identifiers of the reference signalling server: random version-4
 * UUID texts. Whoever holds one may post and fetch that session's
 * candidates, so they come from the kernel's random source. Any thread.
 */
#ifndef VELZARK_SIGNAL_SESSION_ID_H
#define VELZARK_SIGNAL_SESSION_ID_H

#include <cstddef>
#include <string>

namespace vel {

inline constexpr std::size_t kSessionIdLength = 36;  // 8-4-4-4-12 hex digits

// A new identifier, or the empty text when no random bytes could be had.
std::string new_session_id();

}  // namespace vel

#endif
