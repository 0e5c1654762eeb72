/*
 * Time as real numbers of seconds (wall clock, real-time and monotonic
 * clocks), UTC formatting and fractional sleeps. Any thread.
 */
#include "vtim.h"

#include <math.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "odr.h"

extern "C" {

double VTIM_now(void) {
  struct timeval tv;
  AZ(gettimeofday(&tv, nullptr));
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
}

double VTIM_real(void) { return ODR_real(); }

double VTIM_mono(void) {
  struct timespec ts;
  AZ(clock_gettime(CLOCK_MONOTONIC, &ts));
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void VTIM_format(char *buf, const char *fmt, double t) {
  // Every format used with this fits the buffer; an empty result means a
  // caller passed one that does not.
  AN(ODR_TimeFormat(buf, fmt, t));
}

void VTIM_sleep(double seconds) {
  if (!(seconds > 0.0)) return;
  double whole = floor(seconds);
  if (whole >= 1.0) sleep(static_cast<unsigned>(whole));
  useconds_t micros = static_cast<useconds_t>(floor((seconds - whole) * 1e6));
  if (micros > 0) usleep(micros);
}

}  // extern "C"
