/*
 * String buffer: builds text piece by piece in growable or fixed storage, with
 * a sticky overflow mark and an explicit finished state.
 * Threads: any; a buffer belongs to one thread at a time and takes no lock (the
 * log handle guards its own work buffer with its mutex).
 */
#include "vsb.h"

#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "vas.h"

namespace {

// Growth: double from 2 KiB up to 1 MiB, then add 128 KiB per step, so long
// replies cost few copies without doubling very large buffers.
constexpr ssize_t kMinExtendSize = 2048;
constexpr ssize_t kMaxDoublingSize = 1048576;
constexpr ssize_t kLinearExtendStep = 131072;

struct free_deleter {
  void operator()(void *p) const { free(p); }
};

bool has_flag(const struct vsb *s, int flag) { return (s->s_flags & flag) != 0; }
void set_flag(struct vsb *s, int flag) { s->s_flags |= flag; }
void clear_flag(struct vsb *s, int flag) { s->s_flags &= ~flag; }

void check_integrity(const struct vsb *s) {
  AN(s);
  assert_(s->s_magic == VSB_MAGIC);
  AN(s->s_buf);
  assert_(s->s_len >= 0);
  // One byte always stays free for the terminating zero.
  assert_(s->s_len < s->s_size);
}

void check_writable(const struct vsb *s) {
  check_integrity(s);
  assert_(!has_flag(s, VSB_FINISHED));
}

// Bytes that can still be appended without growing.
ssize_t free_space(const struct vsb *s) { return s->s_size - 1 - s->s_len; }

// Smallest growth size that holds `needed` bytes, or -1 if none is representable.
ssize_t growth_size(ssize_t needed) {
  ssize_t size = kMinExtendSize;
  while (size < needed && size < kMaxDoublingSize) size *= 2;
  if (size >= needed) return size;
  ssize_t over = needed - kMaxDoublingSize;
  ssize_t steps = over / kLinearExtendStep + (over % kLinearExtendStep != 0 ? 1 : 0);
  if (steps > (SSIZE_MAX - kMaxDoublingSize) / kLinearExtendStep) return -1;
  return kMaxDoublingSize + steps * kLinearExtendStep;
}

// Grows the storage for `addlen` more bytes; -1 for a fixed buffer or when
// memory runs out (the old storage and content are then kept).
int grow(struct vsb *s, size_t addlen) {
  if (!has_flag(s, VSB_AUTOEXTEND)) return -1;
  if (addlen > static_cast<size_t>(SSIZE_MAX - s->s_size)) return -1;
  ssize_t new_size = growth_size(s->s_size + static_cast<ssize_t>(addlen));
  if (new_size < 0) return -1;
  std::unique_ptr<char, free_deleter> storage(static_cast<char *>(malloc(new_size)));
  if (!storage) return -1;
  memcpy(storage.get(), s->s_buf, s->s_len);
  if (has_flag(s, VSB_DYNAMIC)) free(s->s_buf);
  s->s_buf = storage.release();
  s->s_size = new_size;
  set_flag(s, VSB_DYNAMIC);
  return 0;
}

}  // namespace

