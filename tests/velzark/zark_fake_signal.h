/*
 * zark_fake_signal: a scripted signalling server for the daemon's tests (the
 * TLS test server with the test CA), and a capture of the log lines written
 * to standard output.
 * Threads: the test thread scripts and reads; the server thread answers
 * (its script and record are guarded by the fake server's mutex).
 */
#ifndef ZARK_FAKE_SIGNAL_H
#define ZARK_FAKE_SIGNAL_H

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <stdlib.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tls_test_server.h"
#include "vhttps.h"

namespace vel {

// Makes the test PKI and the HTTPS client's context, which must trust the
// test CA whoever made it first. For a test suite's set-up.
inline void trust_test_ca() {
  tls_test::init_test_pki();
  VHTTPS_init();
  const char *ca = getenv("SSL_CERT_FILE");
  ASSERT_NE(ca, nullptr);
  ASSERT_EQ(SSL_CTX_load_verify_locations(vhttps_ctx, ca, nullptr), 1);
}

inline std::string http_reply(int status, const std::string &body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

inline std::string agent_config_body(const std::string &turn_host) {
  return nlohmann::json{
      {"stun_server", {{"host", "127.0.0.1"}, {"port", 3478}}},
      {"turn_server",
       {{"host", turn_host}, {"port", 3479}, {"username", "velz"}, {"password", "s3cret"}}}}
      .dump();
}

// A signalling server that answers each path with a scripted reply and
// records every request. A path without a script gets 404.
class fake_signal {
 public:
  enum class action { reply, close_without_reply, stay_silent };

  fake_signal()
      : m_server(tls_test::cert_kind::localhost, [this](tls_test::connection &c) { serve(c); }) {
    set("/s/agent_config", 200, agent_config_body(""));
  }

  void set(const std::string &path, int status, const std::string &body) {
    std::lock_guard<std::mutex> lock(m_mu);
    m_script[path] = {action::reply, http_reply(status, body)};
  }
  void set_action(const std::string &path, action a) {
    std::lock_guard<std::mutex> lock(m_mu);
    m_script[path] = {a, ""};
  }
  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_requests;
  }
  std::string last_request() const {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_requests.empty() ? "" : m_requests.back();
  }
  std::string host_port() const { return m_server.host_port("localhost"); }

 private:
  struct step {
    action what = action::reply;
    std::string reply;
  };

  void serve(tls_test::connection &c) {
    std::string request = c.read_request();
    size_t sp1 = request.find(' ');
    size_t sp2 = request.find(' ', sp1 + 1);
    std::string path = sp1 == std::string::npos || sp2 == std::string::npos
                           ? ""
                           : request.substr(sp1 + 1, sp2 - sp1 - 1);
    step s{action::reply, http_reply(404, "{}")};
    {
      std::lock_guard<std::mutex> lock(m_mu);
      m_requests.push_back(request);
      auto it = m_script.find(path);
      if (it != m_script.end()) s = it->second;
    }
    switch (s.what) {
      case action::reply:
        c.send(s.reply);
        c.close_notify();
        break;
      case action::close_without_reply:
        c.close_notify();
        break;
      case action::stay_silent:
        c.wait_for_peer_close(30);
        break;
    }
  }

  mutable std::mutex m_mu;
  std::map<std::string, step> m_script;  // guarded by m_mu
  std::vector<std::string> m_requests;   // guarded by m_mu
  tls_test::tls_server m_server;         // last: its thread stops first
};

// Log lines written to standard output while the object lives.
class captured_log {
 public:
  captured_log() { testing::internal::CaptureStdout(); }
  ~captured_log() {
    if (!m_done) (void)testing::internal::GetCapturedStdout();
  }
  const std::string &text() {
    if (!m_done) {
      m_text = testing::internal::GetCapturedStdout();
      m_done = true;
    }
    return m_text;
  }
  bool has(const std::string &s) { return text().find(s) != std::string::npos; }

 private:
  bool m_done = false;
  std::string m_text;
};

}  // namespace vel

#endif
