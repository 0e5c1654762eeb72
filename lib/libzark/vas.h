/*
 * Assertions for internal invariants. A failed assertion reports itself on
 * standard output through VAS_Fail and aborts the process. They guard
 * programming errors only: input from sockets, files, peers or command lines
 * is never checked with them.
 */
#ifndef VAS_H
#define VAS_H

#ifdef __cplusplus
extern "C" {
#endif

void VAS_Fail(const char *func, const char *file, int line, const char *cond, int kind)
    __attribute__((noreturn));

#ifdef __cplusplus
}
#endif

#define VAS_CHECK(cond, text)                                     \
  do {                                                            \
    if (!(cond)) VAS_Fail(__func__, __FILE__, __LINE__, text, 0); \
  } while (0)

/* assert_(e): e must hold; AN(x): x is non-zero; AZ(x): x is zero. */
#define assert_(e) VAS_CHECK(e, #e)
#define AN(x) VAS_CHECK((x) != 0, "(" #x ") != 0")
#define AZ(x) VAS_CHECK((x) == 0, "(" #x ") == 0")
#define CHECK_MAGIC(ptr, want) \
  VAS_CHECK((ptr) != 0 && (ptr)->magic == (want), "(" #ptr ")->magic == " #want)

#endif
