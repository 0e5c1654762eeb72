/*
 * vprintable: outside text (a peer's message, a host name from a request)
 * made fit for a log line, so that it can neither forge lines nor steer a
 * terminal. No state, no threads.
 */
#ifndef VPRINTABLE_H
#define VPRINTABLE_H

#include <stddef.h>

#include <string>
#include <string_view>

// The first max bytes of text, every control character (below 0x20, and
// 0x7f) shown as '?', with "..." added when text was longer.
std::string VPRINTABLE(std::string_view text, size_t max = 512);

#endif
