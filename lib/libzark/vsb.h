/*
 * String buffer: a growable or fixed-size byte buffer with a sticky overflow
 * mark and an explicit finished state. One thread at a time.
 */
#ifndef VSB_H
#define VSB_H

#include <stdarg.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct vsb {
  uint32_t s_magic;
#define VSB_MAGIC 0x4a82dd8a
  char *s_buf;
  ssize_t s_size;
  ssize_t s_len;
  int s_flags;
#define VSB_AUTOEXTEND 0x00000001
#define VSB_USRFLAGMSK 0x0000ffff
#define VSB_DYNAMIC 0x00010000
#define VSB_FINISHED 0x00020000
#define VSB_OVERFLOWED 0x00040000
#define VSB_DYNSTRUCT 0x00080000
};

struct vsb *vsb_new(struct vsb *s, char *buf, int length, int flags);
void vsb_clear(struct vsb *s);
int vsb_setpos(struct vsb *s, ssize_t pos);
int vsb_bcat(struct vsb *s, const void *buf, size_t len);
int vsb_cat(struct vsb *s, const char *str);
int vsb_bcpy(struct vsb *s, const void *buf, size_t len);
int vsb_cpy(struct vsb *s, const char *str);
int vsb_vprintf(struct vsb *s, const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));
int vsb_printf(struct vsb *s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int vsb_putc(struct vsb *s, int c);
int vsb_trim(struct vsb *s);
int vsb_overflowed(const struct vsb *s);
/* Terminates and clears the overflow mark; -1 if the buffer had overflowed. */
int vsb_finish(struct vsb *s);
char *vsb_data(struct vsb *s);
ssize_t vsb_len(const struct vsb *s);
int vsb_done(const struct vsb *s);
void vsb_delete(struct vsb *s);

/* Backslash notation shared with the argument parser (vav). vsb_unquote returns
 * NULL or an error text; the bytes decoded before an error stay appended. */
void vsb_quote(struct vsb *s, const char *p, int len);
const char *vsb_unquote(struct vsb *s, const char *p, int len, int flags);
/* Appends p as one word for /bin/sh: in single quotes, inside which the
 * shell gives no character a meaning; a single quote itself becomes '\''.
 * Whatever p holds, the shell reads it back as exactly that one word. */
void vsb_shell_quote(struct vsb *s, const char *p);

#ifdef __cplusplus
}

#include <memory>
/* Owner for a buffer made by vsb_new(NULL, ...). */
struct vsb_deleter {
  void operator()(struct vsb *s) const { vsb_delete(s); }
};
using vsb_ptr = std::unique_ptr<struct vsb, vsb_deleter>;
#endif

#endif
