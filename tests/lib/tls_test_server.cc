/*
 * Test TLS server and test PKI for the HTTPS client tests. The PKI is made
 * once per process with the OpenSSL API; each server owns a listening
 * socket on 127.0.0.1 and one thread that accepts connections one after
 * another and runs the scripted handler on each.
 */
#include "tls_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace tls_test {
namespace {

// The accept loop and a handler waiting for its peer both poll in slices of this length and look
// at m_stopping between slices, so an idle server notices stop() within about 100 ms.
constexpr int kAcceptSliceMs = 100;
// Bounds each blocking socket read and write, so that a client that stalls in the handshake or in
// its request cannot hold the only server thread forever.
constexpr int kServerIoSeconds = 5;
constexpr size_t kMaxRequest = 64 * 1024;

// Prints this thread's OpenSSL error queue before throwing, because the exception text names only
// the step that failed.
void require(bool ok, const char *what) {
  if (!ok) {
    ERR_print_errors_fp(stderr);
    throw std::runtime_error(what);
  }
}

struct pkey_deleter {
  void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct x509_deleter {
  void operator()(X509 *x) const { X509_free(x); }
};
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_deleter>;
using x509_ptr = std::unique_ptr<X509, x509_deleter>;

// The context gives the extension code both certificates: "hash" is computed from the subject's
// public key and "keyid" is taken from the issuer. The public key must therefore be set before
// this is called.
void add_ext(X509 *cert, X509 *issuer, int nid, const char *value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  require(ext != nullptr, "certificate extension");
  require(X509_add_ext(cert, ext, -1) == 1, "add extension");
  // X509_add_ext stores a copy, so this object still has to be freed here.
  X509_EXTENSION_free(ext);
}

/* issuer == nullptr: self-signed CA. */
x509_ptr make_cert(EVP_PKEY *key, const char *cn, X509 *issuer, EVP_PKEY *issuer_key,
                   const char *san) {
  // Gives each certificate its own serial number. The counter has no lock; make_cert is called
  // only from the test_pki constructor, which runs once under the guard of a local static.
  static long serial = 1;
  x509_ptr cert(X509_new());
  require(cert != nullptr, "X509_new");
  X509 *x = cert.get();
  // The version field counts from zero, so 2 means X.509 version 3, the one that may carry
  // extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 7 * 86400);
  require(X509_set_pubkey(x, key) == 1, "set pubkey");
  X509_NAME *name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn),
                             -1, -1, 0);
  // A CA is its own signer. Its subject name has to be filled in before this point, since the
  // issuer name is copied from it.
  X509 *signer = issuer ? issuer : x;
  X509_set_issuer_name(x, X509_get_subject_name(signer));
  add_ext(x, signer, NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    add_ext(x, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // This is copied from the issuer's subject key identifier, so a CA must have received its
    // "hash" extension before it issues leaves.
    add_ext(x, signer, NID_authority_key_identifier, "keyid");
    add_ext(x, signer, NID_basic_constraints, "CA:FALSE");
    add_ext(x, signer, NID_key_usage, "critical,digitalSignature");
    add_ext(x, signer, NID_ext_key_usage, "serverAuth");
    add_ext(x, signer, NID_subject_alt_name, san);
  }
  // Signing comes last because the signature covers all the fields and extensions above. X509_sign
  // returns the signature length, hence the test for more than zero.
  require(X509_sign(x, issuer ? issuer_key : key, EVP_sha256()) > 0, "sign");
  return cert;
}

// All leaves share leaf_key, so a server loads the same private key whichever certificate it
// shows. Both CAs carry the same subject name but different keys: a client cannot reject the
// untrusted leaf by its issuer name, only by key identifier or signature.
struct test_pki {
  std::filesystem::path dir;
  pkey_ptr ca_key, rogue_key, leaf_key;
  x509_ptr ca, rogue_ca, leaf_localhost, leaf_other, leaf_untrusted;

