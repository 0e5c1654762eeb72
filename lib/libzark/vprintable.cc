/*
 * vprintable: log-safe text (see the header).
 */
#include "vprintable.h"

std::string VPRINTABLE(std::string_view text, size_t max) {
  std::string out(text.substr(0, max));
  for (char &ch : out)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '?';
  if (text.size() > max) out += "...";
  return out;
}
