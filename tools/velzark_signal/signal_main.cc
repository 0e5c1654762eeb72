/*
 * Entry of velzark_signal, the reference signalling server: reads the
 * options, the country map and the TURN password, sets up TLS, and serves
 * the signalling API until it is killed. The main thread accepts
 * connections; each connection is served on a worker thread of its own
 * (worker_pool.h), and a watchdog thread ends connections whose request
 * does not arrive in time (request_deadline.h).
 */
#include <httplib.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "country_map.h"
#include "dev_accounts.h"
#include "dev_routes.h"
#include "http_routes.h"
#include "report_store.h"
#include "request_deadline.h"
#include "secret_file.h"
#include "session_id.h"
#include "session_registry.h"
#include "signal_log.h"
#include "signal_options.h"
#include "worker_pool.h"

namespace {

using namespace vel;

// Workers beyond the ones that waiting listens may hold: the connections
// still sending their request and the short calls. A slow client holds one
// for at most the request limit, so an attacker must keep this many slow
// connections open at once to make a real client wait. A worker costs a
// thread stack of which only the touched pages are memory.
constexpr std::size_t kConnectionWorkers = 1024;
// A development accounts file lists a handful of accounts.
constexpr std::size_t kMaxAccountsFileBytes = 64 * 1024;

std::string tls_errors() {
  std::string text;
  for (unsigned long e; (e = ERR_get_error()) != 0;) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? "no detail" : text;
}

bool setup_tls(SSL_CTX &ctx, const signal_options &o, request_deadlines &deadlines) {
  // A renegotiation would start a second handshake on an armed connection.
  SSL_CTX_set_options(&ctx, SSL_OP_NO_RENEGOTIATION);
  if (deadlines.attach(ctx) != 0) return false;
  if (SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_use_certificate_chain_file(&ctx, o.cert_file.c_str()) != 1) {
    signal_log(log_level::error, "VELEC_09021: cannot use the certificate %s: %s",
               o.cert_file.c_str(), tls_errors().c_str());
    return false;
  }
  if (SSL_CTX_use_PrivateKey_file(&ctx, o.key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(&ctx) != 1) {
    signal_log(log_level::error, "VELEC_09021: cannot use the key %s: %s", o.key_file.c_str(),
               tls_errors().c_str());
    return false;
  }
  return true;
}

std::string show(const host_port &hp) {
  if (hp.host.empty()) return "none";
  return (hp.host.find(':') != std::string::npos ? "[" + hp.host + "]" : hp.host) + ":" +
         std::to_string(hp.port);
}

// The accounts of the development sign-in. 0, or -1 (logged).
int load_dev_accounts(const std::string &path, std::unique_ptr<dev_accounts> *out) {
  std::string text, error;
  std::vector<dev_account> accounts;
  bool loose = false;
  if (read_secret_text(path, kMaxAccountsFileBytes, &text, &error, &loose) != 0 ||
      parse_dev_accounts(text, &accounts, &error) != 0) {
    signal_log(log_level::error, "VELEC_09026: development accounts %s: %s", path.c_str(),
               error.c_str());
    return -1;
  }
  if (loose)
    signal_log(log_level::warn, "The development accounts file %s is readable by other users",
               path.c_str());
  *out = std::make_unique<dev_accounts>(std::move(accounts), new_session_id);
  return 0;
}

// The most the server reads of a body: the signalling limit, or a larger
// one of a development route that is on (a report). The signalling routes
// refuse a body over their own limit once they have read it (a reply sent
// before the body is read is lost to the reset that the unread rest
// causes), and the development routes read theirs up to their own limits.
void limit_bodies(httplib::Server &server, const dev_routes &dev) {
  server.set_payload_max_length(
      std::max({kMaxRequestBytes, dev.body_limit(kReportPath), dev.body_limit(kSigninPath)}));
}

int run(int argc, char **argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  signal_options o;
  std::string error;
  if (parse_signal_options(args, &o, &error) != 0) {
    signal_log(log_level::error, "VELEC_09020: %s", error.c_str());
    std::fputs(signal_usage(argv[0]).c_str(), stderr);
    return 2;
  }
  if (o.help) {
    std::fputs(signal_usage(argv[0]).c_str(), stdout);
    return 0;
  }

  agent_settings agent;
  agent.stun = o.stun;
  agent.turn = o.turn;
  agent.turn_user = o.turn_user;
  if (!o.turn_password_file.empty()) {
    bool loose = false;
    if (read_secret_file(o.turn_password_file, &agent.turn_password, &error, &loose) != 0) {
      signal_log(log_level::error, "VELEC_09024: TURN password: %s", error.c_str());
      return 1;
    }
    if (loose)
      signal_log(log_level::warn, "The TURN password file %s is readable by other users",
                 o.turn_password_file.c_str());
  }

  country_map countries;
  if (!o.country_map_file.empty() && countries.load(o.country_map_file, &error) != 0) {
    signal_log(log_level::error, "VELEC_09023: country map: %s", error.c_str());
    return 1;
  }
  countries.set_default(o.country);

  // Development endpoints, each only when asked for.
  std::unique_ptr<dev_accounts> accounts;
  if (!o.dev_accounts_file.empty() && load_dev_accounts(o.dev_accounts_file, &accounts) != 0)
    return 1;
  std::unique_ptr<report_store> reports;
  if (!o.dev_reports_dir.empty()) {
    reports = std::make_unique<report_store>(o.dev_reports_dir);
    if (reports->open(&error) != 0) {
      signal_log(log_level::error, "VELEC_09027: development reports: %s", error.c_str());
      return 1;
    }
  }
  dev_routes dev(accounts.get(), reports.get(),
                 [] { return static_cast<std::int64_t>(std::time(nullptr)); });

  std::signal(SIGPIPE, SIG_IGN);

  // Declared before the server: the server's connections use it to the end.
  request_deadlines deadlines(std::chrono::seconds(o.request_limit_seconds),
                              o.max_connections_per_origin);
  httplib::SSLServer server(
      [&o, &deadlines](SSL_CTX &ctx) { return setup_tls(ctx, o, deadlines); });
  if (!server.is_valid()) return 1;
  std::size_t workers = o.max_listeners + kConnectionWorkers;
  server.new_task_queue = [workers] { return new worker_pool(workers); };

  registry_limits limits;
  limits.poll_limit = std::chrono::seconds(o.poll_limit_seconds);
  limits.max_listeners = o.max_listeners;
  limits.max_listeners_per_origin = o.max_listeners_per_origin;
  session_registry registry(
      limits, [] { return std::chrono::steady_clock::now(); }, new_session_id);
  signal_routes routes(registry, countries, agent);
  request_events events;
  events.read = [&deadlines](const httplib::Request &req) { deadlines.request_read(req.ssl); };
  events.replied = [&deadlines](const httplib::Request &req) { deadlines.reply_sent(req.ssl); };
  events.origin = [&deadlines](const httplib::Request &) {
    return deadlines.origin_on_this_thread();
  };
  routes.install(server, events);
  dev.install(server, events);
  limit_bodies(server, dev);

  int port = o.listen.port;
  bool bound = port == 0 ? (port = server.bind_to_any_port(o.listen.host)) > 0
                         : server.bind_to_port(o.listen.host, port);
  if (!bound) {
    signal_log(log_level::error, "VELEC_09022: cannot listen on %s", show(o.listen).c_str());
    return 1;
  }
  signal_log(log_level::info, "STUN server %s, TURN server %s%s%s%s", show(o.stun).c_str(),
             show(o.turn).c_str(), o.turn_user.empty() ? "" : " as ", o.turn_user.c_str(),
             agent.turn_password.empty() ? "" : " (password from file)");
  signal_log(log_level::info, "Country map: %zu ranges, default country %s", countries.size(),
             o.country.empty() ? "none" : o.country.c_str());
  signal_log(log_level::info,
             "Long polls end after %u s; at most %zu exit nodes wait, %zu from one address",
             o.poll_limit_seconds, o.max_listeners, o.max_listeners_per_origin);
  signal_log(log_level::info,
             "A request must arrive whole within %u s; up to %zu workers, %zu connections from "
             "one address",
             o.request_limit_seconds, workers, o.max_connections_per_origin);
  if (accounts)
    signal_log(log_level::warn, "For development only: sign-in at %s with %zu accounts from %s",
               kSigninPath, accounts->size(), o.dev_accounts_file.c_str());
  if (reports)
    signal_log(log_level::warn, "For development only: problem reports at %s stored in %s",
               kReportPath, o.dev_reports_dir.c_str());
  signal_log(log_level::info, "Listening on %s",
             show({o.listen.host, static_cast<std::uint16_t>(port)}).c_str());
  if (!server.listen_after_bind()) {
    signal_log(log_level::error, "VELEC_09022: serving on %s failed", show(o.listen).c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) { return run(argc, argv); }
