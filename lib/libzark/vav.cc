/*
 * Shell-like splitting of command texts into words (blanks, double quotes,
 * backslash sequences), and the string buffer's quoting in the same backslash
 * notation. Used for control commands and for the service's replies.
 * Threads: any; a word list belongs to one thread at a time.
 */
#include "vav.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "vas.h"
#include "vsb.h"

namespace {

const char kErrInvalidBackslash[] = "Invalid backslash sequence";
const char kErrMissingQuote[] = "Missing '\"'";
const char kErrOctalRange[] = "\\ooo sequence out of range";
const char kErrIncompleteSequence[] = "Incomplete '\\'-sequence at end of string";

constexpr int kInitialWordSlots = 16;
// Longest backslash sequence: backslash, x and two hexadecimal digits.
constexpr int kLongestSequence = 4;

bool is_space(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }
bool is_graph(char c) { return isgraph(static_cast<unsigned char>(c)) != 0; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return isxdigit(static_cast<unsigned char>(c)) != 0; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return tolower(static_cast<unsigned char>(c)) - 'a' + 10;
}

// Decodes one sequence from a copy that ends where the caller's range ends, so
// that nothing beyond the range is read.
int decode_bounded(const char *q, const char *end, char *out) {
  char sequence[kLongestSequence + 1] = {};
  size_t n = static_cast<size_t>(end - q);
  if (n > kLongestSequence) n = kLongestSequence;
  memcpy(sequence, q, n);
  return VAV_BackSlash(sequence, out);
}

// The word array: entry 0 the error, then the words, then a null.
class word_list {
 public:
  bool allocate() {
    m_slots = kInitialWordSlots;
    m_argv = static_cast<char **>(calloc(m_slots, sizeof *m_argv));
    return m_argv != nullptr;
  }

  void add(char *word) {
    AN(word);
    if (m_next + 1 >= m_slots) {
      int slots = m_slots * 2;
      auto *bigger = static_cast<char **>(realloc(m_argv, sizeof *m_argv * slots));
      AN(bigger);
      m_argv = bigger;
      m_slots = slots;
    }
    m_argv[m_next++] = word;
  }

  // Closes the list (with an error text or null in entry 0) and hands it over.
  char **finish(const char *error, int *argc) {
    m_argv[0] = const_cast<char *>(error);
    m_argv[m_next] = nullptr;
    if (argc != nullptr) *argc = m_next;
    return m_argv;
  }

 private:
  char **m_argv = nullptr;
  int m_slots = 0;
  int m_next = 1;
};

char *copy_raw(const char *b, const char *e) {
  size_t n = static_cast<size_t>(e - b);
  auto *word = static_cast<char *>(malloc(n + 1));
  AN(word);
  memcpy(word, b, n);
  word[n] = '\0';
  return word;
}

}  // namespace