extern "C" {

struct vsb *vsb_new(struct vsb *s, char *buf, int length, int flags) {
  assert_(length >= 0);
  assert_((flags & ~VSB_USRFLAGMSK) == 0);

  std::unique_ptr<struct vsb, free_deleter> own_record;
  if (s == nullptr) {
    own_record.reset(static_cast<struct vsb *>(malloc(sizeof *s)));
    if (!own_record) return nullptr;
    s = own_record.get();
    flags |= VSB_DYNSTRUCT;
  }
  memset(s, 0, sizeof *s);
  s->s_flags = flags;
  s->s_magic = VSB_MAGIC;
  s->s_size = length;

  if (buf != nullptr) {
    s->s_buf = buf;
    own_record.release();
    return s;
  }
  if (has_flag(s, VSB_AUTOEXTEND)) s->s_size = growth_size(s->s_size);
  s->s_buf = static_cast<char *>(malloc(s->s_size));
  if (s->s_buf == nullptr) return nullptr;  // frees the record if made here
  set_flag(s, VSB_DYNAMIC);
  own_record.release();
  return s;
}

void vsb_clear(struct vsb *s) {
  check_integrity(s);
  clear_flag(s, VSB_FINISHED | VSB_OVERFLOWED);
  s->s_len = 0;
}

int vsb_setpos(struct vsb *s, ssize_t pos) {
  check_writable(s);
  assert_(pos >= 0);
  assert_(pos < s->s_size);
  if (pos > s->s_len) return -1;
  s->s_len = pos;
  return 0;
}

int vsb_bcat(struct vsb *s, const void *buf, size_t len) {
  check_writable(s);
  if (has_flag(s, VSB_OVERFLOWED)) return -1;
  if (len > 0) AN(buf);
  const char *src = static_cast<const char *>(buf);
  while (len > 0) {
    ssize_t room = free_space(s);
    if (room == 0) {
      if (grow(s, len) < 0) {
        set_flag(s, VSB_OVERFLOWED);
        return -1;
      }
      continue;
    }
    size_t n = len < static_cast<size_t>(room) ? len : static_cast<size_t>(room);
    memcpy(s->s_buf + s->s_len, src, n);
    s->s_len += static_cast<ssize_t>(n);
    src += n;
    len -= n;
  }
  return 0;
}

int vsb_cat(struct vsb *s, const char *str) {
  AN(str);
  return vsb_bcat(s, str, strlen(str));
}

int vsb_bcpy(struct vsb *s, const void *buf, size_t len) {
  vsb_clear(s);
  return vsb_bcat(s, buf, len);
}

int vsb_cpy(struct vsb *s, const char *str) {
  vsb_clear(s);
  return vsb_cat(s, str);
}

int vsb_vprintf(struct vsb *s, const char *fmt, va_list ap) {
  check_writable(s);
  AN(fmt);
  if (has_flag(s, VSB_OVERFLOWED)) return -1;

  int len;
  for (;;) {
    va_list ap_copy;
    va_copy(ap_copy, ap);
    len = vsnprintf(s->s_buf + s->s_len, free_space(s) + 1, fmt, ap_copy);
    va_end(ap_copy);
    if (len < 0) {
      // The text cannot be formatted at all; nothing was appended.
      s->s_buf[s->s_len] = '\0';
      set_flag(s, VSB_OVERFLOWED);
      return -1;
    }
    if (len <= free_space(s)) break;
    if (grow(s, len - free_space(s)) < 0) break;
  }
  if (len > free_space(s)) {
    // Cut: keep what fitted and report it, whether fixed or out of memory.
    s->s_len += free_space(s);
    set_flag(s, VSB_OVERFLOWED);
    return -1;
  }
  s->s_len += len;
  return 0;
}

int vsb_printf(struct vsb *s, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int result = vsb_vprintf(s, fmt, ap);
  va_end(ap);
  return result;
}

int vsb_putc(struct vsb *s, int c) {
  check_writable(s);
  if (has_flag(s, VSB_OVERFLOWED)) return -1;
  if (free_space(s) == 0 && grow(s, 1) < 0) {
    set_flag(s, VSB_OVERFLOWED);
    return -1;
  }
  if (c != '\0') s->s_buf[s->s_len++] = static_cast<char>(c);
  return 0;
}

int vsb_trim(struct vsb *s) {
  check_writable(s);
  if (has_flag(s, VSB_OVERFLOWED)) return -1;
  while (s->s_len > 0 && isspace(static_cast<unsigned char>(s->s_buf[s->s_len - 1]))) --s->s_len;
  return 0;
}

int vsb_overflowed(const struct vsb *s) {
  check_integrity(s);
  return has_flag(s, VSB_OVERFLOWED);
}

int vsb_finish(struct vsb *s) {
  check_writable(s);
  s->s_buf[s->s_len] = '\0';
  bool was_overflowed = has_flag(s, VSB_OVERFLOWED);
  clear_flag(s, VSB_OVERFLOWED);
  set_flag(s, VSB_FINISHED);
  return was_overflowed ? -1 : 0;
}

char *vsb_data(struct vsb *s) {
  check_integrity(s);
  assert_(has_flag(s, VSB_FINISHED));
  return s->s_buf;
}

ssize_t vsb_len(const struct vsb *s) {
  check_integrity(s);
  return has_flag(s, VSB_OVERFLOWED) ? -1 : s->s_len;
}

int vsb_done(const struct vsb *s) {
  check_integrity(s);
  return has_flag(s, VSB_FINISHED);
}

void vsb_delete(struct vsb *s) {
  check_integrity(s);
  if (has_flag(s, VSB_DYNAMIC)) free(s->s_buf);
  bool record_is_ours = has_flag(s, VSB_DYNSTRUCT);
  memset(s, 0, sizeof *s);
  if (record_is_ours) free(s);
}

}  // extern "C"
