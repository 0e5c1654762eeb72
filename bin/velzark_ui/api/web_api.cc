/*
 * web_api: requests of the four web calls and the turning of their replies
 * into outcomes. The sign-in and report calls do not look at the HTTP status
 * (the JSON "status" decides); the country list requires HTTP 200.
 * Thread: the UI thread.
 */
#include "web_api.h"

#include "ui_log.h"
#include "vtc_log.h"

namespace vel::ui {
namespace {

// Turns one HTTP reply into the outcome of its call. A transport failure carries only its error,
// with text left empty. A body that does not decode keeps the raw text beside the error. The HTTP
// status is not consulted here, so a 500 whose body decodes still counts as ok().
template <class Record, class Decode>
api_outcome<Record> outcome_of(const http_reply &reply, Decode decode, const char *what) {
  api_outcome<Record> out;
  if (!reply.ok) {
    out.error = reply.error;
    return out;
  }
  out.text = reply.body;
  std::string why;
  out.record = decode(reply.body, &why);
  if (!out.record) {
    out.error = "Bad reply: " + why;
    vtc_log(ui_log(), 1, "VELEC_09302: %s reply not understood: %s", what, why.c_str());
  }
  return out;
}

}  // namespace

// The client is held by reference, so it must outlive this object; the hosts are taken over by
// value.
web_api::web_api(http_client &http, api_hosts hosts) : m_http(http), m_hosts(std::move(hosts)) {}

web_api::~web_api() = default;

void web_api::signin(const std::string &username, const std::string &password, signin_done done) {
  m_http.post_form(m_hosts.account_site + k_path_signin,
                   {{"username", username}, {"password", password}},
                   m_self.guard([done = std::move(done)](web_api &, http_reply reply) {
                     done(outcome_of<api_signin>(reply, decode_api_signin, "sign-in"));
                   }));
}

// Same path and decoder as signin; the extra autologin=ON field, sent first, sets this request
// apart.
void web_api::auto_signin(const std::string &username, const std::string &token, signin_done done) {
  m_http.post_form(m_hosts.account_site + k_path_signin,
                   {{"autologin", "ON"}, {"username", username}, {"password", token}},
                   m_self.guard([done = std::move(done)](web_api &, http_reply reply) {
                     done(outcome_of<api_signin>(reply, decode_api_signin, "automatic sign-in"));
                   }));
}

void web_api::country_list(country_done done) {
  m_http.get(m_hosts.signal_server + k_path_country,
             m_self.guard([done = std::move(done)](web_api &, http_reply reply) {
               // The reply.ok test comes first because a failed transport leaves status at 0, and
               // its own error text would otherwise be replaced by the fixed one. With a 404 the
               // caller gets the body in text, k_country_failed in error and no record.
               if (reply.ok && reply.status != 200) {
                 vtc_log(ui_log(), 1, "VELEC_09303: country list answered HTTP %d", reply.status);
                 api_outcome<api_country> out;
                 out.text = reply.body;
                 out.error = k_country_failed;
                 done(std::move(out));
                 // Without this return, done would run a second time on a callable already used.
                 return;
               }
               done(outcome_of<api_country>(reply, decode_api_country, "country list"));
             }));
}

void web_api::problem_report(const std::string &reason, const std::string &logmsg,
                             report_done done) {
  // Free text is fine in both fields: form_encode turns a logmsg of "a b&c" into "a+b%26c", so it
  // cannot split into further fields.
  m_http.post_form(
      m_hosts.report_server + k_path_report, {{"reason", reason}, {"logmsg", logmsg}},
      m_self.guard([done = std::move(done)](web_api &, http_reply reply) {
        done(outcome_of<api_problem_report>(reply, decode_api_problem_report, "problem report"));
      }));
}

}  // namespace vel::ui
