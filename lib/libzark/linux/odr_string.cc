/*
 * OS layer string and memory helpers: the system library's string calls
 * under ODR_ names, plus in-place token splitting, bounded search,
 * white-space stripping and rounding. Any thread; no state.
 */
#include <ctype.h>
#include <math.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "odr.h"

extern "C" {

char *ODR_strdup(const char *s) { return strdup(s); }

char *ODR_strndup(const char *s, size_t n) { return strndup(s, n); }

size_t ODR_strnlen(const char *s, size_t maxlen) { return strnlen(s, maxlen); }

int ODR_strcasecmp(const char *a, const char *b) { return strcasecmp(a, b); }

int ODR_strncasecmp(const char *a, const char *b, size_t n) { return strncasecmp(a, b, n); }

unsigned long ODR_strtoul(const char *nptr, char **endptr, int base) {
  return strtoul(nptr, endptr, base);
}

char *ODR_strError(int errnum) { return strerror(errnum); }

int ODR_snprintf(char *buf, size_t size, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = vsnprintf(buf, size, fmt, ap);
  va_end(ap);
  return r;
}

void *ODR_memcpy(void *dst, const void *src, size_t n) { return memcpy(dst, src, n); }

int ODR_bcmp(const void *a, const void *b, size_t n) { return bcmp(a, b, n); }

// The source comes first here, the reverse of ODR_memcpy, and memmove allows the two ranges to
// overlap.
void ODR_bcopy(const void *src, void *dst, size_t n) { memmove(dst, src, n); }

void ODR_bzero(void *buf, size_t n) { memset(buf, 0, n); }

double ODR_trunc(double x) { return trunc(x); }

// Writes a terminator over the delimiter, so the text must be writable. "a,,b" split at "," gives
// "a", "", "b", then null.
char *ODR_strsep(char **stringp, const char *delim) {
  AN(stringp);
  AN(delim);
  char *token = *stringp;
  if (token == nullptr) return nullptr;
  // Without a delimiter this lands on the terminator, which marks the last token.
  char *end = token + strcspn(token, delim);
  if (*end == '\0') {
    *stringp = nullptr;
  } else {
    *end = '\0';
    *stringp = end + 1;
  }
  return token;
}

// Stored words point into str, so they live only as long as it does. Empty tokens take no slot: "a
// b" split at blanks gives 2 words.
int ODR_split(char **array, int max, char *str, const char *delim) {
  AN(array);
  int count = 0;
  char *word;
  // Testing count first leaves the text after the last stored word uncut once the array is full.
  while (count < max && (word = ODR_strsep(&str, delim)) != nullptr) {
    if (*word != '\0') array[count++] = word;
  }
  return count;
}

char *ODR_strnstr(const char *text, const char *word, size_t len) {
  AN(text);
  AN(word);
  size_t wlen = strlen(word);
  if (wlen == 0) return const_cast<char *>(text);
  // The whole word must fit within len: "cd" in "abcd" with len 3 stops at i = 2, since 2 + 2 > 3.
  for (size_t i = 0; i + wlen <= len && text[i] != '\0'; i++) {
    if (text[i] == word[0] && strncmp(text + i, word, wlen) == 0)
      return const_cast<char *>(text + i);
  }
  return nullptr;
}

// The result may point past the start of text, so an allocated block must be freed through the
// original pointer.
char *ODR_strip(char *text) {
  if (text == nullptr) return nullptr;
  while (isspace(static_cast<unsigned char>(*text))) text++;
  size_t len = strlen(text);
  while (len > 0 && isspace(static_cast<unsigned char>(text[len - 1]))) text[--len] = '\0';
  return text;
}

// The step need not be a power of two: 10 with step 6 leaves rest 4 and gives 12.
uint64_t ODR_roundup(uint64_t value, uint64_t step) {
  AN(step);
  uint64_t rest = value % step;
  return rest == 0 ? value : value + (step - rest);
}

}  // extern "C"
