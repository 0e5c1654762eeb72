/*
 * OS layer: process start-up, install paths, output redirection, and thin
 * wrappers over the system library. Every program calls ODR_libinit first.
 */
#ifndef ODR_H
#define ODR_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>

#include "odr_pthread.h"
#include "vas.h"

#ifdef __cplusplus
extern "C" {
#endif

struct vsb;
struct vtc_handle;

extern struct vtc_handle *odr_vl; /* the library's own log handle, "odr" */

#define ODR_CLOCK_MONOTONIC 1
#define ODR_CLOCK_REALTIME 2

/* Start-up and paths */
void ODR_libinit(const char *dir);
const char *ODR_getDirBin(void);
void ODR_freopen_stdout_stderr(const char *out_path, const char *err_path);

/* Time */
double ODR_real(void);
size_t ODR_TimeFormat(char *buf, const char *fmt, double t);
void ODR_sleep(unsigned seconds);
void ODR_msleep(unsigned milliseconds);
int ODR_gettimeofday(time_t *sec, long *usec, void *tz);
int ODR_clock_gettime(int which, time_t *sec, long *nsec);
time_t ODR_time(time_t *t);
char *ODR_ctime(const time_t *t);

/* Reading and running */
ssize_t ODR_read(struct vtc_handle *vl, int fd, void *buf, size_t size);
ssize_t ODR_recv(struct vtc_handle *vl, int fd, void *buf, size_t size, int flags);
ssize_t ODR_readline(struct vtc_handle *vl, int fd, char *buf, size_t buflen);
struct vsb *ODR_readFile(const char *path, ssize_t maxlen);
struct vsb *ODR_runCommand(struct vtc_handle *vl, const char *cmd);
int ODR_nonblocking(struct vtc_handle *vl, int fd);
const char *ODR_cmd_route_path(void);

/* Files */
int ODR_flopen(const char *path, int flags, mode_t mode);

#ifdef __cplusplus
}
#endif

#endif
