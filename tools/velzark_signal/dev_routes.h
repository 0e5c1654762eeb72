/*
 * Development endpoints of the reference server, for running the desktop
 * program against this machine alone: the account sign-in (POST
 * /api/signin) with accounts from a file, and the problem report (POST
 * /report/velzark_log.php) stored as files. Both take form-encoded bodies
 * and answer with the JSON records that the desktop program decodes; a bad
 * form gets a record with a clear error text and a log line.
 *
 * Each endpoint is served only when its part is given (null: not served).
 * Handlers run on the HTTP workers; the accounts and the store lock
 * themselves.
 */
#ifndef VELZARK_SIGNAL_DEV_ROUTES_H
#define VELZARK_SIGNAL_DEV_ROUTES_H

#include <httplib.h>

#include <cstddef>
#include <functional>
#include <string>

#include "dev_accounts.h"
#include "http_routes.h"
#include "report_store.h"

namespace vel {

inline constexpr const char *kSigninPath = "/api/signin";
inline constexpr const char *kReportPath = "/report/velzark_log.php";
// A sign-in form is a few short fields.
inline constexpr std::size_t kMaxSigninBytes = 8 * 1024;
// A report carries the four logs of a desktop; past this it is refused.
inline constexpr std::size_t kMaxReportBytes = 4 * 1024 * 1024;
// The forum that every stored report's topic is in.
inline constexpr long kReportForum = 1;

class dev_routes {
 public:
  // accounts and reports must outlive the server; either may be null.
  dev_routes(dev_accounts *accounts, report_store *reports, std::function<std::int64_t()> now);
  dev_routes(const dev_routes &) = delete;
  dev_routes &operator=(const dev_routes &) = delete;

  void install(httplib::Server &server, request_events events = {});

  // The largest body these routes take for path, or 0 for other paths.
  std::size_t body_limit(const std::string &path) const;

 private:
  using form_handler = void (dev_routes::*)(const httplib::Request &, httplib::Response &,
                                            const std::string &body);
  void add_form_route(httplib::Server &server, const char *path, std::size_t limit,
                      form_handler handler, const request_events &events);
  void signin(const httplib::Request &req, httplib::Response &res, const std::string &body);
  void report(const httplib::Request &req, httplib::Response &res, const std::string &body);

  dev_accounts *m_accounts;
  report_store *m_reports;
  const std::function<std::int64_t()> m_now;
};

}  // namespace vel

#endif
