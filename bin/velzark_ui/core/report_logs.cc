/*
 * report_logs: reading the problem report's logs, and the GIO task that runs
 * that reading on a worker thread.
 * Thread: read_report_logs and the task's body on a worker thread; the rest
 * on the UI thread.
 */
#include "report_logs.h"

#include <gio/gio.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "ui_cancellable.h"
#include "ui_log.h"
#include "vtc_log.h"

namespace vel::ui {
namespace {

bool kept_address(uint32_t a) {
  // a in host order: the tunnel's own network and loopback.
  return (a >> 16) == ((10u << 8) | 155u) || (a >> 24) == 127u;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_word(char c) {
  return is_hex(c) || (c >= 'g' && c <= 'z') || (c >= 'G' && c <= 'Z') || c == '_';
}

// A dotted IPv4 address starting at i (four numbers of 1 to 3 digits, each at
// most 255, not inside a longer run of digits and dots); its length, or 0.
size_t dotted_at(std::string_view t, size_t i, uint32_t *addr) {
  if (i > 0 && (is_digit(t[i - 1]) || t[i - 1] == '.')) return 0;
  size_t j = i;
  uint32_t a = 0;
  for (int part = 0; part < 4; part++) {
    if (part > 0) {
      if (j >= t.size() || t[j] != '.') return 0;
      j++;
    }
    size_t start = j;
    unsigned v = 0;
    while (j < t.size() && is_digit(t[j]) && j - start < 4) v = v * 10 + unsigned(t[j++] - '0');
    if (j == start || j - start > 3 || v > 255) return 0;
    a = (a << 8) | v;
  }
  if (j < t.size() && (is_digit(t[j]) || (t[j] == '.' && j + 1 < t.size() && is_digit(t[j + 1]))))
    return 0;
  *addr = a;
  return j - i;
}

// "0x" and 6 to 8 hex digits at i, a whole word: the stack's "%#x" of an
// address's stored bytes (least significant byte first); its length, or 0.
size_t hex_at(std::string_view t, size_t i, uint32_t *addr) {
  if (i + 2 > t.size() || t[i] != '0' || (t[i + 1] != 'x' && t[i + 1] != 'X')) return 0;
  if (i > 0 && is_word(t[i - 1])) return 0;
  size_t j = i + 2;
  uint32_t v = 0;
  while (j < t.size() && is_hex(t[j]) && j - i - 2 < 9) {
    char c = t[j++];
    v = v * 16 + uint32_t(is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  size_t digits = j - i - 2;
  if (digits < 6 || digits > 8 || (j < t.size() && is_word(t[j]))) return 0;
  *addr = ((v & 0xff) << 24) | ((v & 0xff00) << 8) | ((v >> 8) & 0xff00) | (v >> 24);
  return j - i;
}

// The tail of the file as text; empty (with a log line) when it cannot be
// read, for example before the daemon has ever run.
std::string read_log(const std::string &dir, const char *name, size_t max) {
  std::string path = dir.empty() ? name : dir + "/" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    vtc_log(ui_log(), 1, "VELEC_09360: %s not readable (%d %s); sent as empty", path.c_str(), errno,
            strerror(errno));
    return {};
  }
  // A regular file is read from where its tail begins; anything else (a
  // pipe) is read through, keeping only its last max bytes.
  size_t earlier = 0;
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  if (size > std::streamoff(max)) {
    in.seekg(size - std::streamoff(max));
    earlier = size_t(size - std::streamoff(max));
  } else {
    in.clear();
    in.seekg(0);
  }
  in.clear();
  std::string text;
  char buf[16384];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, size_t(in.gcount()));
    if (text.size() > 2 * max) {
      earlier += text.size() - max;
      text.erase(0, text.size() - max);
    }
  }
  if (text.size() > max) {
    earlier += text.size() - max;
    text.erase(0, text.size() - max);
  }
  return report_mask_addresses(report_tail(text, max, earlier));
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

std::string report_tail(std::string_view text, size_t max, size_t earlier_bytes) {
  if (text.size() <= max && earlier_bytes == 0) return std::string(text);
  // Room for the mark: its number never has more than 20 digits.
  constexpr size_t k_mark_room = 48;
  size_t room = max > k_mark_room ? max - k_mark_room : 0;
  size_t from = text.size() > room ? text.size() - room : 0;
  // Whole lines only: a cut line could hold half an address.
  if (from > 0 || earlier_bytes > 0) {
    size_t nl = text.find('\n', from == 0 ? 0 : from - 1);
    from = nl == std::string_view::npos ? text.size() : nl + 1;
  }
  char mark[k_mark_room];
  snprintf(mark, sizeof mark, "[... %zu earlier bytes not sent ...]\n", earlier_bytes + from);
  return mark + std::string(text.substr(from));
}

std::string report_mask_addresses(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    uint32_t a = 0;
    size_t n = is_digit(text[i]) ? dotted_at(text, i, &a) : 0;
    if (n > 0) {
      out += kept_address(a) ? std::string(text.substr(i, n)) : "x.x.x.x";
      i += n;
      continue;
    }
    n = text[i] == '0' ? hex_at(text, i, &a) : 0;
    if (n > 0) {
      out += kept_address(a) ? std::string(text.substr(i, n)) : "0x*";
      i += n;
      continue;
    }
    out += text[i++];
  }
  return out;
}

report_logs read_report_logs(const std::string &dir) {
  return {read_log(dir, "velzark_stdout.txt", k_report_daemon_stdout_max),
          read_log(dir, "velzark_stderr.txt", k_report_daemon_stderr_max),
          read_log(dir, "velzark_ui_stdout.txt", k_report_ui_stdout_max),
          read_log(dir, "velzark_ui_stderr.txt", k_report_ui_stderr_max)};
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
