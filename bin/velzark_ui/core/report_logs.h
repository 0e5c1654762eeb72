/*
 * report_logs: the four log files that a problem report carries, and where
 * they are read. The files can be large and sit on a slow disk, so the
 * screens never read them on the UI thread: a report_log_source hands them
 * back later, and the one reading function does the blocking work on a
 * worker thread.
 * Thread: read_report_logs on any thread (it touches only the files and the
 * log); the sources are asked and answer on the UI thread.
 */
#ifndef VELZARK_UI_REPORT_LOGS_H
#define VELZARK_UI_REPORT_LOGS_H

#include <functional>
#include <memory>
#include <string>

namespace vel::ui {

// The four logs, in the order they are sent.
struct report_logs {
  std::string daemon_stdout;  // "velzark_stdout.txt"
  std::string daemon_stderr;  // "velzark_stderr.txt"
  std::string ui_stdout;      // "velzark_ui_stdout.txt"
  std::string ui_stderr;      // "velzark_ui_stderr.txt"
};

// Reads the four files from dir (the working directory when empty), each
// whole; one that is missing or unreadable comes back empty, with a log line.
// Blocks for as long as the files take.
report_logs read_report_logs(const std::string &dir);

using report_logs_done = std::function<void(report_logs)>;

class report_log_source {
 public:
  virtual ~report_log_source() = default;
  // done runs once, later, on the UI thread; never once the source is gone.
  virtual void read(report_logs_done done) = 0;
};

// read_report_logs on a thread of GIO's worker pool; the answer comes back
// through the caller's thread-default main context. Readings still under
// way when the reader goes are cancelled and not delivered.
class gio_report_log_reader : public report_log_source {
 public:
  explicit gio_report_log_reader(std::string dir = "");
  ~gio_report_log_reader() override;
  gio_report_log_reader(const gio_report_log_reader &) = delete;
  gio_report_log_reader &operator=(const gio_report_log_reader &) = delete;

  void read(report_logs_done done) override;

 private:
  std::string m_dir;
  struct impl;
  std::unique_ptr<impl> m_impl;
};

}  // namespace vel::ui

#endif
