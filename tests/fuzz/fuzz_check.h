/*
 * What the fuzz targets share: a check that ends the run with a message when
 * a parser breaks a promise of its interface (libFuzzer then keeps the
 * input), and the splitting of one input into records.
 * Threads: the fuzzer's thread.
 */
#ifndef FUZZ_CHECK_H
#define FUZZ_CHECK_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string_view>
#include <vector>

#define FUZZ_CHECK(cond)                                                         \
  do {                                                                           \
    if (!(cond)) {                                                               \
      fprintf(stderr, "%s:%d: broken promise: %s\n", __FILE__, __LINE__, #cond); \
      abort();                                                                   \
    }                                                                            \
  } while (0)

namespace vel::fuzz {

inline std::string_view as_text(const uint8_t *data, size_t size) {
  return std::string_view(reinterpret_cast<const char *>(data), size);
}

// The parts of text between separators, at most max of them (the last one
// keeps the rest), so one input can carry a sequence of messages.
inline std::vector<std::string_view> split(std::string_view text, char separator, size_t max) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < max) {
    size_t at = text.find(separator);
    if (at == std::string_view::npos) break;
    parts.push_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  parts.push_back(text);
  return parts;
}

}  // namespace vel::fuzz

#endif
