/*
 * Command controller: a helper process, forked once at start-up while the
 * process has a single thread, that runs command lines with /bin/sh in queue
 * order. Output and exit statuses come back into the caller's log.
 */
#ifndef CMDCTL_H
#define CMDCTL_H

#include <pthread.h>

#ifdef __cplusplus
extern "C" {
#endif

struct vtc_handle;

/* The controller record (one per process) and the record of one running
 * command share this layout. The reader descriptor of both is fds[0] once
 * the pipes are set up. */
struct cmdctl {
  int pid;               /* controller's or command's process id; 0 once waited for */
  pthread_t tp;          /* output reader thread (CMD_thread) */
  int fds[6];            /* controller: stdin pipe, output pipe, command channel */
  int log;               /* 1: the reader logs through vl at level 3; 0: it prints */
  int wait;              /* command: the line began with "!" */
  const char *prefix;    /* "Child said: " for the controller, "" for a command */
  struct vtc_handle *vl; /* "cmd" */
  int reap;              /* command run without waiting: its reader reaps it and frees this */
  int reader_detached;   /* controller: its reader was let go by a finish that timed out */
};

/* Body of the controller process: reads command records from fds[4] and runs
 * them; never returns. */
void CMD_RunChild(struct cmdctl *cmdctl) __attribute__((noreturn));
/* Copies what arrives on the record's reader descriptor to the log (log set)
 * or to standard output, until end of file. */
void *CMD_thread(void *priv);
void CMD_nonblocking(int fd);

/* Starts the controller; 0, or -1 after a log line when it could not be
 * started (no descriptors, processes or threads left). */
int ODR_cmdctl(void);
/* wait != 0: the controller finishes this command before the next one. The
 * text must end with a newline. 0 when the record was queued, else -1. */
int ODR_Execute(int wait, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* Closes the command channel and waits up to timeout_ms for the controller
 * to run every command queued before and exit, and for its output to reach
 * the log. 0 when it did, -1 when the time ran out (the controller is then
 * left to end by itself, its reader thread detached; a later call waits
 * again). ODR_Execute refuses commands afterwards. */
int ODR_cmdctl_finish(int timeout_ms);

#ifdef __cplusplus
}
#endif

#endif
