/*
 * Reply reader of the HTTPS client: reads one HTTP/1.1 reply (head, then a
 * body delimited by Content-Length, chunked encoding or the server's close)
 * from a TLS session into a per-request receive buffer. Runs on the thread
 * of the request that owns the reader; the only state shared with other
 * threads is the caller's stop token, which is only read.
 */
#include "vhttps_rx.h"

#include <errno.h>
#include <limits.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "odr.h"
#include "vas.h"
#include "vhttps.h"
#include "vtc_log.h"

namespace {

/* A stop request is looked for this often while a reply is awaited, so an
 * owner that stops (a mode switch) is not held up by a long poll. */
constexpr int kPollSliceMs = 200;
// With 200 ms slices this is 5, so a limit of 3 seconds is reached after 15 silent polls in a row.
constexpr unsigned kSlicesPerSecond = 1000 / kPollSliceMs;
constexpr int kMaxSslErrors = 100;
constexpr size_t kSslErrorText = 1024;
constexpr unsigned kWantWriteSleepMs = 100;

bool stop_requested(const struct vhttps_conn *c) { return c->stop.stop_requested(); }

// Sets the count and the closing zero byte together. n must stay below nrxbuf, since the zero goes
// to rxbuf[n]; a smaller n than before drops the bytes at the end.
void hold_byte_count(struct vhttps_conn *c, size_t n) {
  c->prxbuf = n;
  c->rxbuf[n] = '\0';
}

/* A peer that drops the connection without a TLS close alert is treated as
 * an ordinary close, as a server that ends the reply by closing does. */
bool closed_by_peer(int r, int kind) {
  if (kind == SSL_ERROR_ZERO_RETURN) return true;
  if (kind == SSL_ERROR_SYSCALL && r == 0 && ERR_peek_error() == 0) return true;
  // Some OpenSSL releases report the missing close alert as a protocol error with this reason. The
  // queue is emptied here because the close is not going to be logged as an error.
  if (kind == SSL_ERROR_SSL &&
      ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    ERR_clear_error();
    return true;
  }
  return false;
}

}  // namespace

// The reader owns only itself and rxbuf. VHTTPS_free neither closes fd nor frees ssl, so both stay
// with the caller. A timeout of zero or less selects the default.
struct vhttps_conn *VHTTPS_allocForSocket(struct vtc_handle *vl, int fd, struct ssl_st *ssl,
                                          int timeout, std::stop_token stop) {
  AN(vl);
  AN(ssl);
  struct vhttps_conn *c = new vhttps_conn{};
  c->magic = VHTTPS_CONN_MAGIC;
  c->fd = fd;
  c->ssl = ssl;
  c->vl = vl;
  c->nrxbuf = VHTTPS_NRXBUF;
  c->rxbuf = static_cast<char *>(malloc(c->nrxbuf));
  AN(c->rxbuf);
  hold_byte_count(c, 0);
  c->timeout = timeout > 0 ? static_cast<unsigned>(timeout) : VHTTPS_DEFAULT_RX_TIMEOUT;
  c->stop = std::move(stop);
  c->stop_reason = VHTTPS_STOP_NONE;
  return c;
}

void VHTTPS_free(struct vhttps_conn *c) {
  if (c == nullptr) return;
  CHECK_MAGIC(c, VHTTPS_CONN_MAGIC);
  free(c->rxbuf);
  c->magic = 0;
  delete c;
}

void vhttps_ssl_error(struct vtc_handle *vl) {
  char text[kSslErrorText];
  for (int i = 0; i < kMaxSslErrors; i++) {
    unsigned long e = ERR_get_error();
    if (e == 0) break;
    ERR_error_string_n(e, text, sizeof text);
    vtc_log(vl, 1, "ssl_error: %lu %s", e, text);
  }
}

