/*
 * Named log handles. Every module opens its own handle; a handle may be used
 * from any thread (each has its own mutex). Lines go to the standard output
 * stream that was current when the handle was opened.
 */
#ifndef VTC_LOG_H
#define VTC_LOG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct vtc_handle;

/* Offered each finished line first; a result >= 0 means it was written. */
typedef int vtc_hook_f(int level, const char *fmt, const char *text, double elapsed);

#define VTC_LOG_MAGIC 0x82731202
#define NLEAD 5

extern unsigned vtc_verbose; /* lines above this level are dropped; default 2 */
extern int vtc_error;        /* set by every level-0 line written (an atomic store:
                                any thread may log) */

struct vtc_handle *vtc_logopen(const char *name, vtc_hook_f *hook);
void vtc_logclose(struct vtc_handle *vl);
void vtc_log(struct vtc_handle *vl, int lvl, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
/* len < 0: up to the terminating zero; -2 also lifts the 513-byte cut. */
void vtc_dump(struct vtc_handle *vl, int lvl, const char *pfx, const char *str, int len);
const char *vtc_lead(int lvl);

#ifdef __cplusplus
}
#endif

#endif
