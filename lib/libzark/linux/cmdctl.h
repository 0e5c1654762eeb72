/*
 * Command controller: a helper process, forked once at start-up while the
 * process has a single thread, that runs command lines with /bin/sh in queue
 * order. Output and exit statuses come back into the caller's log.
 */
#ifndef CMDCTL_H
#define CMDCTL_H

#ifdef __cplusplus
extern "C" {
#endif

void ODR_cmdctl(void);
/* wait != 0: the controller finishes this command before the next one. The
 * text must end with a newline. 0 when the record was queued, else -1. */
int ODR_Execute(int wait, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

#ifdef __cplusplus
}
#endif

#endif
