/*
 * web_api: the screens' four web calls (sign-in, automatic sign-in, country
 * list, problem report) built on an http_client.
 * Thread: the UI thread; every completion runs on it exactly once, unless the
 * web_api is gone by then (the completion is then dropped).
 */
#ifndef VELZARK_UI_WEB_API_H
#define VELZARK_UI_WEB_API_H

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api_hosts.h"
#include "api_records.h"
#include "http_client.h"
#include "ui_life.h"

namespace vel::ui {

// The outcome of one call: the decoded record, or an error text for the user
// (network failure, a body that is not the expected JSON, a refused status
// where the call requires 200). text is the reply body as received.
template <class Record>
struct api_outcome {
  std::optional<Record> record;
  std::string text;
  std::string error;

  bool ok() const { return record.has_value(); }
};

using signin_done = std::function<void(api_outcome<api_signin>)>;
using country_done = std::function<void(api_outcome<api_country>)>;
using report_done = std::function<void(api_outcome<api_problem_report>)>;

class web_api {
 public:
  static constexpr const char *k_path_signin = "/api/signin";
  static constexpr const char *k_path_country = "/c/country_code";
  static constexpr const char *k_path_report = "/report/velzark_log.php";
  // Error text of a country list reply whose HTTP status is not 200.
  static constexpr const char *k_country_failed = "Failed to load country code";

  web_api(http_client &http, api_hosts hosts);
  ~web_api();
  web_api(const web_api &) = delete;
  web_api &operator=(const web_api &) = delete;

  const api_hosts &hosts() const { return m_hosts; }

  void signin(const std::string &username, const std::string &password, signin_done done);
  // password carries the token of the saved sign-in reply.
  void auto_signin(const std::string &username, const std::string &token, signin_done done);
  void country_list(country_done done);
  void problem_report(const std::string &reason, const std::string &logmsg, report_done done);

 private:
  http_client &m_http;
  api_hosts m_hosts;
  // A call answered after this object is gone is dropped instead of
  // touching freed screens.
  life_token<web_api> m_self{this};
};

}  // namespace vel::ui

#endif
