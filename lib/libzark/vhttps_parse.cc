/*
 * Pure parsing of HTTP/1.1 reply heads and chunk-size lines for the HTTPS
 * client's reply reader. No I/O, no logging, no shared state: any thread.
 */
#include "vhttps_parse.h"

#include <stdint.h>
#include <string.h>
#include <strings.h>

#include "vas.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_space_tab(char c) { return c == ' ' || c == '\t'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/* Cuts the line starting at p: its LF and a CR right before it become zero
 * bytes. Returns the start of the next line, or nullptr without a LF. */
char *cut_line(char *p, char *end) {
  char *lf = static_cast<char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
  if (lf == nullptr) return nullptr;
  *lf = '\0';
  if (lf > p && lf[-1] == '\r') lf[-1] = '\0';
  return lf + 1;
}

}  // namespace

int vhttps_head_complete(const char *buf, size_t len) {
  if (len < 2 || buf[len - 1] != '\n') return 0;
  if (buf[len - 2] == '\n') return 1;
  return len >= 3 && buf[len - 2] == '\r' && buf[len - 3] == '\n';
}

int vhttps_split_head(char *head, size_t len, char **hdr) {
  AN(head);
  AN(hdr);
  memset(hdr, 0, VHTTPS_MAX_HDR * sizeof *hdr);
  char *p = head;
  char *const end = head + len;

  while (p < end && is_blank(*p)) p++;
  char *line = p;
  char *next = cut_line(line, end);
  if (next == nullptr) return -1;
  /* The first line is now zero-terminated: protocol, status, reason. */
  if (*p == '\0') return -1;
  hdr[VHTTPS_HDR_PROTO] = p;
  while (*p != '\0' && !is_blank(*p)) p++;
  if (*p == '\0') return -1;
  *p++ = '\0';
  while (is_space_tab(*p)) p++;
  if (*p == '\0' || is_blank(*p)) return -1;
  hdr[VHTTPS_HDR_STATUS] = p;
  while (*p != '\0' && !is_blank(*p)) p++;
  if (*p != '\0') {
    *p++ = '\0';
    while (is_space_tab(*p)) p++;
    if (*p != '\0') hdr[VHTTPS_HDR_REASON] = p;
  }

  int n = VHTTPS_HDR_FIRST_LINE;
  for (line = next; line < end; line = next) {
    next = cut_line(line, end);
    if (next == nullptr) return -1;
    if (*line == '\0') return next == end ? 0 : -1; /* the empty line ends the head */
    if (n >= VHTTPS_MAX_HDR - 1) return -1;         /* keep one NULL after the last */
    hdr[n++] = line;
  }
  return -1;
}

const char *vhttps_find_header(char *const *hdr, const char *name) {
  AN(hdr);
  AN(name);
  const size_t nlen = strlen(name);
  for (int i = VHTTPS_HDR_FIRST_LINE; i < VHTTPS_MAX_HDR && hdr[i] != nullptr; i++) {
    if (strncasecmp(hdr[i], name, nlen) != 0 || hdr[i][nlen] != ':') continue;
    const char *v = hdr[i] + nlen + 1;
    while (is_space_tab(*v)) v++;
    return v;
  }
  return nullptr;
}

int vhttps_parse_chunk_size(const char *line, size_t len, size_t *size, size_t *bad_offset) {
  AN(line);
  AN(size);
  AN(bad_offset);
  size_t value = 0;
  size_t i = 0;
  for (; i < len; i++) {
    int d = hex_value(line[i]);
    if (d < 0) break;
    if (value > (SIZE_MAX >> 4)) {
      *bad_offset = i;
      return -1;
    }
    value = (value << 4) | static_cast<size_t>(d);
  }
  if (i == 0) {
    *bad_offset = 0;
    return -1;
  }
  /* Only blanks may follow the digits: chunk extensions are not taken. */
  for (; i < len; i++) {
    if (!is_blank(line[i])) {
      *bad_offset = i;
      return -1;
    }
  }
  *size = value;
  return 0;
}
