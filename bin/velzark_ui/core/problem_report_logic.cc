/*
 * problem_report_logic: the problem report's message and call.
 * Thread: the UI thread.
 */
#include "problem_report_logic.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "ui_i18n.h"
#include "ui_log.h"
#include "ui_prefs.h"
#include "vtc_log.h"
#include "web_api.h"

namespace vel::ui {
namespace {

// The whole file as text; empty (with a log line) when it cannot be read,
// for example before the daemon has ever run.
std::string read_log(const std::string &dir, const char *name) {
  std::string path = dir.empty() ? name : dir + "/" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    vtc_log(ui_log(), 1, "VELEC_09360: %s not readable (%d %s); sent as empty", path.c_str(), errno,
            strerror(errno));
    return {};
  }
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

report_logs read_report_logs(const std::string &dir) {
  return {read_log(dir, "velzark_stdout.txt"), read_log(dir, "velzark_stderr.txt"),
          read_log(dir, "velzark_ui_stdout.txt"), read_log(dir, "velzark_ui_stderr.txt")};
}

std::string build_report_message(const std::string &username, const std::string &description,
                                 const report_logs &logs) {
  return "==> Username: " + username + "\n==> Description\n\n" + description +
         "\n\n==> Dumping velzark_stdout.txt\n\n" + logs.daemon_stdout +
         "\n\n==> Dumping velzark_stderr.txt\n\n" + logs.daemon_stderr +
         "\n\n==> Dumping velzark_ui_stdout.txt\n\n" + logs.ui_stdout +
         "\n\n==> Dumping velzark_ui_stderr.txt\n\n" + logs.ui_stderr +
         "\n\n==> Sending the problem report.\n";
}

problem_report_logic::problem_report_logic(web_api &api, ui_prefs &prefs, report_events events,
                                           std::string log_dir)
    : m_api(api), m_prefs(prefs), m_events(std::move(events)), m_log_dir(std::move(log_dir)) {}

problem_report_logic::~problem_report_logic() = default;

void problem_report_logic::send(const std::string &description) {
  if (m_events.show_submitting) m_events.show_submitting();
  std::string username = m_prefs.get_string_or(k_pref_username, k_unknown_user);
  std::string message = build_report_message(username, description, read_report_logs(m_log_dir));
  m_api.problem_report(
      description, message,
      m_self.guard([](problem_report_logic &self, api_outcome<api_problem_report> out) {
        const report_events &ev = self.m_events;
        if (ev.hide_submitting) ev.hide_submitting();
        if (!out.ok()) {
          vtc_log(ui_log(), 0, "VELEC_09361: problem report not sent: %s", out.error.c_str());
          if (ev.on_message) ev.on_message(tr(k_report_send_failed));
          return;
        }
        const api_problem_report &reply = *out.record;
        if (reply.succeeded()) {
          std::optional<std::string> view;
          if (reply.forum_id && reply.topic_id)
            view = topic_page_url(self.m_api.hosts(), *reply.forum_id, *reply.topic_id);
          if (ev.on_submitted) ev.on_submitted(view);
        } else if (reply.msg && ev.on_message) {
          ev.on_message(*reply.msg);
        }
      }));
}

}  // namespace vel::ui
