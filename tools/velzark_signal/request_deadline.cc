/*
 * Request deadlines of the signalling server (threads: see the header).
 */
#include "request_deadline.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include "http_routes.h"
#include "signal_log.h"
#include "vlck.h"

namespace vel {

namespace {

// Refusals of one address are logged at most this often.
constexpr std::chrono::seconds kRefusalLogInterval{10};

std::string peer_of(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  char text[INET6_ADDRSTRLEN] = "unknown";
  if (getpeername(fd, reinterpret_cast<sockaddr *>(&ss), &len) == 0) {
    if (ss.ss_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in &>(ss).sin_addr, text, sizeof text);
    else if (ss.ss_family == AF_INET6)
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 &>(ss).sin6_addr, text, sizeof text);
  }
  return origin_address(text);
}

// OpenSSL ex_data slots: on the context, the deadlines object; on each TLS
// session that it armed, the same object, so that freeing the session
// forgets the connection.
// The connection that this thread armed last: the one a worker serves.
thread_local const void *t_armed_here = nullptr;

int g_ctx_slot = -1;
int g_ssl_slot = -1;
std::once_flag g_slots_made;

void on_ssl_free(void *parent, void *ptr, CRYPTO_EX_DATA *, int, long, void *) {
  if (ptr) static_cast<request_deadlines *>(ptr)->forget(parent);
}

void on_tls_info(const SSL *ssl, int where, int) {
  if (!(where & SSL_CB_HANDSHAKE_START) || SSL_get_ex_data(ssl, g_ssl_slot)) return;
  auto *deadlines =
      static_cast<request_deadlines *>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), g_ctx_slot));
  int fd = SSL_get_fd(ssl);
  if (!deadlines || fd < 0) return;
  // OpenSSL hands the callback a const session it owns; marking it is safe.
  SSL_set_ex_data(const_cast<SSL *>(ssl), g_ssl_slot, deadlines);
  deadlines->arm(ssl, fd);
}

}  // namespace

request_deadlines::request_deadlines(std::chrono::milliseconds limit, std::size_t max_per_origin)
    : m_limit(limit), m_cap(max_per_origin, kRefusalLogInterval), m_watchdog([this] { watch(); }) {}

request_deadlines::~request_deadlines() {
  {
    vlck_guard lock(m_mutex);
    m_stopping = true;
  }
  m_changed.notify_all();
  m_watchdog.join();
}

int request_deadlines::attach(SSL_CTX &ctx) {
  std::call_once(g_slots_made, [] {
    g_ctx_slot = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    g_ssl_slot = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, on_ssl_free);
  });
  if (g_ctx_slot < 0 || g_ssl_slot < 0 || SSL_CTX_set_ex_data(&ctx, g_ctx_slot, this) != 1) {
    signal_log(log_level::error, "VELEC_09025: cannot hook request deadlines into TLS");
    return -1;
  }
  SSL_CTX_set_info_callback(&ctx, on_tls_info);
  return 0;
}

void request_deadlines::arm(const void *key, int fd) {
  t_armed_here = key;
  std::string peer = peer_of(fd);
  vlck_guard lock(m_mutex);
  if (m_connections.count(key) != 0) return;
  const clock::time_point now = clock::now();
  origin_cap::decision d = m_cap.admit(peer, now);
  if (d.admitted) {
    m_connections.emplace(key, connection{fd, peer, now + m_limit, false, true});
    m_changed.notify_one();
    return;
  }
  // Known until its TLS session is freed, like any other, but never due
  // and never counted.
  shutdown(fd, SHUT_RDWR);
  m_connections.emplace(key, connection{fd, peer, std::nullopt, true, false});
  m_refused++;
  if (d.log)
    signal_log(log_level::warn,
               "VELEC_09034: connection from %s closed at its start: the address holds %zu "
               "connections, the most one may (%zu more closed since the last line)",
               peer.c_str(), m_cap.max_per_origin(), d.held_back);
}

void request_deadlines::request_read(const void *key) {
  vlck_guard lock(m_mutex);
  auto it = m_connections.find(key);
  if (it != m_connections.end()) it->second.due.reset();
}

void request_deadlines::reply_sent(const void *key) {
  {
    vlck_guard lock(m_mutex);
    auto it = m_connections.find(key);
    if (it == m_connections.end() || it->second.cut) return;
    it->second.due = clock::now() + m_limit;
  }
  m_changed.notify_one();
}

void request_deadlines::forget(const void *key) {
  vlck_guard lock(m_mutex);
  auto it = m_connections.find(key);
  if (it == m_connections.end()) return;
  if (it->second.counted) m_cap.release(it->second.peer);
  m_connections.erase(it);
}

std::string request_deadlines::origin_on_this_thread() {
  vlck_guard lock(m_mutex);
  auto it = m_connections.find(t_armed_here);
  return it == m_connections.end() ? std::string() : it->second.peer;
}

std::size_t request_deadlines::cut_count() {
  vlck_guard lock(m_mutex);
  return m_cut;
}

std::size_t request_deadlines::refused_count() {
  vlck_guard lock(m_mutex);
  return m_refused;
}

void request_deadlines::watch() {
  vlck_guard lock(m_mutex);
  while (!m_stopping) {
    clock::time_point now = clock::now();
    std::optional<clock::time_point> next;
    for (auto &[key, c] : m_connections) {
      if (!c.due) continue;
      if (*c.due > now) {
        if (!next || *c.due < *next) next = c.due;
        continue;
      }
      // Both directions: the worker's read ends at once, and a reply it
      // might still try to write goes nowhere.
      shutdown(c.fd, SHUT_RDWR);
      c.due.reset();
      c.cut = true;
      m_cut++;
      signal_log(log_level::warn,
                 "VELEC_09018: %s sent no whole request within %lld ms; connection closed",
                 c.peer.c_str(), static_cast<long long>(m_limit.count()));
    }
    if (next)
      (void)m_changed.wait_until(m_mutex, *next);
    else
      m_changed.wait(m_mutex);
  }
}

}  // namespace vel
