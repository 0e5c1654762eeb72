/*
 * HTTPS client entry points: the process-wide TLS client context and the
 * GET and POST requests (connect, handshake with chain and host-name
 * verification, one write of the request, reply through the reply reader,
 * body copied to the caller). Any thread may run requests at the same time;
 * each owns its socket, TLS session and buffers.
 */
#include "vhttps.h"

#include <arpa/inet.h>
#include <errno.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include "odr_fd.h"
#include "vas.h"
#include "vhttps_rx.h"
#include "vsb.h"
#include "vss.h"
#include "vtc_log.h"
#include "vtcp.h"

struct ssl_ctx_st *vhttps_ctx = nullptr;

namespace {

struct ssl_deleter {
  void operator()(SSL *ssl) const { SSL_free(ssl); }
};
using ssl_ptr = std::unique_ptr<SSL, ssl_deleter>;

struct conn_deleter {
  void operator()(struct vhttps_conn *c) const { VHTTPS_free(c); }
};
using conn_ptr = std::unique_ptr<struct vhttps_conn, conn_deleter>;

struct free_deleter {
  void operator()(char *p) const { free(p); }
};
using text_ptr = std::unique_ptr<char, free_deleter>;

std::once_flag g_init_once;

enum class method { get, post };

/* Host part of "host:port" for the certificate name check; empty when the
 * text names no host. */
bool host_of(const char *host_port, text_ptr *host) {
  char *addr = nullptr;
  char *port = nullptr;
  int error = 0;
  if (VSS_parse(host_port, &addr, &port, &error) != 0) return false;
  free(port);
  host->reset(addr);
  return addr != nullptr && *addr != '\0';
}

bool is_ip_literal(const char *host) {
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, host, buf) == 1 || inet_pton(AF_INET6, host, buf) == 1;
}

/* Makes the session check the chain and that the certificate names host;
 * names that are not addresses are also sent as server name indication. */
bool expect_peer(SSL *ssl, const char *host) {
  X509_VERIFY_PARAM *param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (is_ip_literal(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host) != 1) return false;
  } else {
    if (SSL_set1_host(ssl, host) != 1) return false;
    if (SSL_set_tlsext_host_name(ssl, host) != 1) return false;
  }
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  return true;
}

void log_connect_failure(struct vtc_handle *vl, method m, const char *host_port, int error,
                         int sys_errno) {
  if (m == method::get)
    vtc_log(vl, 0, "[ERROR] Failed to communicate with server %s: %d %d", host_port, error,
            sys_errno);
  else
    vtc_log(vl, 0, "[ERROR] Failed to communicate with server: %d %d", error, sys_errno);
}

