/*
 * problem_report_logic: the problem report without widgets: the log message
 * with the four log files, the call, and what the screen shows afterwards.
 * The logs come from a report_log_source, so a large one never holds the UI
 * thread. A log file that is missing or unreadable is sent as empty (with a
 * log line); a call that fails on the network hides "Submitting..." and
 * tells the user, so nothing is left spinning.
 * Thread: the UI thread.
 */
#ifndef VELZARK_UI_PROBLEM_REPORT_LOGIC_H
#define VELZARK_UI_PROBLEM_REPORT_LOGIC_H

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "report_logs.h"
#include "ui_life.h"

namespace vel::ui {

class ui_prefs;
class web_api;

// The "logmsg" field.
std::string build_report_message(const std::string &username, const std::string &description,
                                 const report_logs &logs);

inline constexpr const char *k_unknown_user = "Unknown";
// Translation key: what the report screen says a report carries (see the
// budgets and the masking in report_logs.h).
inline constexpr const char *k_report_what_is_sent =
    "Sent with your description: the last 256 KiB of the Velzark logs, with other people's IP "
    "addresses masked.";
// Translation key shown when the report could not be sent at all.
inline constexpr const char *k_report_send_failed = "Could not send the problem report.";

struct report_events {
  std::function<void()> show_submitting;  // snack: progress circle and "Submitting..."
  std::function<void()> hide_submitting;
  // Taken: snack "Submitted." with "View" (no address: "View" does nothing),
  // and the description field is emptied.
  std::function<void(std::optional<std::string> view_url)> on_submitted;
  // Refused ("msg") or failed (translated error): snack with the text.
  std::function<void(const std::string &text)> on_message;
};

class problem_report_logic {
 public:
  // logs: where the four logs come from; it must outlive this object.
  problem_report_logic(web_api &api, ui_prefs &prefs, report_log_source &logs,
                       report_events events);
  ~problem_report_logic();
  problem_report_logic(const problem_report_logic &) = delete;
  problem_report_logic &operator=(const problem_report_logic &) = delete;

  // Each press sends an independent report. The user name and the
  // description are taken now; the call goes out once the logs are read.
  void send(const std::string &description);

 private:
  void submit(const std::string &description, const std::string &message);

  web_api &m_api;
  ui_prefs &m_prefs;
  report_log_source &m_logs;
  report_events m_events;
  life_token<problem_report_logic> m_self{this};  // completions check it before acting
};

}  // namespace vel::ui

#endif
