/*
 * Named log handles: each message becomes one line with the UTC date, the
 * seconds since the process's first line, the handle's name and the level's
 * mark, written to the standard output stream of the moment the handle opened.
 * Threads: any thread may log through any handle; each handle's mutex guards
 * its work buffer while a line is built and written.
 */
#include "vtc_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "odr.h"
#include "vas.h"
#include "vlck.h"
#include "vsb.h"
#include "vtim.h"

unsigned vtc_verbose = 2;
int vtc_error = 0;

struct vtc_handle {
  uint32_t magic;
  const char *name;  // not copied: the caller's text outlives the handle
  vel::vlck_mutex mtx;
  struct vsb *vsb PT_GUARDED_BY(mtx);  // empty between messages
  vtc_hook_f *hook;
  FILE *out;
};

namespace {

constexpr const char *kLevelMarks[NLEAD] = {"[ERROR]", "[WARN] ", "[INFO] ", "[DEBUG]", "[DEBUG]"};
constexpr const char *kDateFormat = "%a, %d %b %Y %T GMT";
// A dump shows bytes 0 to 512 and then "..." unless its length is kDumpWhole.
constexpr size_t kDumpLastShownIndex = 512;
constexpr int kDumpWhole = -2;

// Wall-clock time of the process's first line, shared by all handles; 0 until
// that line. Updated without the handles' locks.
std::atomic<double> g_first_line_time{0.0};

void check_call(const struct vtc_handle *vl, int lvl) {
  CHECK_MAGIC(vl, VTC_LOG_MAGIC);
  assert_(lvl >= 0 && lvl < NLEAD);
}

bool above_threshold(int lvl) { return static_cast<unsigned>(lvl) > vtc_verbose; }

double seconds_since_first_line(double now) {
  double first = g_first_line_time.load(std::memory_order_relaxed);
  if (first == 0.0 &&
      g_first_line_time.compare_exchange_strong(first, now, std::memory_order_relaxed)) {
    first = now;
  }
  return now - first;
}

// Terminates the line in the handle's buffer and writes it.
void emit_locked(struct vtc_handle *vl, int lvl) REQUIRES(vl->mtx) {
  assert_(!vsb_overflowed(vl->vsb));
  AZ(vsb_finish(vl->vsb));
  const char *text = vsb_data(vl->vsb);
  double elapsed = seconds_since_first_line(VTIM_now());

  if (vl->hook == nullptr || vl->hook(lvl, "%s", text, elapsed) < 0) {
    char date[VTIM_FORMAT_SIZE];
    if (ODR_TimeFormat(date, kDateFormat, ODR_real()) == 0) date[0] = '\0';
    // One stdio lock over both writes keeps lines of different handles whole.
    flockfile(vl->out);
    fprintf(vl->out, "%s [%f] %-4s %s ", date, elapsed, vl->name, kLevelMarks[lvl]);
    fputs(text, vl->out);
    fflush(vl->out);
    funlockfile(vl->out);
  }
  vsb_clear(vl->vsb);
}

void append_escaped_byte(struct vsb *b, unsigned char c) {
  switch (c) {
    case '\r':
      vsb_cat(b, "\\r");
      break;
    case '\t':
      vsb_cat(b, "\\t");
      break;
    case '\n':
      vsb_cat(b, "\\n\n");
      break;
    default:
      if (c < 0x20 || c >= 0x7f)
        vsb_printf(b, "\\x%02x", c);
      else
        vsb_putc(b, c);
  }
}

// One output line per input line, each led by "<prefix>| ".
void append_dump(struct vsb *b, const char *pfx, const char *data, int len) {
  size_t n = len < 0 ? strlen(data) : static_cast<size_t>(len);
  if (n == 0) {
    // An empty block still gets a line of its own, ended like any other.
    vsb_printf(b, "%s| \n", pfx);
    return;
  }
  bool at_line_start = true;
  for (size_t i = 0; i < n; ++i) {
    if (i > kDumpLastShownIndex && len != kDumpWhole) {
      vsb_cat(b, "...");
      at_line_start = false;
      break;
    }
    if (at_line_start) vsb_printf(b, "%s| ", pfx);
    unsigned char c = static_cast<unsigned char>(data[i]);
    append_escaped_byte(b, c);
    at_line_start = c == '\n';
  }
  if (!at_line_start) vsb_putc(b, '\n');
}

}  // namespace

extern "C" {

struct vtc_handle *vtc_logopen(const char *name, vtc_hook_f *hook) {
  AN(name);
  auto *vl = new (std::nothrow) vtc_handle{};
  AN(vl);
  vl->magic = VTC_LOG_MAGIC;
  vl->name = name;
  vl->vsb = vsb_new(nullptr, nullptr, 0, VSB_AUTOEXTEND);
  AN(vl->vsb);
  vl->hook = hook;
  vl->out = stdout;
  return vl;
}

void vtc_logclose(struct vtc_handle *vl) {
  CHECK_MAGIC(vl, VTC_LOG_MAGIC);
  vsb_delete(vl->vsb);
  vl->magic = 0;
  delete vl;
}

void vtc_log(struct vtc_handle *vl, int lvl, const char *fmt, ...) {
  check_call(vl, lvl);
  if (above_threshold(lvl)) return;
  {
    vel::vlck_guard lock(vl->mtx);
    vsb_clear(vl->vsb);
    va_list ap;
    va_start(ap, fmt);
    (void)vsb_vprintf(vl->vsb, fmt, ap);
    va_end(ap);
    (void)vsb_putc(vl->vsb, '\n');
    emit_locked(vl, lvl);
  }
  if (lvl == 0) __atomic_store_n(&vtc_error, 1, __ATOMIC_RELAXED);
}

void vtc_dump(struct vtc_handle *vl, int lvl, const char *pfx, const char *str, int len) {
  check_call(vl, lvl);
  if (above_threshold(lvl)) return;
  if (pfx == nullptr) pfx = "";
  {
    vel::vlck_guard lock(vl->mtx);
    vsb_clear(vl->vsb);
    if (str == nullptr)
      vsb_printf(vl->vsb, "%s(null)\n", pfx);
    else
      append_dump(vl->vsb, pfx, str, len);
    emit_locked(vl, lvl);
  }
  if (lvl == 0) __atomic_store_n(&vtc_error, 1, __ATOMIC_RELAXED);
}

const char *vtc_lead(int lvl) {
  assert_(lvl >= 0 && lvl < NLEAD);
  return kLevelMarks[lvl];
}

}  // extern "C"
