/*
 * Endpoint handlers of the reference signalling server. They run on the
 * HTTP library's worker threads; all shared state is in the session
 * registry (its own lock) and the read-only country map and agent settings.
 */
#include "http_routes.h"

#include <arpa/inet.h>
#include <openssl/err.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "listen_wait.h"
#include "signal_log.h"

namespace vel {

namespace {

constexpr const char *kJson = "application/json";

// Status kept for the request log when a listen ends without a reply
// (nothing is sent; the number follows the custom of other servers).
constexpr int kClosedWithoutReply = 444;

// A waiting listen looks at the registry at least this often, whatever
// wakes it, so no missed wake-up can hold it past its poll limit.
constexpr std::chrono::milliseconds kLongestQuietWait{5000};

// Short form of a session identifier for the log: enough to follow one
// session, not enough to post into it.
std::string short_id(const std::string &uuid) { return uuid.substr(0, 8); }

// Logs a numbered error line about a refused request and answers it with
// the status and a JSON error text.
void refuse(const httplib::Request &req, httplib::Response &res, int status, const char *code,
            const char *fmt, ...) __attribute__((format(printf, 5, 6)));

void refuse(const httplib::Request &req, httplib::Response &res, int status, const char *code,
            const char *fmt, ...) {
  char why[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(why, sizeof why, fmt, ap);
  va_end(ap);
  signal_log(log_level::warn, "%s: %s refused with %d: %s", code, describe_request(req).c_str(),
             status, why);
  res.status = status;
  res.set_content(error_reply(why), kJson);
}

// Takes the named string members of the body, or refuses the request.
bool take_members(const httplib::Request &req, httplib::Response &res,
                  const std::vector<std::string> &names, std::vector<std::string> *values) {
  std::string why;
  if (take_string_members(req.body, names, values, &why) == 0) return true;
  refuse(req, res, 400, "VELEC_09001", "%s", why.c_str());
  return false;
}

bool take_country(const httplib::Request &req, httplib::Response &res, const std::string &text,
                  std::string *country) {
  std::optional<std::string> code = normalize_country(text);
  if (code) {
    *country = *code;
    return true;
  }
  refuse(req, res, 400, "VELEC_09001", "country_code \"%.16s\" is not a two-letter code",
         text.c_str());
  return false;
}

// Forgets a listen in the registry whichever way its handler leaves.
class listener_guard {
 public:
  listener_guard(session_registry &registry, std::uint64_t id) : m_registry(registry), m_id(id) {}
  ~listener_guard() { m_registry.drop_listener(m_id); }
  listener_guard(const listener_guard &) = delete;
  listener_guard &operator=(const listener_guard &) = delete;

 private:
  session_registry &m_registry;
  std::uint64_t m_id;
};

const char *side_name(candidate_side side) {
  return side == candidate_side::exit_node ? "exit node" : "client";
}

}  // namespace

std::string describe_request(const httplib::Request &req, const std::string &origin) {
  // A request whose head could not be read (the connection ended first)
  // has no method, path or address.
  if (req.method.empty())
    return origin.empty() ? "an unreadable request" : "an unreadable request from " + origin;
  return req.method + " " + req.path + " from " + origin_address(req.remote_addr);
}

std::string origin_address(const std::string &remote_addr) {
  static const std::string mapped = "::ffff:";
  if (remote_addr.size() > mapped.size() && remote_addr.compare(0, mapped.size(), mapped) == 0) {
    std::string v4 = remote_addr.substr(mapped.size());
    in_addr a;
    if (inet_pton(AF_INET, v4.c_str(), &a) == 1) return v4;
  }
  return remote_addr;
}

signal_routes::signal_routes(session_registry &registry, const country_map &countries,
                             agent_settings agent)
    : m_registry(registry), m_countries(countries), m_agent(std::move(agent)) {}

void signal_routes::install(httplib::Server &server, request_events events) {
  using httplib::Request;
  using httplib::Response;
  // Every handler first reports its request as read whole. A body over the
  // signalling limit (possible where the server takes development reports,
  // whose limit is larger) is refused here, once it has been read: refused
  // before, the unread rest would reset the connection under the reply.
  auto serve = [read = events.read](std::function<void(const Request &, Response &)> handler) {
    return [read, handler = std::move(handler)](const Request &q, Response &r) {
      if (read) read(q);
      if (q.body.size() > kMaxRequestBytes)
        return refuse(q, r, 413, "VELEC_09010", "body larger than %zu bytes", kMaxRequestBytes);
      handler(q, r);
    };
  };
  server.Get("/s/agent_config",
             serve([this](const Request &q, Response &r) { agent_config(q, r); }));
  server.Post("/s/listen", serve([this](const Request &q, Response &r) { listen(q, r); }));
  server.Post("/c/connect/init",
              serve([this](const Request &q, Response &r) { connect_init(q, r); }));
  server.Post("/c/connect", serve([this](const Request &q, Response &r) { connect(q, r); }));
  server.Post("/s/candidate", serve([this](const Request &q, Response &r) {
                post_candidate(candidate_side::exit_node, q, r);
              }));
  server.Post("/c/candidate", serve([this](const Request &q, Response &r) {
                post_candidate(candidate_side::client, q, r);
              }));
  // Each side fetches the other side's candidates.
  server.Post("/c/candidate/fetch", serve([this](const Request &q, Response &r) {
                fetch_candidates(candidate_side::client, q, r);
              }));
  server.Post("/s/candidate/fetch", serve([this](const Request &q, Response &r) {
                fetch_candidates(candidate_side::exit_node, q, r);
              }));
  server.Get("/c/country_code",
             serve([this](const Request &q, Response &r) { country_list(q, r); }));

  // The lines about a connection that the request deadline cut in the
  // middle of its request name its address like all others.
  auto describe = [origin = events.origin](const Request &req) {
    return describe_request(req, req.method.empty() && origin ? origin(req) : std::string());
  };
  server.set_logger([replied = events.replied, describe](const Request &req, const Response &res) {
    if (replied) replied(req);
    if (res.status == kClosedWithoutReply)
      signal_log(log_level::info, "%s: closed without reply", describe(req).c_str());
    else
      signal_log(log_level::info, "%s: %d", describe(req).c_str(), res.status);
    // A reply written into a connection that is already closed (a listen
    // ended without a reply) leaves TLS errors in this worker thread's
    // queue; the next connection it serves starts clean.
    ERR_clear_error();
  });
  // Refusals of the library itself (no such endpoint, oversized body) get
  // a log line and a JSON body like the handlers' own.
  server.set_error_handler(
      httplib::Server::HandlerWithResponse([describe](const Request &req, Response &res) {
        if (!res.body.empty() || res.status == kClosedWithoutReply)
          return httplib::Server::HandlerResponse::Unhandled;
        signal_log(log_level::warn, "VELEC_09014: %s refused with %d", describe(req).c_str(),
                   res.status);
        res.set_content(error_reply("refused with status " + std::to_string(res.status)), kJson);
        return httplib::Server::HandlerResponse::Handled;
      }));
  server.set_exception_handler([](const Request &req, Response &res, std::exception_ptr ep) {
    std::string what = "unknown exception";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception &e) {
      what = e.what();
    } catch (...) {
    }
    signal_log(log_level::error, "VELEC_09012: %s failed: %s", describe_request(req).c_str(),
               what.c_str());
    res.status = 500;
    res.set_content(error_reply("internal error"), kJson);
  });
}

void signal_routes::agent_config(const httplib::Request &, httplib::Response &res) {
  res.set_content(agent_config_reply(m_agent), kJson);
}

void signal_routes::listen(const httplib::Request &req, httplib::Response &res) {
  std::vector<std::string> v;
  if (!take_members(req, res, {"local_description"}, &v)) return;
  const std::string &description = v[0];
  const std::string origin = origin_address(req.remote_addr);
  if (description.empty())
    return refuse(req, res, 400, "VELEC_09001", "local_description is empty");
  std::optional<std::string> country = m_countries.lookup(origin);
  if (!country) return refuse(req, res, 403, "VELEC_09004", "no country is known for this address");
  if (init_reply_size(description, origin) > kMaxReplyBytes)
    return refuse(req, res, 413, "VELEC_09010",
                  "local_description too long for a client's reply area");

  listen_wait waiter(req.ssl);
  if (waiter.init() != 0) {
    res.status = 503;
    res.set_content(error_reply("cannot wait now"), kJson);
    return;
  }
  std::uint64_t id = 0;
  switch (m_registry.add_listener(
      *country, origin, description, [&waiter] { waiter.wake(); }, &id)) {
    case add_status::ok:
      break;
    case add_status::too_many:
      return refuse(req, res, 503, "VELEC_09005", "too many exit nodes are listening");
    case add_status::too_many_from_origin:
      return refuse(req, res, 503, "VELEC_09017", "too many exit nodes are listening from %s",
                    origin.c_str());
  }
  listener_guard guard(m_registry, id);  // forgotten before waiter goes
  signal_log(log_level::info, "Exit node %s listening in %s", origin.c_str(), country->c_str());

  for (;;) {
    client_intro intro;
    std::chrono::milliseconds remaining{0};
    switch (m_registry.check_listener(id, &intro, &remaining)) {
      case listen_status::paired:
        signal_log(log_level::info, "Exit node %s paired with client %s (%s), session %s",
                   origin.c_str(), intro.origin_ip.c_str(), intro.local_ip.c_str(),
                   short_id(intro.uuid).c_str());
        res.set_content(listen_reply(intro), kJson);
        return;
      case listen_status::expired:
        signal_log(log_level::info, "Closing the long poll of exit node %s without a client",
                   origin.c_str());
        waiter.close_without_reply();
        res.status = kClosedWithoutReply;
        return;
      case listen_status::unknown:
        signal_log(log_level::error, "VELEC_09016: the listen of exit node %s was lost",
                   origin.c_str());
        res.status = 500;
        res.set_content(error_reply("listen lost"), kJson);
        return;
      case listen_status::waiting:
        break;
    }
    if (waiter.wait(std::min(remaining, kLongestQuietWait)) == listen_wait::outcome::peer_gone) {
      signal_log(log_level::info, "Exit node %s stopped listening", origin.c_str());
      waiter.close_without_reply();
      res.status = kClosedWithoutReply;
      return;
    }
  }
}

void signal_routes::connect_init(const httplib::Request &req, httplib::Response &res) {
  std::vector<std::string> v;
  std::string country;
  if (!take_members(req, res, {"country_code"}, &v) || !take_country(req, res, v[0], &country))
    return;
  const std::string origin = origin_address(req.remote_addr);
  server_intro intro;
  switch (m_registry.connect_init(country, origin, &intro)) {
    case init_status::ok:
      signal_log(log_level::info, "Client %s asked for %s: exit node %s, session %s",
                 origin.c_str(), country.c_str(), intro.ip.c_str(), short_id(intro.uuid).c_str());
      res.set_content(init_reply(intro), kJson);
      return;
    case init_status::no_exit_node:
      return refuse(req, res, 503, "VELEC_09003", "no exit node is listening in %s",
                    country.c_str());
    case init_status::too_many_sessions:
      return refuse(req, res, 503, "VELEC_09011", "too many sessions");
    case init_status::no_session_id:
      return refuse(req, res, 500, "VELEC_09015", "no session identifier could be made");
  }
}

void signal_routes::connect(const httplib::Request &req, httplib::Response &res) {
  std::vector<std::string> v;
  std::string country;
  if (!take_members(req, res, {"country_code", "local_ip", "local_description"}, &v) ||
      !take_country(req, res, v[0], &country))
    return;
  const std::string &local_ip = v[1];
  const std::string &description = v[2];
  const std::string origin = origin_address(req.remote_addr);
  in_addr a;
  if (inet_pton(AF_INET, local_ip.c_str(), &a) != 1)
    return refuse(req, res, 400, "VELEC_09001", "local_ip \"%.64s\" is not a dotted IPv4 address",
                  local_ip.c_str());
  if (description.empty())
    return refuse(req, res, 400, "VELEC_09001", "local_description is empty");
  if (listen_reply_size(origin, local_ip, description) > kMaxReplyBytes)
    return refuse(req, res, 413, "VELEC_09010",
                  "local_description too long for an exit node's reply area");

  std::string uuid;
  switch (m_registry.connect(country, origin, local_ip, description, &uuid)) {
    case connect_status::ok:
      signal_log(log_level::info, "Client %s connected in %s, session %s", origin.c_str(),
                 country.c_str(), short_id(uuid).c_str());
      res.set_content("{}", kJson);
      return;
    case connect_status::no_pending_init:
      return refuse(req, res, 409, "VELEC_09006", "no pending /c/connect/init for %s",
                    country.c_str());
    case connect_status::exit_node_gone:
      return refuse(req, res, 410, "VELEC_09007", "the exit node stopped listening");
  }
}

void signal_routes::post_candidate(candidate_side from, const httplib::Request &req,
                                   httplib::Response &res) {
  std::vector<std::string> v;
  if (!take_members(req, res, {"sdp", "uuid"}, &v)) return;
  const std::string &sdp = v[0];
  const std::string &uuid = v[1];
  if (sdp.empty()) return refuse(req, res, 400, "VELEC_09001", "sdp is empty");
  if (single_candidate_reply_size(sdp) > kMaxReplyBytes)
    return refuse(req, res, 413, "VELEC_09010", "sdp too long for a fetch reply");
  switch (m_registry.post_candidate(from, uuid, sdp)) {
    case post_status::ok:
      res.set_content("{}", kJson);
      return;
    case post_status::unknown_session:
      return refuse(req, res, 404, "VELEC_09002", "unknown session %s", short_id(uuid).c_str());
    case post_status::after_done:
      return refuse(req, res, 409, "VELEC_09008", "%s candidate after \"done\" in session %s",
                    side_name(from), short_id(uuid).c_str());
    case post_status::too_many:
      return refuse(req, res, 413, "VELEC_09009", "too many %s candidates in session %s",
                    side_name(from), short_id(uuid).c_str());
  }
}

void signal_routes::fetch_candidates(candidate_side of, const httplib::Request &req,
                                     httplib::Response &res) {
  std::vector<std::string> v;
  if (!take_members(req, res, {"uuid"}, &v)) return;
  const std::string &uuid = v[0];
  candidate_batch batch;
  fetch_status status = m_registry.fetch_candidates(
      of, uuid, [&batch](const std::string &line) { return batch.add(line); });
  if (status == fetch_status::unknown_session)
    return refuse(req, res, 404, "VELEC_09002", "unknown session %s", short_id(uuid).c_str());
  res.set_content(batch.text(), kJson);
}

void signal_routes::country_list(const httplib::Request &, httplib::Response &res) {
  res.set_content(country_list_reply(m_registry.countries()), kJson);
}

}  // namespace vel
