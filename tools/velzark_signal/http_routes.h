/*
 * HTTP side of the reference signalling server: one handler per endpoint
 * of the signalling API and the country list. Each handler checks its
 * request, calls the session registry and writes the JSON reply; a bad
 * request gets a 4xx reply and a log line and touches no session. Handlers
 * run on the HTTP library's worker threads, any number at once; an exit
 * node's listen holds its worker until it is answered or ended.
 */
#ifndef VELZARK_SIGNAL_HTTP_ROUTES_H
#define VELZARK_SIGNAL_HTTP_ROUTES_H

#include <httplib.h>

#include <functional>
#include <string>

#include "country_map.h"
#include "session_registry.h"
#include "signal_json.h"

namespace vel {

// Told about each request: read whole (its handler starts) and replied to
// (its reply is written); and asked for the client's address of a request
// that could not be read (the library gives such a request none), or an
// empty text. Any may be empty.
struct request_events {
  std::function<void(const httplib::Request &)> read;
  std::function<void(const httplib::Request &)> replied;
  std::function<std::string(const httplib::Request &)> origin;
};

class signal_routes {
 public:
  // registry and countries must outlive the server that the routes go into.
  signal_routes(session_registry &registry, const country_map &countries, agent_settings agent);
  signal_routes(const signal_routes &) = delete;
  signal_routes &operator=(const signal_routes &) = delete;

  // Registers the handlers, the request log and the error replies.
  void install(httplib::Server &server, request_events events = {});

 private:
  void agent_config(const httplib::Request &req, httplib::Response &res);
  void listen(const httplib::Request &req, httplib::Response &res);
  void connect_init(const httplib::Request &req, httplib::Response &res);
  void connect(const httplib::Request &req, httplib::Response &res);
  void post_candidate(candidate_side from, const httplib::Request &req, httplib::Response &res);
  void fetch_candidates(candidate_side of, const httplib::Request &req, httplib::Response &res);
  void country_list(const httplib::Request &req, httplib::Response &res);

  session_registry &m_registry;
  const country_map &m_countries;
  const agent_settings m_agent;
};

// "METHOD PATH from ADDRESS" for log lines, or "an unreadable request" when
// the connection ended before the request line (with " from " and the
// address when origin is not empty).
std::string describe_request(const httplib::Request &req, const std::string &origin = {});

// The peer's address as the registry and the replies use it: IPv4-mapped
// IPv6 addresses in their IPv4 form.
std::string origin_address(const std::string &remote_addr);

}  // namespace vel

#endif
