/*
 * report_logs: reading the problem report's logs, and the GIO task that runs
 * that reading on a worker thread.
 * Thread: read_report_logs and the task's body on a worker thread; the rest
 * on the UI thread.
 */
#include "report_logs.h"

#include <gio/gio.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "ui_cancellable.h"
#include "ui_log.h"
#include "vtc_log.h"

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

// The task's own copy of the folder: the reader may be gone before the
// worker starts.
void free_dir(gpointer dir) { delete static_cast<std::string *>(dir); }
void free_logs(gpointer logs) { delete static_cast<report_logs *>(logs); }

void read_in_worker(GTask *task, gpointer, gpointer dir, GCancellable *) {
  auto logs = std::make_unique<report_logs>(read_report_logs(*static_cast<std::string *>(dir)));
  g_task_return_pointer(task, logs.release(), free_logs);
}

void deliver(GObject *, GAsyncResult *result, gpointer data) {
  std::unique_ptr<report_logs_done> done(static_cast<report_logs_done *>(data));
  GError *error = nullptr;
  std::unique_ptr<report_logs> logs(
      static_cast<report_logs *>(g_task_propagate_pointer(G_TASK(result), &error)));
  // The task fails only when it was cancelled, that is when its reader is
  // gone: nobody is left to tell.
  g_clear_error(&error);
  if (logs) (*done)(std::move(*logs));
}

}  // namespace

report_logs read_report_logs(const std::string &dir) {
  return {read_log(dir, "velzark_stdout.txt"), read_log(dir, "velzark_stderr.txt"),
          read_log(dir, "velzark_ui_stdout.txt"), read_log(dir, "velzark_ui_stderr.txt")};
}

struct gio_report_log_reader::impl {
  ui_cancellable cancellable;
};

gio_report_log_reader::gio_report_log_reader(std::string dir)
    : m_dir(std::move(dir)), m_impl(std::make_unique<impl>()) {}

gio_report_log_reader::~gio_report_log_reader() = default;

void gio_report_log_reader::read(report_logs_done done) {
  GTask *task = g_task_new(nullptr, m_impl->cancellable.get(), deliver,
                           new report_logs_done(std::move(done)));
  g_task_set_task_data(task, new std::string(m_dir), free_dir);
  g_task_run_in_thread(task, read_in_worker);
  g_object_unref(task);
}

}  // namespace vel::ui
