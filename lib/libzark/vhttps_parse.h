/*
 * Pure parsing of HTTP/1.1 reply heads and chunk-size lines for the HTTPS
 * client's reply reader. No I/O, no logging, no shared state: any thread.
 */
#ifndef VHTTPS_PARSE_H
#define VHTTPS_PARSE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Entries of a split reply head: 0 protocol, 1 status token, 2 reason (may
 * be NULL), 3.. header lines, then at least one NULL. */
#define VHTTPS_MAX_HDR 50
#define VHTTPS_HDR_PROTO 0
#define VHTTPS_HDR_STATUS 1
#define VHTTPS_HDR_REASON 2
#define VHTTPS_HDR_FIRST_LINE 3

/* Non-zero when the len bytes end in two line feeds, each of which may be
 * preceded by a carriage return: the end of a reply head. */
int vhttps_head_complete(const char *buf, size_t len);

/*
 * Splits the len-byte head (as found by vhttps_head_complete) in place into
 * hdr[VHTTPS_MAX_HDR], which is cleared first: separators and line ends
 * become zero bytes. 0, or -1 when there is no status token on the first
 * line, more header lines than the table holds, no empty line, or bytes
 * after the empty line.
 */
int vhttps_split_head(char *head, size_t len, char **hdr);

/* Value of the header whose name matches (any case) and is directly
 * followed by ':'; leading spaces and tabs skipped. NULL when absent. */
const char *vhttps_find_header(char *const *hdr, const char *name);

/*
 * Size of a chunk from its size line: hexadecimal digits followed by
 * nothing but blanks. 0 with *size set, or -1 with *bad_offset at the
 * offending character (no digit, an extension, a size too large).
 */
int vhttps_parse_chunk_size(const char *line, size_t len, size_t *size, size_t *bad_offset);

#ifdef __cplusplus
}
#endif

#endif
