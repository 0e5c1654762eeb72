/* Time as real numbers of seconds, and UTC formatting. */
#ifndef VTIM_H
#define VTIM_H

#ifdef __cplusplus
extern "C" {
#endif

#define VTIM_FORMAT_SIZE 30

double VTIM_now(void);  /* time of day, microsecond precision */
double VTIM_real(void); /* CLOCK_REALTIME */
double VTIM_mono(void); /* CLOCK_MONOTONIC */
/* Formats t in UTC into a VTIM_FORMAT_SIZE buffer; an empty result asserts. */
void VTIM_format(char *buf, const char *fmt, double t);
void VTIM_sleep(double seconds);

#ifdef __cplusplus
}
#endif

#endif
