/*
 * problem_report_logic: the problem report's message and call.
 * Thread: the UI thread.
 */
#include "problem_report_logic.h"

#include "ui_i18n.h"
#include "ui_log.h"
#include "ui_prefs.h"
#include "vtc_log.h"
#include "web_api.h"

namespace vel::ui {

// Sends a problem report in two asynchronous steps. send() fixes the user name and description and
// asks the log source for the logs; its completion builds the message and hands it to submit(),
// which makes the web call and reports the outcome through m_events. Nothing blocks a second
// send() meanwhile, so reports can overlap, each keeping its own texts in its completion's
// captures.
std::string build_report_message(const std::string &username, const std::string &description,
                                 const report_logs &logs) {
  return "==> Username: " + username + "\n==> Description\n\n" + description +
         "\n\n==> Dumping velzark_stdout.txt\n\n" + logs.daemon_stdout +
         "\n\n==> Dumping velzark_stderr.txt\n\n" + logs.daemon_stderr +
         "\n\n==> Dumping velzark_ui_stdout.txt\n\n" + logs.ui_stdout +
         "\n\n==> Dumping velzark_ui_stderr.txt\n\n" + logs.ui_stderr +
         "\n\n==> Sending the problem report.\n";
}

problem_report_logic::problem_report_logic(web_api &api, ui_prefs &prefs, report_log_source &logs,
                                           report_events events)
    : m_api(api), m_prefs(prefs), m_logs(logs), m_events(std::move(events)) {}

problem_report_logic::~problem_report_logic() = default;

void problem_report_logic::send(const std::string &description) {
  if (m_events.show_submitting) m_events.show_submitting();
  std::string username = m_prefs.get_string_or(k_pref_username, k_unknown_user);
  // Captured by value: the username local and the caller's description may be gone when the logs
  // arrive.
  m_logs.read(m_self.guard([username, description](problem_report_logic &self, report_logs logs) {
    self.submit(description, build_report_message(username, description, logs));
  }));
}

void problem_report_logic::submit(const std::string &description, const std::string &message) {
  m_api.problem_report(
      description, message,
      m_self.guard([](problem_report_logic &self, api_outcome<api_problem_report> out) {
        const report_events &ev = self.m_events;
        // Comes before the outcome is examined, so failure, refusal and success all end the
        // progress display.
        if (ev.hide_submitting) ev.hide_submitting();
        if (!out.ok()) {
          vtc_log(ui_log(), 0, "VELEC_09361: problem report not sent: %s", out.error.c_str());
          if (ev.on_message) ev.on_message(tr(k_report_send_failed));
          return;
        }
        const api_problem_report &reply = *out.record;
        if (reply.succeeded()) {
          std::optional<std::string> view;
          // The page address needs both ids; with either missing, view stays empty and
          // on_submitted still reports success.
          if (reply.forum_id && reply.topic_id)
            view = topic_page_url(self.m_api.hosts(), *reply.forum_id, *reply.topic_id);
          if (ev.on_submitted) ev.on_submitted(view);
        } else if (reply.msg && ev.on_message) {
          ev.on_message(*reply.msg);
        }
      }));
}

}  // namespace vel::ui
