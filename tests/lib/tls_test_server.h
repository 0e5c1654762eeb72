/*
 * Test TLS server for the HTTPS client tests: a thread with an OpenSSL
 * server context on 127.0.0.1 (port chosen by the system) that plays a
 * scripted reply to each connection. The test PKI (a trusted CA, a second
 * untrusted CA and leaf certificates) is made once per process in a
 * temporary directory; making it points SSL_CERT_FILE at the trusted CA.
 * The server thread runs the handler; the test thread only reads results.
 */
#ifndef TLS_TEST_SERVER_H
#define TLS_TEST_SERVER_H

#include <openssl/ssl.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "odr_fd.h"

namespace tls_test {

/* Which certificate the server shows. */
enum class cert_kind {
  localhost,  /* trusted CA, names "localhost" and 127.0.0.1 */
  other_host, /* trusted CA, names "other.example" only */
  untrusted,  /* names "localhost", issued by a CA nobody trusts */
};

/* Makes the test PKI and sets SSL_CERT_FILE (and an empty SSL_CERT_DIR) so
 * that only the test CA is trusted. Call before VHTTPS_init. */
void init_test_pki();

/* One accepted TLS connection, as the handler sees it. */
class connection {
 public:
  connection(SSL *ssl, int fd, const std::atomic<bool> &stopping,
             std::function<void(const std::string &)> on_request)
      : m_ssl(ssl), m_fd(fd), m_stopping(stopping), m_on_request(std::move(on_request)) {}
  /* Reads one request head and the body its Content-Length announces. */
  std::string read_request();
  bool send(std::string_view bytes);
  /* Sends the TLS close alert; the socket is closed after the handler. */
  void close_notify();
  /* Stays silent until the peer closes, the server stops or max_seconds pass. */
  void wait_for_peer_close(double max_seconds);

  SSL *ssl() const { return m_ssl; }
  int fd() const { return m_fd; }

 private:
  SSL *m_ssl;
  int m_fd;
  const std::atomic<bool> &m_stopping;
  std::function<void(const std::string &)> m_on_request;
};

using handler = std::function<void(connection &)>;

/* Common scripts. */
handler reply_and_close(std::string reply);       /* reply, close alert */
handler reply_and_stay_silent(std::string reply); /* reply, then wait for the peer */

class tls_server {
 public:
  tls_server(cert_kind cert, handler script);
  ~tls_server();
  /* Ends the accept loop (a running handler sees the stop) and joins. */
  void stop();
  tls_server(const tls_server &) = delete;
  tls_server &operator=(const tls_server &) = delete;

  int port() const { return m_port; }
  std::string host_port(const char *host = "localhost") const;
  std::string last_request() const;
  std::string last_server_name() const;
  int failed_handshakes() const { return m_failed_handshakes.load(); }

 private:
  void run();
  void serve(int fd);

  SSL_CTX *m_ctx = nullptr;
  odr_fd m_listen_fd;
  int m_port = 0;
  handler m_script;
  std::atomic<bool> m_stopping{false};
  std::atomic<int> m_failed_handshakes{0};
  mutable std::mutex m_mtx;
  std::string m_request;     /* guarded by m_mtx */
  std::string m_server_name; /* guarded by m_mtx */
  std::thread m_thread;
};

}  // namespace tls_test

#endif
