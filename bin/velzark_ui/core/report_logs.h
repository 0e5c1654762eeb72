/*
 * report_logs: the four log files that a problem report carries, and where
 * they are read: a bounded tail of each, with other people's addresses
 * masked, since they go to the vendor's report server. The files can be large and sit on a slow
 * disk, so the screens never read them on the UI thread: a report_log_source hands them back later,
 * and the one reading function does the blocking work on a worker thread. Thread: read_report_logs
 * on any thread (it touches only the files and the log); the sources are asked and answer on the UI
 * thread.
 */
#ifndef VELZARK_UI_REPORT_LOGS_H
#define VELZARK_UI_REPORT_LOGS_H

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vel::ui {

// The four logs, in the order they are sent.
struct report_logs {
  std::string daemon_stdout;  // "velzark_stdout.txt"
  std::string daemon_stderr;  // "velzark_stderr.txt"
  std::string ui_stdout;      // "velzark_ui_stdout.txt"
  std::string ui_stderr;      // "velzark_ui_stderr.txt"
};

// A report carries at most this much of the logs in all (the last part of
// each file, the daemon's log the largest share); older lines stay here.
inline constexpr size_t k_report_daemon_stdout_max = 128 * 1024;  // bytes
inline constexpr size_t k_report_daemon_stderr_max = 32 * 1024;
inline constexpr size_t k_report_ui_stdout_max = 64 * 1024;
inline constexpr size_t k_report_ui_stderr_max = 32 * 1024;

// The last whole lines of text within max bytes; a cut is marked by a first
// line "[... N earlier bytes not sent ...]" (counted in the budget).
std::string report_tail(std::string_view text, size_t max, size_t earlier_bytes = 0);

// Other people's IPv4 addresses masked: peers' public addresses, candidate
// lines, destinations. Kept: the tunnel's own network 10.155.0.0/16 and
// loopback. Dotted addresses become "x.x.x.x"; the stack's hexadecimal
// ones ("%#x" of the stored bytes, six digits or more) become "0x*".
std::string report_mask_addresses(std::string_view text);

// Reads the four files from dir (the working directory when empty), each
// its tail (above) with addresses masked; one that is missing or unreadable
// comes back empty, with a log line. Blocks for as long as the files take.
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
