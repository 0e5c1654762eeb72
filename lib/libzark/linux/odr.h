/*
 * OS layer: process start-up, install paths, output redirection, and thin
 * wrappers over the system library. Every program calls ODR_libinit first.
 * Plain C interface; the UI control library exports all of it unmangled.
 */
#ifndef ODR_H
#define ODR_H

#include <signal.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <time.h>

#include "odr_pthread.h"
#include "vas.h"

#ifdef __cplusplus
extern "C" {
#endif

struct vsb;
struct vtc_handle;

extern struct vtc_handle *odr_vl; /* the library's own log handle, "odr" */

/* Clock selectors of ODR_clock_gettime; 4 also selects the monotonic clock.
 * With several bits set the highest wins (4, then 2, then 1). */
#define ODR_CLOCK_MONOTONIC 1
#define ODR_CLOCK_REALTIME 2
#define ODR_CLOCK_MONOTONIC_ALT 4

/* Start-up and paths */
void ODR_libinit(const char *dir);
const char *ODR_getDirBin(void);
/* Each given path is reopened from its start on the stream, unbuffered, with
 * the logs' mode (ODR_log_file_mode). */
void ODR_freopen_stdout_stderr(const char *out_path, const char *err_path);
/* Logs hold other people's addresses. A log file is its owner's alone (0600)
 * unless a group of readers is set: then it is 0640 with that group (the
 * desktop user's private group, see ODR_log_readers). Set before the first
 * log file is opened; gid -1 clears it. */
void ODR_set_log_group(long gid);
/* Gives the open file fd the logs' mode and group: 0 or -1 with errno. */
int ODR_log_file_mode(int fd);

/* Shutdown signals: SIGTERM, SIGINT and SIGHUP ask a program to stop in
 * order. ODR_block_shutdown_signals blocks them in the calling thread and in
 * every thread and command controller it starts later, so call it before
 * the first of these. */
void ODR_shutdown_signals(sigset_t *set);
void ODR_block_shutdown_signals(void);

/* Time (seconds as real numbers are in vtim.h) */
double ODR_real(void);
size_t ODR_TimeFormat(char *buf, const char *fmt, double t); /* 30-byte buffer, UTC */
void ODR_sleep(unsigned seconds);
void ODR_msleep(unsigned milliseconds);
int ODR_gettimeofday(time_t *sec, long *usec, void *tz); /* tz must be NULL */
int ODR_clock_gettime(int which, time_t *sec, long *nsec);
time_t ODR_time(time_t *t);
char *ODR_ctime(const time_t *t);

/* Reading and running */
ssize_t ODR_read(struct vtc_handle *vl, int fd, void *buf, size_t size);
ssize_t ODR_recv(struct vtc_handle *vl, int fd, void *buf, size_t size, int flags);
/* One line with its newline and a terminating zero; the count includes the
 * zero. -1 with ENOBUFS when the line does not fit in buflen - 2 bytes, -1 at
 * end of file (errno 0) or on a read error. */
ssize_t ODR_readline(struct vtc_handle *vl, int fd, char *buf, size_t buflen);
/* maxlen -1: the whole file. The caller deletes the finished buffer. */
struct vsb *ODR_readFile(const char *path, ssize_t maxlen);
struct vsb *ODR_runCommand(struct vtc_handle *vl, const char *cmd);
int ODR_nonblocking(struct vtc_handle *vl, int fd);
const char *ODR_cmd_route_path(void);

/* Descriptors, processes and files */
ssize_t ODR_write(struct vtc_handle *vl, int fd, const void *buf, size_t size);
int ODR_close(int fd);
int ODR_unlink(const char *path);
/* how: 0 reading, 1 writing, 2 both; anything else is a programming error. */
int ODR_shutdown(int sock, int how);
FILE *ODR_popen(const char *command, const char *type);
int ODR_pclose(FILE *stream);
pid_t ODR_getpid(void);
int ODR_rand(void);
/* Sets *out to 0; returns 1 when running with effective user id 0, else 0. */
int ODR_isRunAsAdmin(int *out);
int ODR_getpagesize(void);
int ODR_vdprintf(int fd, const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));
int ODR_fwrite(int fd, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/* Opens path and holds a whole-file record lock on it (O_NONBLOCK: fail with
 * EAGAIN instead of waiting). O_TRUNC is applied only once the lock is held. */
int ODR_flopen(const char *path, int flags, mode_t mode);
/* Makes user the owner of path, keeping its group: 0, with *uid set when uid
 * is given. A user unknown to the system or a failed change is logged
 * through vl, leaves the owner as it was and returns -1. */
int ODR_chown_to_user(struct vtc_handle *vl, const char *path, const char *user, uid_t *uid);
/* The user and group ids of a user name: 0, the lookup's error number, or -1
 * when there is no such user. */
int ODR_user_ids(const char *user, uid_t *uid, gid_t *gid);
/* Makes the desktop user's primary group the log readers' group
 * (ODR_set_log_group) when it is the user's private group: named after the
 * user and with no other member. 0 when set; -1, logged through vl, when
 * the user is unknown or the group is shared (the logs then stay the
 * owner's alone). */
int ODR_log_readers(struct vtc_handle *vl, const char *user);
/* Whether the group named group with the null-terminated member list
 * members (may be null) belongs to user alone. */
int ODR_group_is_private(const char *user, const char *group, char *const *members);

/* Strings and memory */
char *ODR_strdup(const char *s);
char *ODR_strndup(const char *s, size_t n);
size_t ODR_strnlen(const char *s, size_t maxlen);
int ODR_strcasecmp(const char *a, const char *b);
int ODR_strncasecmp(const char *a, const char *b, size_t n);
unsigned long ODR_strtoul(const char *nptr, char **endptr, int base);
char *ODR_strError(int errnum);
int ODR_snprintf(char *buf, size_t size, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void *ODR_memcpy(void *dst, const void *src, size_t n);
int ODR_bcmp(const void *a, const void *b, size_t n);
void ODR_bcopy(const void *src, void *dst, size_t n); /* source first */
void ODR_bzero(void *buf, size_t n);
double ODR_trunc(double x);
char *ODR_strsep(char **stringp, const char *delim);
/* Splits str in place; stores at most max non-empty words; returns their count. */
int ODR_split(char **array, int max, char *str, const char *delim);
/* First occurrence of word within the first len bytes of text, or NULL. */
char *ODR_strnstr(const char *text, const char *word, size_t len);
/* Cuts trailing white space in place; returns the first non-blank character. */
char *ODR_strip(char *text);
uint64_t ODR_roundup(uint64_t value, uint64_t step); /* step must be > 0 */

/* Error numbers and their texts */
int ODR_errno(void);
int ODR_nerrno(void);
int ODR_herrno(void);
const char *ODR_nstrerror(int err);
const char *ODR_hstrerror(int err);
/* Write "Function: FILE:LINE\r\nNAME failed with error 0xERR: TEXT" and a
 * newline to standard error. */
void ODR_showLastErrorNum_debug(const char *name, int err, const char *file, int line);
void ODR_showLastError_debug(const char *name, const char *file, int line);
void ODR_showWSALastError(void); /* nothing to show on this platform */

/* Network helpers */
/* Fills *sun (zeroed first) with the Unix-domain address of path: 0, or -1
 * with ENAMETOOLONG when path and its zero do not fit in sun_path. */
int ODR_unix_address(const char *path, struct sockaddr_un *sun);
const char *ODR_inet_ntop(int af, const void *src, char *dst, socklen_t size);
uint16_t ODR_htons(uint16_t v);
uint16_t ODR_ntohs(uint16_t v);
uint32_t ODR_getDefaultDHCPServerAddr(void);
/* Dotted netmask of a prefix length 0..32 (static buffer); NULL with EINVAL
 * for any other length. */
const char *ODR_cidr2subnet(int prefix);
/* Number of set bits of a dotted mask; -1 if the text is not an address. */
int ODR_subnet2cidr(const char *mask);
/* Six colon-separated hex bytes; 0 when six were read, else -1. */
int ODR_parse_etheraddr(const char *text, uint8_t out[6]);

/* Shared file mappings: one process at a time holds a mapping file (the
 * lock taken at open lasts while its descriptor is open). */
#define ODR_HANDLE_MAGIC 0xff332211
#define ODR_FILE_HANDLE 2
typedef struct odr_handle *ODR_HANDLE;
/* Creates (replacing any old file) a zero-filled file of size bytes; exits
 * the process with status 1 if it cannot. */
ODR_HANDLE ODR_CreateFileMapping(const char *path, size_t size);
ODR_HANDLE ODR_OpenFileMapping(const char *path);
void *ODR_MapViewOfFile(ODR_HANDLE h, size_t length);
int ODR_FlushViewOfFile(void *addr, size_t length); /* 1 done, 0 failed */
int ODR_UnmapViewOfFile(void *addr, size_t length);
void ODR_CloseViewOfFile(ODR_HANDLE h);
void ODR_CloseHandle(ODR_HANDLE h);

#ifdef __cplusplus
}
#endif

#endif