int request(struct vtc_handle *vl, struct vhttps_arg *arg, method m) {
  AN(vl);
  AN(arg);
  AN(arg->host_port);
  AN(arg->url);
  AN(arg->resp_buflen);
  AN(vhttps_ctx);
  const char *headers = arg->headers ? arg->headers : "";
  const char *body = arg->body ? arg->body : "";
  if (m == method::post) arg->stop_reason = VHTTPS_STOP_NONE;

  int error = 0;
  int sys_errno = 0;
  odr_fd fd(VTCP_connect_timeout(arg->host_port, &error, &sys_errno, arg->conn_timeout));
  if (fd.get() < 0) {
    log_connect_failure(vl, m, arg->host_port, error, sys_errno);
    return -1;
  }
  VTCP_blocking(fd.get());
  VTCP_setTimeout(fd.get(), arg->io_timeout);

  vsb_ptr txt(vsb_new(nullptr, nullptr, 0, VSB_AUTOEXTEND));
  AN(txt);
  ssl_ptr ssl(SSL_new(vhttps_ctx));
  AN(ssl);
  /* Records without application data (session tickets after the handshake)
   * must hand control back to the reply reader's readability wait instead of
   * blocking in the read, so that silence and a stop request are seen there. */
  SSL_clear_mode(ssl.get(), SSL_MODE_AUTO_RETRY);

  text_ptr host;
  if (!host_of(arg->host_port, &host)) {
    vtc_log(vl, 0, "VELEC_00213: No host name to verify in %s", arg->host_port);
    return -1;
  }
  if (!expect_peer(ssl.get(), host.get()) || SSL_set_fd(ssl.get(), fd.get()) != 1) {
    vhttps_ssl_error(vl);
    vtc_log(vl, 0, "VELEC_00214: Cannot set up TLS for %s", arg->host_port);
    return -1;
  }

  ERR_clear_error();
  if (SSL_connect(ssl.get()) != 1) {
    long verify = SSL_get_verify_result(ssl.get());
    if (m == method::get)
      vhttps_ssl_error(vl);
    else
      ERR_print_errors_fp(stderr);
    vtc_log(vl, 0, "VELEC_00210: TLS handshake with %s failed: %s", arg->host_port,
            X509_verify_cert_error_string(verify));
    return -1;
  }

  if (m == method::get)
    vsb_printf(txt.get(), "GET %s HTTP/1.1\r\nConnection: close\r\n%s\r\n", arg->url, headers);
  else
    vsb_printf(txt.get(),
               "POST %s HTTP/1.1\r\nContent-Length: %zu\r\nConnection: close\r\n%s\r\n%s", arg->url,
               strlen(body), headers, body);
  if (vsb_finish(txt.get()) != 0) {
    vtc_log(vl, 0, "VELEC_00322: Request to %s not sent: no memory for it.", arg->host_port);
    return -1;
  }
  const int len = static_cast<int>(vsb_len(txt.get()));
  vtc_log(vl, 4, "%.*s", len, vsb_data(txt.get()));

  ERR_clear_error();
  errno = 0;
  int written = SSL_write(ssl.get(), vsb_data(txt.get()), len);
  if (written != len) {
    vtc_log(vl, 0, "[ERROR] VHTTPS_get send(2) failed: %ld %d", static_cast<long>(written), errno);
    return -1;
  }

  if (m == method::post) VTCP_nonblocking(fd.get());

  conn_ptr conn(VHTTPS_allocForSocket(vl, fd.get(), ssl.get(), arg->io_timeout, arg->stop));
  if (VHTTPS_rxbody(conn.get()) != 0) {
    // A caller that stops, or a long poll the server closed, is no error.
    const bool quiet = conn->stop_reason == VHTTPS_STOP_REQUESTED ||
                       (m == method::post && conn->stop_reason == VHTTPS_STOP_CLOSED);
    if (!quiet) vtc_log(vl, 0, "[ERROR] VHTTPS_rxbody error");
    if (m == method::post) arg->stop_reason = conn->stop_reason;
    return -1;
  }

  if (conn->body_len > *arg->resp_buflen) {
    vtc_log(vl, 0, "[ERROR] Not enough buffer space");
    return -1;
  }
  arg->resp_code = static_cast<int>(strtol(conn->resp_hdr[VHTTPS_HDR_STATUS], nullptr, 10));
  *arg->resp_buflen = conn->body_len;
  if (conn->body_len > 0) {
    AN(arg->resp_buf);
    memcpy(arg->resp_buf, conn->body_ptr, conn->body_len);
  }
  return 0;
}

}  // namespace

void VHTTPS_init(void) {
  std::call_once(g_init_once, [] {
    AN(OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS |
                            OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS,
                        nullptr));
    const SSL_METHOD *client_method = TLS_client_method();
    AN(client_method);
    SSL_CTX *ctx = SSL_CTX_new(client_method);
    AN(ctx);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    /* The system trust store; SSL_CERT_FILE and SSL_CERT_DIR replace it. */
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) ERR_clear_error();
    vhttps_ctx = ctx;
  });
}

void vhttps_arg_init(struct vhttps_arg *arg) {
  AN(arg);
  *arg = vhttps_arg{};
}

int VHTTPS_get(struct vtc_handle *vl, struct vhttps_arg *arg) {
  return request(vl, arg, method::get);
}

int VHTTPS_post(struct vtc_handle *vl, struct vhttps_arg *arg) {
  return request(vl, arg, method::post);
}
