/*
 * Blocking HTTPS/1.1 client: one TLS connection per request, "Connection:
 * close", the whole reply read into memory and the body copied into the
 * caller's buffer. Used for every call to the signalling server. Requests
 * are synchronous and may run at the same time on any number of threads;
 * the TLS context is shared read-only after VHTTPS_init. A C++ module of the
 * runtime (libzark.so does not carry it): a request takes its caller's
 * std::stop_token.
 */
#ifndef VHTTPS_H
#define VHTTPS_H

#include <stddef.h>

#include <stop_token>

struct vtc_handle;
struct ssl_ctx_st;

/* The process-wide TLS client context made by VHTTPS_init; read-only after. */
extern struct ssl_ctx_st *vhttps_ctx;

/* Why reading a reply ended early (vhttps_arg.stop_reason). */
#define VHTTPS_STOP_NONE 0
#define VHTTPS_STOP_REQUESTED 1 /* the caller's stop was requested */
#define VHTTPS_STOP_CLOSED 2    /* the server closed the connection */

/*
 * One request. The caller owns the record and every buffer it points to;
 * start from vhttps_arg_init, then fill host_port, url, resp_buf,
 * resp_buflen, and for POST headers and body.
 */
struct vhttps_arg {
  const char *host_port = nullptr; /* "host:port", "[v6]:port" */
  const char *headers = "";        /* extra header lines, each ending "\r\n" */
  const char *url = nullptr;       /* request path, e.g. "/s/listen" */
  const char *body = nullptr;      /* zero-terminated request body (POST only) */
  char *resp_buf = nullptr;        /* reply body goes here, not zero-terminated */
  size_t *resp_buflen = nullptr;   /* in: capacity of resp_buf; out: body length. Never NULL */
  int resp_code = 0;               /* out: the reply's status code */
  int conn_timeout = 10;           /* seconds for connecting */
  int io_timeout = 30;             /* seconds per send/receive call and of reply silence */
  /* A stop request on it aborts a reply being waited for; none by default. */
  std::stop_token stop;
  int stop_reason = 0; /* out, POST only: VHTTPS_STOP_* */
};
typedef struct vhttps_arg vhttps_arg;

/* Makes the process-wide TLS client context. Call once before any request. */
void VHTTPS_init(void);

/* Clears the record; conn_timeout 10, io_timeout 30, headers "". */
void vhttps_arg_init(struct vhttps_arg *arg);

/* 0 when a reply was read and copied (any status code), else -1. */
int VHTTPS_get(struct vtc_handle *vl, struct vhttps_arg *arg);
int VHTTPS_post(struct vtc_handle *vl, struct vhttps_arg *arg);

#endif