extern "C" {

int VAV_BackSlash(const char *s, char *res) {
  AN(s);
  assert_(*s == '\\');
  int span = 0;
  unsigned value = 0;

  switch (s[1]) {
    case '"':
    case '\\':
      value = static_cast<unsigned char>(s[1]);
      span = 2;
      break;
    case 'n':
      value = '\n';
      span = 2;
      break;
    case 'r':
      value = '\r';
      span = 2;
      break;
    case 't':
      value = '\t';
      span = 2;
      break;
    case 'x':
      if (!is_hex(s[2])) break;
      if (is_hex(s[3])) {
        value = hex_value(s[2]) * 16 + hex_value(s[3]);
      } else {
        // A single digit swallows the character after it, which must exist.
        if (s[3] == '\0') break;
        value = hex_value(s[2]);
      }
      span = 4;
      break;
    default:
      if (!is_octal(s[1])) break;
      for (span = 1; span < 4 && is_octal(s[span]); ++span) value = value * 8 + (s[span] - '0');
      break;
  }
  if (res != nullptr) *res = static_cast<char>(value & 0xff);
  return span;
}

char *VAV_BackSlashDecode(const char *s, const char *e) {
  AN(s);
  if (e == nullptr) e = s + strlen(s);
  assert_(e >= s);
  auto *decoded = static_cast<char *>(calloc(static_cast<size_t>(e - s) + 1, 1));
  if (decoded == nullptr) return nullptr;

  // Every step reads at least one byte and writes exactly one, so the result
  // never outgrows the range.
  char *r = decoded;
  const char *q = s;
  while (q < e) {
    if (*q != '\\') {
      *r++ = *q++;
      continue;
    }
    int span = decode_bounded(q, e, r);
    if (span == 0) {
      // Not a valid sequence: keep the backslash as it stands.
      *r++ = *q++;
      continue;
    }
    r++;
    q += span;
  }
  *r = '\0';
  return decoded;
}

char **VAV_Parse(const char *s, int *argc, int flag) {
  AN(s);
  const bool no_escape = (flag & ARGV_NOESC) != 0;
  word_list words;
  if (!words.allocate()) return nullptr;

  while (*s != '\0') {
    if (is_space(*s)) {
      s++;
      continue;
    }
    if ((flag & ARGV_COMMENT) && *s == '#') break;

    bool quoted = false;
    if (*s == '"' && !no_escape) {
      quoted = true;
      s++;
    }
    const char *b = s;
    for (;;) {
      if (*s == '\\' && !no_escape) {
        int span = VAV_BackSlash(s, nullptr);
        if (span == 0) return words.finish(kErrInvalidBackslash, argc);
        s += span;
        continue;
      }
      if (quoted) {
        if (*s == '"') break;
        if (*s == '\0') return words.finish(kErrMissingQuote, argc);
      } else {
        if (*s == '\0' || is_space(*s)) break;
        if ((flag & ARGV_COMMA) && *s == ',') break;
      }
      s++;
    }
    words.add(no_escape ? copy_raw(b, s) : VAV_BackSlashDecode(b, s));
    if (*s != '\0') s++;
  }
  return words.finish(nullptr, argc);
}

void VAV_Free(char **argv) {
  if (argv == nullptr) return;
  for (int i = 1; argv[i] != nullptr; i++) free(argv[i]);
  free(argv);
}

void vsb_quote(struct vsb *s, const char *p, int len) {
  AN(p);
  size_t n = len < 0 ? strlen(p) : static_cast<size_t>(len);

  // A backslash must be quoted too, or reading the text back would take it for
  // the start of a sequence.
  bool plain = true;
  for (size_t i = 0; i < n && plain; i++) plain = is_graph(p[i]) && p[i] != '"' && p[i] != '\\';
  if (plain) {
    (void)vsb_bcat(s, p, n);
    return;
  }

  (void)vsb_putc(s, '"');
  for (size_t i = 0; i < n; i++) {
    char c = p[i];
    switch (c) {
      case '\t':
        (void)vsb_cat(s, "\\t");
        break;
      case '\n':
        (void)vsb_cat(s, "\\n");
        break;
      case '\r':
        (void)vsb_cat(s, "\\r");
        break;
      case ' ':
        (void)vsb_putc(s, ' ');
        break;
      case '"':
      case '\\':
        (void)vsb_putc(s, '\\');
        (void)vsb_putc(s, c);
        break;
      default:
        if (is_graph(c))
          (void)vsb_putc(s, c);
        else
          (void)vsb_printf(s, "\\%o", static_cast<unsigned char>(c));
    }
  }
  (void)vsb_putc(s, '"');
}

const char *vsb_unquote(struct vsb *s, const char *p, int len, int flags) {
  AN(p);
  size_t n = len < 0 ? strlen(p) : static_cast<size_t>(len);
  const char *end = p + n;

  for (const char *q = p; q < end; q++) {
    if (*q != '\\') {
      (void)vsb_bcat(s, q, 1);
      continue;
    }
    if (++q >= end) return kErrIncompleteSequence;
    char c = *q;
    if (is_octal(c)) {
      // All the octal digits that follow, within the text's length.
      unsigned long value = 0;
      for (; q < end && is_octal(*q); q++) {
        if (value > 0xff) continue;  // already out of range; just skip the digits
        value = value * 8 + static_cast<unsigned long>(*q - '0');
      }
      if (value > 0xff) return kErrOctalRange;
      q--;
      c = static_cast<char>(value);
    } else if (c == 'n') {
      c = '\n';
    } else if (c == 'r') {
      c = '\r';
    } else if (c == 't') {
      c = '\t';
    }
    (void)vsb_bcat(s, &c, 1);
  }
  return nullptr;
}

void vsb_shell_quote(struct vsb *s, const char *p) {
  AN(p);
  (void)vsb_putc(s, '\'');
  for (; *p != '\0'; p++) {
    if (*p == '\'')
      (void)vsb_cat(s, "'\\''");  // close, an escaped quote, open again
    else
      (void)vsb_putc(s, *p);
  }
  (void)vsb_putc(s, '\'');
}

}  // extern "C"
