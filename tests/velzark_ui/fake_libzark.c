/*
 * A stand-in for the UI control library: the five entry points the desktop
 * program binds, each recording its call in a text the test reads back through
 * fake_calls(). Built with FAKE_LIBZARK_PARTIAL it lacks UI_zark_check.
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

static char calls[4096];
static int32_t check_result = 1;

static void note(const char *fmt, const char *a, const char *b) {
  size_t used = strlen(calls);
  snprintf(calls + used, sizeof calls - used, fmt, a ? a : "(null)", b ? b : "(null)");
}

const char *fake_calls(void) { return calls; }
void fake_reset(int32_t result) {
  calls[0] = 0;
  check_result = result;
}

void ODR_libinit(const char *dir) { note("libinit[%s]%s;", dir, ""); }
void ODR_freopen_stdout_stderr(const char *out, const char *err) {
  note("freopen[%s,%s];", out, err);
}
void UI_zark_client_start(const char *code) { note("start[%s]%s;", code, ""); }
void UI_zark_client_stop(void) { note("stop%s%s;", "", ""); }
#ifndef FAKE_LIBZARK_PARTIAL
int32_t UI_zark_check(void) {
  note("check%s%s;", "", "");
  return check_result;
}
#endif
