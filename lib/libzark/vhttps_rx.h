/*
 * Reply reader of the HTTPS client: reads one HTTP/1.1 reply from a TLS
 * session into a per-request receive buffer, honouring the silence limit and
 * the caller's stop request. One reader per request, used only by the thread
 * that runs that request.
 */
#ifndef VHTTPS_RX_H
#define VHTTPS_RX_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <stop_token>

#include "vhttps_parse.h"

struct ssl_st;
struct vtc_handle;

#define VHTTPS_NRXBUF 0x200000      /* bytes: the largest reply head and body together, plus 1 */
#define VHTTPS_DEFAULT_RX_TIMEOUT 3 /* seconds of silence when the request names none */

struct vhttps_conn {
  uint32_t magic;
#define VHTTPS_CONN_MAGIC 0x2f02169c
  int fd;
  struct ssl_st *ssl;
  struct vtc_handle *vl;
  char *rxbuf;    /* the held bytes, always followed by a zero byte */
  size_t nrxbuf;  /* size of rxbuf */
  size_t prxbuf;  /* number of bytes held */
  int overflow;   /* a read did not fit into rxbuf */
  char *body_ptr; /* inside rxbuf, after the head */
  size_t body_len;
  char body_len_txt[24];
  char chunk_len_txt[24]; /* size of the last chunk read */
  unsigned timeout;       /* seconds of silence before a read gives up */
  std::stop_token stop;   /* the caller's; may never be requested */
  int stop_reason;        /* VHTTPS_STOP_*: why a read ended early */
  char *req_hdr[VHTTPS_MAX_HDR];
  char *resp_hdr[VHTTPS_MAX_HDR];
};

struct vhttps_conn *VHTTPS_allocForSocket(struct vtc_handle *vl, int fd, struct ssl_st *ssl,
                                          int timeout, std::stop_token stop);
void VHTTPS_free(struct vhttps_conn *c);

/* Reads head and body of a reply. 0, or -1 (stop_reason tells a stop or a
 * close by the server apart from an error). */
int VHTTPS_rxbody(struct vhttps_conn *c);

/* Steps of VHTTPS_rxbody. */
int vhttps_rxhdr(struct vhttps_conn *c);       /* 0 or -1 */
int vhttps_splitheader(struct vhttps_conn *c); /* 0 or -1; the head is rxbuf[0..prxbuf) */
ssize_t vhttps_rxchunk(struct vhttps_conn *c); /* chunk size, or -1 */
/* Reads n bytes after the held ones: 1 all arrived, 0 closed, stopped or
 * silent too long, < 0 failed. */
int vhttps_rxcharForSocket(struct vhttps_conn *c, size_t n);

/* Logs and empties this thread's TLS error queue (at most 100 entries). */
void vhttps_ssl_error(struct vtc_handle *vl);

#endif
