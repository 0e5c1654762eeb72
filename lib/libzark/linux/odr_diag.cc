/*
 * OS layer error numbers and diagnostics: the current system and resolver
 * error numbers with their texts, and the debug reporter that writes a
 * failed call to standard error. Any thread.
 */
#include <errno.h>
#include <netdb.h>
#include <stdio.h>
#include <string.h>

#include "odr.h"

namespace {
constexpr size_t k_report_size = 8192;  // one report, truncated beyond this
}

extern "C" {

int ODR_errno(void) { return errno; }

int ODR_nerrno(void) { return errno; }

int ODR_herrno(void) { return h_errno; }

const char *ODR_nstrerror(int err) { return strerror(err); }

const char *ODR_hstrerror(int err) { return hstrerror(err); }

void ODR_showLastErrorNum_debug(const char *name, int err, const char *file, int line) {
  char report[k_report_size];
  snprintf(report, sizeof report, "Function: %s:%d\r\n%s failed with error %#x: %s",
           file ? file : "(null)", line, name ? name : "(null)", static_cast<unsigned>(err),
           strerror(err));
  fprintf(stderr, "%s\n", report);
}

void ODR_showLastError_debug(const char *name, const char *file, int line) {
  ODR_showLastErrorNum_debug(name, errno, file, line);
}

void ODR_showWSALastError(void) {}

}  // extern "C"