int vhttps_rxcharForSocket(struct vhttps_conn *c, size_t n) {
  CHECK_MAGIC(c, VHTTPS_CONN_MAGIC);
  assert_(c->timeout > 0);
  // Checked before anything is read, so a request that does not fit leaves the held bytes
  // untouched. One byte is kept for the closing zero: an empty 2097152-byte buffer takes at most
  // 2097151.
  if (n >= c->nrxbuf - c->prxbuf) {
    c->overflow = 1;
    vtc_log(c->vl, 0, "VELEC_00211: HTTP reply larger than %zu bytes (fd:%d)", c->nrxbuf - 1,
            c->fd);
    return -1;
  }

  unsigned idle_slices = 0;
  while (n > 0) {
    /* Bytes the TLS layer already decrypted do not make the socket readable. */
    if (SSL_pending(c->ssl) <= 0) {
      struct pollfd pfd = {c->fd, POLLIN, 0};
      int r = poll(&pfd, 1, kPollSliceMs);
      if (r == 0) {
        if (stop_requested(c)) {
          c->stop_reason = VHTTPS_STOP_REQUESTED;
          vtc_log(c->vl, 2, "Stopping the HTTP request.");
          return 0;
        }
        // Only silence counts: the counter returns to zero whenever bytes arrive, so a slow but
        // steady reply may take longer than the limit. stop_reason stays unchanged here, which
        // lets vhttps_rxhdr log a timeout as an error.
        if (++idle_slices >= c->timeout * kSlicesPerSecond) {
          vtc_log(c->vl, 0, "HTTP rx timeout (fd:%d %u ms)", c->fd, c->timeout);
          return 0;
        }
        continue;
      }
      if (r < 0) {
        if (errno == EINTR) continue;
        int e = errno;
        vtc_log(c->vl, 0, "HTTP rx failed (fd:%d poll: %s)", c->fd, strerror(e));
        return -1;
      }
    }

    // SSL_get_error also looks at this thread's error queue, so an entry left by an earlier call
    // could make this read look failed.
    ERR_clear_error();
    int want = n > INT_MAX ? INT_MAX : static_cast<int>(n);
    int r = SSL_read(c->ssl, c->rxbuf + c->prxbuf, want);
    // Saved at once, because the calls before the log line below may change errno.
    int read_errno = errno;
    if (r > 0) {
      hold_byte_count(c, c->prxbuf + static_cast<size_t>(r));
      n -= static_cast<size_t>(r);
      idle_slices = 0;
      continue;
    }
    int kind = SSL_get_error(c->ssl, r);
    if (closed_by_peer(r, kind)) {
      c->stop_reason = VHTTPS_STOP_CLOSED;
      return 0;
    }
    // The bytes that arrived did not yet yield application data, for example part of a TLS record.
    // Back to poll, without resetting the silence count.
    if (kind == SSL_ERROR_WANT_READ) continue;
    if (kind == SSL_ERROR_WANT_WRITE) {
      vtc_log(c->vl, 0, "want write");
      ODR_msleep(kWantWriteSleepMs);
      return -1;
    }
    vhttps_ssl_error(c->vl);
    vtc_log(c->vl, 0, " %s:%d (error %d)", "vhttps_rxcharForSocket", 202, kind);
    vtc_log(c->vl, 0, "HTTP rx failed (fd:%d read: %s)", c->fd, strerror(read_errno));
    return -1;
  }
  return 1;
}

// Reads byte by byte so that it stops exactly at the empty line. No body byte gets into the
// buffer, and prxbuf is then the length of the head.
int vhttps_rxhdr(struct vhttps_conn *c) {
  CHECK_MAGIC(c, VHTTPS_CONN_MAGIC);
  hold_byte_count(c, 0);
  do {
    if (vhttps_rxcharForSocket(c, 1) != 1) {
      if (c->stop_reason != VHTTPS_STOP_REQUESTED && c->stop_reason != VHTTPS_STOP_CLOSED)
        vtc_log(c->vl, 0, "[ERROR] vhttps_rxhdr error.");
      return -1;
    }
  } while (!vhttps_head_complete(c->rxbuf, c->prxbuf));
  vtc_dump(c->vl, 4, "rxhdr", c->rxbuf, static_cast<int>(c->prxbuf));
  return 0;
}

int vhttps_splitheader(struct vhttps_conn *c) {
  CHECK_MAGIC(c, VHTTPS_CONN_MAGIC);
  if (vhttps_split_head(c->rxbuf, c->prxbuf, c->resp_hdr) != 0) return -1;
  if (vtc_verbose >= 4) {
    for (int i = 0; i < VHTTPS_MAX_HDR; i++) {
      // Only from the first header line on does a NULL end the table; before that it is just an
      // entry without a value.
      if (i >= VHTTPS_HDR_FIRST_LINE && c->resp_hdr[i] == nullptr) break;
      if (c->resp_hdr[i] == nullptr) continue; /* a missing reason phrase */
      char tag[16];
      snprintf(tag, sizeof tag, "http[%2d] ", i);
      vtc_dump(c->vl, 4, tag, c->resp_hdr[i], -1);
    }
  }
  return 0;
}