  test_pki() {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vhttps_pki.XXXXXX";
    require(mkdtemp(tmpl) != nullptr, "mkdtemp");
    dir = tmpl;
    ca_key.reset(EVP_EC_gen("P-256"));
    rogue_key.reset(EVP_EC_gen("P-256"));
    leaf_key.reset(EVP_EC_gen("P-256"));
    require(ca_key && rogue_key && leaf_key, "key generation");
    ca = make_cert(ca_key.get(), "Velzark Test CA", nullptr, nullptr, nullptr);
    rogue_ca = make_cert(rogue_key.get(), "Velzark Test CA", nullptr, nullptr, nullptr);
    leaf_localhost = make_cert(leaf_key.get(), "localhost", ca.get(), ca_key.get(),
                               "DNS:localhost,IP:127.0.0.1");
    leaf_other =
        make_cert(leaf_key.get(), "other.example", ca.get(), ca_key.get(), "DNS:other.example");
    leaf_untrusted = make_cert(leaf_key.get(), "localhost", rogue_ca.get(), rogue_key.get(),
                               "DNS:localhost,IP:127.0.0.1");

    const std::string ca_file = (dir / "ca.pem").string();
    FILE *f = fopen(ca_file.c_str(), "w");
    require(f != nullptr, "open ca.pem");
    PEM_write_X509(f, ca.get());
    fclose(f);
    // An empty directory takes the place of the system's certificate directory, so that no CA
    // installed on the machine is found through it.
    std::filesystem::create_directory(dir / "certs");
    setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
    setenv("SSL_CERT_DIR", (dir / "certs").c_str(), 1);
  }
  ~test_pki() {
    // The error_code overload reports failure without throwing, which matters in a destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // The pointer stays owned by the PKI. The localhost case leaves the switch and shares the final
  // return, so the function has a result for every path.
  X509 *leaf(cert_kind kind) const {
    switch (kind) {
      case cert_kind::other_host:
        return leaf_other.get();
      case cert_kind::untrusted:
        return leaf_untrusted.get();
      case cert_kind::localhost:
        break;
    }
    return leaf_localhost.get();
  }
};

// The first call builds the PKI; the language makes concurrent first calls wait for it. If the
// constructor throws, the next call tries again.
test_pki &pki() {
  static test_pki instance;
  return instance;
}

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

void init_test_pki() {
  /* A client that gives up early must not kill the test with SIGPIPE. */
  signal(SIGPIPE, SIG_IGN);
  pki();
}

// Reads until got holds want bytes. The target starts at the limit, becomes the head length once
// the empty line is found, and grows by Content-Length: a 40-byte head announcing 5 bytes gives
// 45. Without that header the body is not waited for.
std::string connection::read_request() {
  std::string got;
  char buf[4096];
  size_t head_end = std::string::npos;
  size_t want = kMaxRequest;
  while (got.size() < want && got.size() < kMaxRequest) {
    int r = SSL_read(m_ssl, buf, sizeof buf);
    // End of stream, an error and the receive timeout all end the read; what has arrived so far is
    // still reported and returned.
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
    if (head_end == std::string::npos) {
      // Searches from the start each time, so an empty line split over two reads is found.
      head_end = got.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      head_end += 4;
      want = head_end;
      const std::string head = got.substr(0, head_end);
      // Starts behind the first line end and so skips the request line. After the last line end
      // the pointer is at the terminating zero, where the comparison simply fails.
      for (size_t p = 0; (p = head.find("\r\n", p)) != std::string::npos;) {
        p += 2;
        if (strncasecmp(head.c_str() + p, "content-length:", 15) == 0)
          want = head_end + strtoul(head.c_str() + p + 15, nullptr, 10);
      }
    }
  }
  // Stored before the handler gets to reply, so a test that has seen the reply can already read
  // this request through last_request().
  m_on_request(got);
  return got;
}

bool connection::send(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    int r = SSL_write(m_ssl, bytes.data() + done, static_cast<int>(bytes.size() - done));
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

// A single call sends our alert and does not wait for the peer's.
void connection::close_notify() { SSL_shutdown(m_ssl); }

void connection::wait_for_peer_close(double max_seconds) {
  const double deadline = now_seconds() + max_seconds;
  while (!m_stopping.load() && now_seconds() < deadline) {
    struct pollfd pfd = {m_fd, POLLIN, 0};
    if (poll(&pfd, 1, kAcceptSliceMs) <= 0) continue;
    char b;
    // Peeking leaves the byte in the socket; consuming it here would break the TLS record that
    // SSL_read needs whole.
    if (recv(m_fd, &b, 1, MSG_PEEK) <= 0) return; /* closed or reset */
    char buf[256];
    // Data from the peer is read and dropped; a close alert ends the wait.
    if (SSL_read(m_ssl, buf, sizeof buf) <= 0) return;
  }
}

handler reply_and_close(std::string reply) {
  return [reply](connection &c) {
    c.read_request();
    c.send(reply);
    c.close_notify();
  };
}

handler reply_and_stay_silent(std::string reply) {
  return [reply](connection &c) {
    c.read_request();
    c.send(reply);
    c.wait_for_peer_close(60);
  };
}

// Port 0 lets the system pick a free port, which getsockname then reads back.
tls_server::tls_server(cert_kind cert, handler script) : m_script(std::move(script)) {
  init_test_pki();
  m_ctx = SSL_CTX_new(TLS_server_method());
  require(m_ctx != nullptr, "SSL_CTX_new");
  require(SSL_CTX_use_certificate(m_ctx, pki().leaf(cert)) == 1, "use certificate");
  require(SSL_CTX_use_PrivateKey(m_ctx, pki().leaf_key.get()) == 1, "use key");

  m_listen_fd.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  require(m_listen_fd.valid(), "socket");
  struct sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  require(bind(m_listen_fd.get(), reinterpret_cast<struct sockaddr *>(&sin), sizeof sin) == 0,
          "bind");
  require(listen(m_listen_fd.get(), 8) == 0, "listen");
  socklen_t len = sizeof sin;
  require(getsockname(m_listen_fd.get(), reinterpret_cast<struct sockaddr *>(&sin), &len) == 0,
          "getsockname");
  m_port = ntohs(sin.sin_port);
  // Started last, because run() uses the context, the socket and the script at once. Clients that
  // connect earlier wait in the listen backlog.
  m_thread = std::thread([this] { run(); });
}

// May be called again: after the join the thread is no longer joinable, so the destructor's call
// does nothing more.
void tls_server::stop() {
  m_stopping.store(true);
  if (m_thread.joinable()) m_thread.join();
}

tls_server::~tls_server() {
  // The thread must be gone before the context is freed, as serve() makes its SSL objects from it.
  stop();
  SSL_CTX_free(m_ctx);
}

std::string tls_server::host_port(const char *host) const {
  return std::string(host) + ":" + std::to_string(m_port);
}

std::string tls_server::last_request() const {
  std::lock_guard<std::mutex> lock(m_mtx);
  return m_request;
}

std::string tls_server::last_server_name() const {
  std::lock_guard<std::mutex> lock(m_mtx);
  return m_server_name;
}

void tls_server::run() {
  while (!m_stopping.load()) {
    struct pollfd pfd = {m_listen_fd.get(), POLLIN, 0};
    if (poll(&pfd, 1, kAcceptSliceMs) <= 0) continue;
    int fd = accept4(m_listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serve(fd);
    // SSL_set_fd leaves the descriptor with the caller, so freeing the SSL object in serve() does
    // not close it.
    close(fd);
  }
}

void tls_server::serve(int fd) {
  struct timeval tv = {kServerIoSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(m_ctx), &SSL_free);
  if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_accept(ssl.get()) != 1) {
    m_failed_handshakes++;
    ERR_clear_error();
    return;
  }
  const char *sni = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name);
  {
    // Reached only after a successful handshake, so a failed one leaves the previous name in
    // place. A client that sends no server name stores an empty string.
    std::lock_guard<std::mutex> lock(m_mtx);
    m_server_name = sni ? sni : "";
  }
  connection conn(ssl.get(), fd, m_stopping, [this](const std::string &request) {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_request = request;
  });
  // The script runs on the server thread and must not let an exception out, which would end the
  // whole process.
  m_script(conn);
  ERR_clear_error();
}

}  // namespace tls_test
