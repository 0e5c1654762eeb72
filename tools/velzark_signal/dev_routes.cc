/*
 * Development endpoints: sign-in and problem report (threads: see the
 * header).
 */
#include "dev_routes.h"

#include <vector>

#include "dev_json.h"
#include "form_body.h"
#include "signal_log.h"

namespace vel {

namespace {

constexpr const char *kJson = "application/json";
constexpr const char *kFormType = "application/x-www-form-urlencoded";

// Logs a numbered line about a refused request and answers with the record
// the endpoint's caller decodes (its status and text).
void refuse(const httplib::Request &req, httplib::Response &res, const char *code, int status,
            const std::string &why, const std::string &record) {
  signal_log(log_level::warn, "%s: %s refused with %d: %s", code, describe_request(req).c_str(),
             status, why.c_str());
  res.status = status;
  res.set_content(record, kJson);
}

// Decodes a form body that must hold the named fields. Returns the empty
// text, or what is wrong with the request.
std::string take_form(const httplib::Request &req, const std::string &body,
                      const std::vector<std::string> &names, form_fields *fields,
                      std::vector<std::string> *values) {
  // Compares only the start of the header, so a parameter after the type, such as ";
  // charset=UTF-8", is accepted.
  if (req.get_header_value("Content-Type").rfind(kFormType, 0) != 0)
    return std::string("Content-Type is not ") + kFormType;
  std::string why;
  // On success values holds one text per name, in the order of names, which is why the handlers
  // can use v[0] and v[1].
  if (parse_form(body, fields, &why) != 0 || take_form_fields(*fields, names, values, &why) != 0)
    return why;
  return {};
}

}  // namespace

dev_routes::dev_routes(dev_accounts *accounts, report_store *reports,
                       std::function<std::int64_t()> now)
    : m_accounts(accounts), m_reports(reports), m_now(std::move(now)) {}

std::size_t dev_routes::body_limit(const std::string &path) const {
  // A path whose part was not given falls through to 0 like an unknown one, in line with
  // install(), which adds no route for it.
  if (m_accounts && path == kSigninPath) return kMaxSigninBytes;
  if (m_reports && path == kReportPath) return kMaxReportBytes;
  return 0;
}

void dev_routes::install(httplib::Server &server, request_events events) {
  if (m_accounts) add_form_route(server, kSigninPath, kMaxSigninBytes, &dev_routes::signin, events);
  if (m_reports) add_form_route(server, kReportPath, kMaxReportBytes, &dev_routes::report, events);
}

// The body is read here rather than by the library, whose own form parsing
// stops at 8 KB: a report is much larger. A POST without a body never
// reaches a reading handler, so a plain one takes it.
void dev_routes::add_form_route(httplib::Server &server, const char *path, std::size_t limit,
                                form_handler handler, const request_events &events) {
  // Copied because the handlers below run long after the events reference has ended.
  auto read = events.read;
  server.Post(path, [this, handler, read](const httplib::Request &req, httplib::Response &res) {
    // The handler still runs with an empty body, and take_form() turns it into a 400 that names
    // the wrong Content-Type or the first missing field.
    if (read) read(req);
    (this->*handler)(req, res, std::string());
  });
  // Selects the wording and the record type of a refusal, as the two endpoints' callers decode
  // different keys ("error" or "msg").
  const bool is_signin = std::string(path) == kSigninPath;
  server.Post(path, [this, handler, read, limit, is_signin](const httplib::Request &req,
                                                            httplib::Response &res,
                                                            const httplib::ContentReader &reader) {
    std::string body;
    // Returning false stops the transfer, so body holds at most one chunk more than limit. A body
    // of exactly limit bytes is still accepted.
    bool whole = reader([&body, limit](const char *data, std::size_t length) {
      body.append(data, length);
      return body.size() <= limit;
    });
    // Called before the outcome is looked at, so requests with an oversized or broken body are
    // reported too.
    if (read) read(req);
    if (!whole) {
      // The library marks a body over the server's own limit with 413.
      bool too_large = body.size() > limit || res.status == 413;
      // 413 for a body over either limit, 400 for one that broke off, for instance because the
      // connection was lost.
      int status = too_large ? 413 : 400;
      std::string text = std::string(is_signin ? "request" : "report") +
                         (too_large ? " too large" : " not received whole");
      // For an oversized body the log line gives the limit in bytes, while the caller gets only
      // the short text, such as "report too large".
      refuse(req, res, "VELEC_09030", status,
             too_large ? "body larger than " + std::to_string(limit) + " bytes" : text,
             is_signin ? signin_refusal(status, text) : report_refusal(status, text));
      return;
    }
    (this->*handler)(req, res, body);
  });
}

void dev_routes::signin(const httplib::Request &req, httplib::Response &res,
                        const std::string &body) {
  form_fields fields;
  std::vector<std::string> v;
  // Both fields must be present exactly once, also for an automatic sign-in, where "password"
  // carries the token of an earlier one.
  std::string why = take_form(req, body, {"username", "password"}, &fields, &v);
  if (!why.empty()) return refuse(req, res, "VELEC_09030", 400, why, signin_refusal(400, why));
  // Optional: a missing field reads as empty, and any value but exactly "ON" means a password
  // sign-in.
  std::string autologin = form_field_or_empty(fields, "autologin");
  dev_account account;
  std::string token;
  // account and token are filled only for ok, so the other cases must not use them.
  switch (m_accounts->sign_in(v[0], v[1], autologin == "ON", &account, &token)) {
    case sign_in_status::ok:
      signal_log(log_level::info, "Development sign-in%s of %s: %s",
                 autologin == "ON" ? " (automatic)" : "", account.username.c_str(),
                 describe_request(req).c_str());
      res.set_content(signin_reply(account, token, m_now()), kJson);
      return;
    case sign_in_status::refused:
      // An unknown user and a wrong password or token all arrive here as refused and get the same
      // answer. The log line names the user but not the secret that was sent.
      return refuse(req, res, "VELEC_09031", 401,
                    "wrong user name or password for \"" + v[0] + "\"",
                    signin_refusal(401, "Wrong user name or password."));
    case sign_in_status::no_token:
      return refuse(req, res, "VELEC_09031", 500, "no sign-in token could be made",
                    signin_refusal(500, "Sign-in is not possible now."));
  }
}

void dev_routes::report(const httplib::Request &req, httplib::Response &res,
                        const std::string &body) {
  form_fields fields;
  std::vector<std::string> v;
  std::string why = take_form(req, body, {"reason", "logmsg"}, &fields, &v);
  if (!why.empty()) return refuse(req, res, "VELEC_09033", 400, why, report_refusal(400, why));
  // v[0] is the reason and v[1] the log text. The result is the topic number that the reply
  // returns, or negative when nothing was stored.
  long topic = m_reports->store(origin_address(req.remote_addr), v[0], v[1]);
  if (topic < 0) {
    res.status = 500;
    // The failure still goes out as a JSON record, so the desktop program has a msg text to show.
    res.set_content(report_refusal(500, "The report could not be stored."), kJson);
    return;
  }
  // The size logged is that of the encoded body, which is larger than the stored text where
  // characters were escaped.
  signal_log(log_level::info, "Problem report %ld (%zu bytes) stored as %s/%s: %s", topic,
             body.size(), m_reports->dir().c_str(), report_file_name(topic).c_str(),
             describe_request(req).c_str());
  res.set_content(report_reply(kReportForum, topic), kJson);
}

}  // namespace vel
