/*
 * Fuzz target: the HTTPS client's reply head and chunk-size parsing, fed as
 * the reply reader feeds them. The input is a reply as it comes off the
 * wire: the head is what precedes the first end of head that
 * vhttps_head_complete finds (byte by byte, as the reader grows its buffer),
 * the lines after it are taken as chunk-size lines.
 */
#include <string.h>

#include <memory>
#include <string_view>

#include "fuzz_check.h"
#include "vhttps_parse.h"

namespace {

// The reader keeps a zero byte after the bytes it holds; an exact-size copy
// lets the sanitizer see any read past it.
std::unique_ptr<char[]> held_copy(const uint8_t *data, size_t len) {
  std::unique_ptr<char[]> buf(new char[len + 1]);
  memcpy(buf.get(), data, len);
  buf[len] = '\0';
  return buf;
}

// Entries of a split head must point into it and stop with a NULL.
void check_split(const char *head, size_t len, char **hdr) {
  FUZZ_CHECK(hdr[VHTTPS_HDR_PROTO] != nullptr && hdr[VHTTPS_HDR_STATUS] != nullptr);
  FUZZ_CHECK(hdr[VHTTPS_MAX_HDR - 1] == nullptr);
  for (int i = 0; i < VHTTPS_MAX_HDR; i++) {
    if (hdr[i] == nullptr) continue;
    FUZZ_CHECK(hdr[i] >= head && hdr[i] < head + len);
    FUZZ_CHECK(strlen(hdr[i]) < len);
  }
  FUZZ_CHECK(*hdr[VHTTPS_HDR_STATUS] != '\0');
}

void parse_head(const uint8_t *data, size_t len) {
  std::unique_ptr<char[]> head = held_copy(data, len);
  char *hdr[VHTTPS_MAX_HDR];
  if (vhttps_split_head(head.get(), len, hdr) != 0) return;
  check_split(head.get(), len, hdr);
  for (const char *name : {"content-length", "transfer-encoding", "connection", ""}) {
    const char *value = vhttps_find_header(hdr, name);
    if (value != nullptr) FUZZ_CHECK(value >= head.get() && value <= head.get() + len);
  }
}

void parse_chunk_lines(std::string_view rest) {
  for (std::string_view line : vel::fuzz::split(rest, '\n', 64)) {
    // The reader hands over each line with its line feed.
    size_t len = line.size() + (line.data() + line.size() < rest.data() + rest.size() ? 1 : 0);
    std::unique_ptr<char[]> copy = held_copy(reinterpret_cast<const uint8_t *>(line.data()), len);
    size_t size = 0, bad = 0;
    if (vhttps_parse_chunk_size(copy.get(), len, &size, &bad) != 0 && len > 0)
      FUZZ_CHECK(bad < len);  // the reader logs the byte at bad
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::unique_ptr<char[]> all = held_copy(data, size);
  size_t head_len = 0;
  for (size_t n = 1; n <= size && head_len == 0; n++)
    if (vhttps_head_complete(all.get(), n)) head_len = n;
  // A reply without an end of head is still split, as a head cut short.
  parse_head(data, head_len > 0 ? head_len : size);
  parse_chunk_lines(vel::fuzz::as_text(data + head_len, size - head_len));
  return 0;
}