// Appends one chunk's data to the held bytes and drops its framing, so that successive chunks lie
// end to end. With 200 bytes held, the line "1a" CR LF fills 200 to 203, the count goes back to
// 200, 26 data bytes bring it to 226, and the two tail bytes are read and dropped. The next chunk
// starts at 226.
ssize_t vhttps_rxchunk(struct vhttps_conn *c) {
  CHECK_MAGIC(c, VHTTPS_CONN_MAGIC);
  const size_t line_start = c->prxbuf;
  do {
    if (vhttps_rxcharForSocket(c, 1) != 1) return -1;
  } while (c->rxbuf[c->prxbuf - 1] != '\n');
  const char *line = c->rxbuf + line_start;
  const size_t line_len = c->prxbuf - line_start;
  vtc_dump(c->vl, 4, "len", line, static_cast<int>(line_len));

  size_t size = 0;
  size_t bad = 0;
  if (vhttps_parse_chunk_size(line, line_len, &size, &bad) != 0) {
    vtc_log(c->vl, 0, "chunked fail %02x @ %d", static_cast<unsigned char>(line[bad]),
            static_cast<int>(bad));
    return -1;
  }
  snprintf(c->chunk_len_txt, sizeof c->chunk_len_txt, "%zu", size);
  // The data overwrites the size line from here on, so line must not be used any more.
  hold_byte_count(c, line_start);

  if (size > 0 && vhttps_rxcharForSocket(c, size) != 1) return -1;
  const size_t tail = c->prxbuf;
  // The line end after the data is read for the zero-size chunk too.
  if (vhttps_rxcharForSocket(c, 2) != 1) return -1;
  const unsigned char t0 = static_cast<unsigned char>(c->rxbuf[tail]);
  const unsigned char t1 = static_cast<unsigned char>(c->rxbuf[tail + 1]);
  if (t0 != '\r' && t0 != '\n') vtc_log(c->vl, 0, "Wrong chunk tail[0] = %02x", t0);
  if (t1 != '\r' && t1 != '\n') vtc_log(c->vl, 0, "Wrong chunk tail[1] = %02x", t1);
  hold_byte_count(c, tail);
  return static_cast<ssize_t>(size);
}

int VHTTPS_rxbody(struct vhttps_conn *c) {
  CHECK_MAGIC(c, VHTTPS_CONN_MAGIC);
  if (vhttps_rxhdr(c) != 0) return -1;
  // Taken now because every body read moves prxbuf on.
  const size_t head_len = c->prxbuf;
  if (vhttps_splitheader(c) != 0) {
    vtc_log(c->vl, 0, "VELEC_00212: Malformed HTTP reply head (fd:%d)", c->fd);
    return -1;
  }
  c->body_ptr = c->rxbuf + head_len;

  // The values found point into the head part of rxbuf. They stay valid during the body reads,
  // which write only behind the head.
  const char *content_length = vhttps_find_header(c->resp_hdr, "content-length");
  const char *transfer_encoding = vhttps_find_header(c->resp_hdr, "transfer-encoding");
  if (content_length != nullptr) {
    unsigned long want = strtoul(content_length, nullptr, 0);
    if (vhttps_rxcharForSocket(c, want) != 1) return -1;
  } else if (transfer_encoding != nullptr && strcmp(transfer_encoding, "chunked") == 0) {
    for (;;) {
      ssize_t size = vhttps_rxchunk(c);
      if (size < 0) return -1;
      if (size == 0) break;
    }
  } else if (strcmp(c->resp_hdr[VHTTPS_HDR_STATUS], "200") == 0) {
    /* No length given: the body runs until the server stops sending. */
    while (vhttps_rxcharForSocket(c, 1) == 1) {
    }
    // A full buffer ends the loop above just as a close does; the flag keeps such a cut body from
    // being returned as a whole one.
    if (c->overflow) return -1;
  }

  // Chunk size lines and tails are already gone from the buffer, so the difference counts body
  // bytes alone. It is 0 for a reply without a length whose status is not 200.
  c->body_len = c->prxbuf - head_len;
  snprintf(c->body_len_txt, sizeof c->body_len_txt, "%zu", c->body_len);
  return 0;
}
