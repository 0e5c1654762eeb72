/*
 * OS layer clocks, sleeps and UTC formatting over the system library. Any
 * thread; nothing here keeps state (ODR_ctime uses the system library's
 * static buffer, as ctime does).
 */
#include <errno.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "odr.h"

extern "C" {

double ODR_real(void) {
  struct timespec ts;
  AZ(clock_gettime(CLOCK_REALTIME, &ts));
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

size_t ODR_TimeFormat(char *buf, const char *fmt, double t) {
  AN(buf);
  AN(fmt);
  buf[0] = '\0';
  time_t tt = static_cast<time_t>(t);
  struct tm tm;
  if (gmtime_r(&tt, &tm) == nullptr) return 0;
  size_t n = strftime(buf, 30, fmt, &tm);
  // strftime leaves the buffer undefined when the result does not fit.
  if (n == 0) buf[0] = '\0';
  return n;
}

void ODR_sleep(unsigned seconds) { sleep(seconds); }

void ODR_msleep(unsigned milliseconds) {
  struct timespec ts;
  ts.tv_sec = milliseconds / 1000;
  ts.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  nanosleep(&ts, nullptr);
}

int ODR_gettimeofday(time_t *sec, long *usec, void *tz) {
  AZ(tz);
  struct timeval tv;
  int r = gettimeofday(&tv, nullptr);
  if (r == 0) {
    if (sec != nullptr) *sec = tv.tv_sec;
    if (usec != nullptr) *usec = tv.tv_usec;
  }
  return r;
}

int ODR_clock_gettime(int which, time_t *sec, long *nsec) {
  clockid_t clock;
  if (which & ODR_CLOCK_MONOTONIC_ALT)
    clock = CLOCK_MONOTONIC;
  else if (which & ODR_CLOCK_REALTIME)
    clock = CLOCK_REALTIME;
  else if (which & ODR_CLOCK_MONOTONIC)
    clock = CLOCK_MONOTONIC;
  else
    VAS_Fail(__func__, __FILE__, __LINE__, "known clock selector", 0);
  struct timespec ts;
  int r = clock_gettime(clock, &ts);
  if (r == 0) {
    if (sec != nullptr) *sec = ts.tv_sec;
    if (nsec != nullptr) *nsec = ts.tv_nsec;
  }
  return r;
}

time_t ODR_time(time_t *t) { return time(t); }

char *ODR_ctime(const time_t *t) { return ctime(t); }

}  // extern "C"
