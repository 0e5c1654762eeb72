/*
 * Tests of the string buffer: growth sizes, fixed-size overflow, the finished
 * state, formatted appends, and the assertion on misuse.
 * Runs on the test's main thread (death tests in child processes).
 */
#include "vsb.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Internal assertions report on standard output; send it to standard error
// in the dying child so the report can be matched.
#define EXPECT_ASSERT_FAIL(statement)        \
  EXPECT_DEATH(                              \
      {                                      \
        setvbuf(stdout, nullptr, _IONBF, 0); \
        dup2(STDERR_FILENO, STDOUT_FILENO);  \
        statement;                           \
      },                                     \
      "assert fail!")

// Wraps the arguments in a va_list so that vsb_vprintf() can be called directly; the misuse test
// uses it to pass a null format.
int call_vprintf(struct vsb *s, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int result = vsb_vprintf(s, fmt, ap);
  va_end(ap);
  return result;
}

// Finishes the buffer first if needed, because reading the data of an unfinished one is an
// assertion failure. The length comes from s_len, so zero bytes inside the content are kept.
// Afterwards a plain append would assert until the buffer is cleared or overwritten.
std::string content(struct vsb *s) {
  if (!vsb_done(s)) vsb_finish(s);
  return std::string(vsb_data(s), s->s_len);
}

vsb_ptr new_auto() { return vsb_ptr(vsb_new(nullptr, nullptr, 0, VSB_AUTOEXTEND)); }

TEST(VsbGrowth, InitialSizeIsRoundedUpToTheGrowthSequence) {
  struct Case {
    int length;
    ssize_t size;
  };
  // Sizes are powers of two from 2048 up to 1048576 and then grow in steps of 131072. A length of
  // 600000 gives 1048576, 1048577 gives 1179648, and 1179649 gives 1310720.
  const Case cases[] = {
      {0, 2048},          {1, 2048},          {2048, 2048},
      {2049, 4096},       {600000, 1048576},  {1048576, 1048576},
      {1048577, 1179648}, {1179648, 1179648}, {1179649, 1310720},
  };
  for (const Case &c : cases) {
    vsb_ptr s(vsb_new(nullptr, nullptr, c.length, VSB_AUTOEXTEND));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->s_size, c.size) << "length " << c.length;
    EXPECT_TRUE(s->s_flags & VSB_DYNAMIC);
    EXPECT_TRUE(s->s_flags & VSB_DYNSTRUCT);
  }
}

TEST(VsbGrowth, AppendingPastTheSizeGrowsAndKeepsContent) {
  vsb_ptr s = new_auto();
  ASSERT_EQ(s->s_size, 2048);
  // The marks sit at the first byte, at the last byte of the original 2048 and at the very end, so
  // a loss at the move to larger storage would show.
  std::string text(2500, 'x');
  text[0] = 'A';
  text[2047] = 'B';
  text[2499] = 'C';
  EXPECT_EQ(vsb_bcat(s.get(), text.data(), text.size()), 0);
  EXPECT_EQ(s->s_size, 4096);
  EXPECT_EQ(vsb_len(s.get()), 2500);
  EXPECT_EQ(content(s.get()), text);
}

TEST(VsbGrowth, PrintfGrowsForLongFormattedText) {
  vsb_ptr s = new_auto();
  ASSERT_EQ(vsb_cat(s.get(), "head:"), 0);
  std::string body(5000, 'y');
  // The content is 5 + 5000 + 3 = 5008 bytes, which 4096 cannot hold, so the size goes to 8192.
  EXPECT_EQ(vsb_printf(s.get(), "%s|%d", body.c_str(), 42), 0);
  EXPECT_EQ(s->s_size, 8192);
  EXPECT_EQ(content(s.get()), "head:" + body + "|42");
}

TEST(VsbGrowth, CallerStorageIsReplacedByOwnedStorageWhenGrowing) {
  char storage[16];
  memset(storage, '#', sizeof storage);
  struct vsb rec;
  ASSERT_EQ(vsb_new(&rec, storage, sizeof storage, VSB_AUTOEXTEND), &rec);
  EXPECT_EQ(rec.s_buf, storage);
  EXPECT_FALSE(rec.s_flags & (VSB_DYNAMIC | VSB_DYNSTRUCT));
  std::string text(40, 'z');
  // 40 characters do not fit in the 16 bytes given by the caller. The buffer moves to storage of
  // its own and sets VSB_DYNAMIC, while the record stays the caller's.
  EXPECT_EQ(vsb_cat(&rec, text.c_str()), 0);
  EXPECT_NE(rec.s_buf, storage);
  EXPECT_TRUE(rec.s_flags & VSB_DYNAMIC);
  EXPECT_EQ(rec.s_size, 2048);
  EXPECT_EQ(content(&rec), text);
  // Releases the storage gained by growing. The record is a local variable and can still be read,
  // which lets the next line see the cleared magic.
  vsb_delete(&rec);
  EXPECT_EQ(rec.s_magic, 0u);
}

TEST(VsbFixed, EightBytesHoldSevenCharactersThenOverflow) {
  char storage[8];
  struct vsb rec;
  ASSERT_EQ(vsb_new(&rec, storage, sizeof storage, 0), &rec);
  for (char c : std::string("abcdefg")) ASSERT_EQ(vsb_putc(&rec, c), 0);
  EXPECT_FALSE(vsb_overflowed(&rec));
  EXPECT_EQ(vsb_len(&rec), 7);
  EXPECT_EQ(vsb_putc(&rec, 'h'), -1);
  EXPECT_TRUE(vsb_overflowed(&rec));
  EXPECT_EQ(vsb_len(&rec), -1);
  // Sticky: nothing is appended until cleared, not even what would fit.
  EXPECT_EQ(vsb_cat(&rec, ""), -1);
  // Finishing reports the overflow once through its result and also resets it. That is why the
  // length, -1 before, reads 7 again and the text is available.
  EXPECT_EQ(vsb_finish(&rec), -1);
  EXPECT_FALSE(vsb_overflowed(&rec));
  EXPECT_STREQ(vsb_data(&rec), "abcdefg");
  EXPECT_EQ(vsb_len(&rec), 7);
  vsb_delete(&rec);
}

TEST(VsbFixed, BcatKeepsTheBytesThatFit) {
  char storage[8];
  struct vsb rec;
  vsb_new(&rec, storage, sizeof storage, 0);
  EXPECT_EQ(vsb_cat(&rec, "abcd"), 0);
  // Three of the six bytes fit: 4 + 3 = 7, with the eighth byte of storage kept for the
  // terminator.
  EXPECT_EQ(vsb_cat(&rec, "efghij"), -1);
  vsb_finish(&rec);
  EXPECT_STREQ(vsb_data(&rec), "abcdefg");
  vsb_delete(&rec);
}

TEST(VsbFixed, PrintfCutsAndMarksOnlyWhenTextDoesNotFit) {
  struct Case {
    const char *text;
    int result;
    const char *kept;
  };
  const Case cases[] = {
      {"abc", 0, "abc"},
      {"abcdefg", 0, "abcdefg"},  // exactly fills the storage: nothing lost
      {"abcdefgh", -1, "abcdefg"},
      {"abcdefghijklmnop", -1, "abcdefg"},
  };
  // Eight characters are one too many for 8 bytes of storage, so the text is cut to 7 and the
  // overflow mark set. Seven fit exactly and must not be marked.
  for (const Case &c : cases) {
    char storage[8];
    struct vsb rec;
    vsb_new(&rec, storage, sizeof storage, 0);
    EXPECT_EQ(vsb_printf(&rec, "%s", c.text), c.result) << c.text;
    EXPECT_EQ(vsb_overflowed(&rec) != 0, c.result != 0) << c.text;
    vsb_finish(&rec);
    EXPECT_STREQ(vsb_data(&rec), c.kept);
    vsb_delete(&rec);
  }
}

TEST(VsbAppend, PutcOfZeroAppendsNothingButReservesRoom) {
  vsb_ptr s = new_auto();
  std::string full(2047, 'q');
  ASSERT_EQ(vsb_cat(s.get(), full.c_str()), 0);
  ASSERT_EQ(s->s_size, 2048);
  // 2047 characters and the terminator already fill 2048 bytes. The zero is not counted in the
  // length, yet room for it is claimed, and the storage grows to 4096.
  EXPECT_EQ(vsb_putc(s.get(), '\0'), 0);
  EXPECT_EQ(vsb_len(s.get()), 2047);
  EXPECT_EQ(s->s_size, 4096);
  EXPECT_EQ(content(s.get()), full);
}

TEST(VsbAppend, BcatCopiesZeroBytes) {
  vsb_ptr s = new_auto();
  const char bytes[] = {'a', '\0', 'b'};
  EXPECT_EQ(vsb_bcat(s.get(), bytes, sizeof bytes), 0);
  EXPECT_EQ(vsb_len(s.get()), 3);
  EXPECT_EQ(content(s.get()), std::string(bytes, 3));
}

TEST(VsbAppend, CpyAndBcpyReplaceTheContent) {
  vsb_ptr s = new_auto();
  vsb_cat(s.get(), "old text");
  // Replaces the old text instead of appending to it. The content() call after it finishes the
  // buffer, which sets up the state for the vsb_bcpy() below.
  EXPECT_EQ(vsb_cpy(s.get(), "new"), 0);
  EXPECT_EQ(content(s.get()), "new");
  EXPECT_EQ(vsb_bcpy(s.get(), "xyz", 2), 0);  // also valid on a finished buffer
  EXPECT_EQ(content(s.get()), "xy");
}

TEST(VsbAppend, TrimRemovesTrailingWhiteSpaceOnly) {
  struct Case {
    const char *in;
    const char *out;
  };
  const Case cases[] = {{"ab \t\r\n", "ab"}, {"  a b", "  a b"}, {" \n ", ""}, {"", ""}};
  for (const Case &c : cases) {
    vsb_ptr s = new_auto();
    vsb_cat(s.get(), c.in);
    EXPECT_EQ(vsb_trim(s.get()), 0);
    EXPECT_EQ(content(s.get()), c.out) << '"' << c.in << '"';
  }
}

TEST(VsbAppend, SetposCutsButNeverExtends) {
  vsb_ptr s = new_auto();
  vsb_cat(s.get(), "abcdef");
  // A position past the content but inside the storage returns -1 and changes nothing. One at or
  // beyond the storage size is an assertion failure, as the misuse test shows.
  EXPECT_EQ(vsb_setpos(s.get(), 7), -1);
  EXPECT_EQ(vsb_len(s.get()), 6);
  EXPECT_EQ(vsb_setpos(s.get(), 6), 0);
  EXPECT_EQ(vsb_setpos(s.get(), 2), 0);
  vsb_cat(s.get(), "Z");
  EXPECT_EQ(content(s.get()), "abZ");
}

TEST(VsbState, ClearForgetsFinishAndOverflow) {
  char storage[4];
  struct vsb rec;
  vsb_new(&rec, storage, sizeof storage, 0);
  vsb_cat(&rec, "abcdef");
  ASSERT_TRUE(vsb_overflowed(&rec));
  // Clearing drops the content together with the overflow mark, so appending works again; the
  // second clear below does the same for a finished buffer.
  vsb_clear(&rec);
  EXPECT_FALSE(vsb_overflowed(&rec));
  EXPECT_FALSE(vsb_done(&rec));
  EXPECT_EQ(vsb_len(&rec), 0);
  EXPECT_EQ(vsb_cat(&rec, "ok"), 0);
  EXPECT_EQ(vsb_finish(&rec), 0);
  EXPECT_TRUE(vsb_done(&rec));
  EXPECT_STREQ(vsb_data(&rec), "ok");
  vsb_clear(&rec);
  EXPECT_FALSE(vsb_done(&rec));
  vsb_delete(&rec);
}

// Each statement runs in a child process of its own, so an assertion that ends one child does not
// affect the next.
TEST(VsbDeath, MisuseIsAnAssertionFailure) {
  EXPECT_ASSERT_FAIL(vsb_new(nullptr, nullptr, -1, 0));
  EXPECT_ASSERT_FAIL(vsb_new(nullptr, nullptr, 16, VSB_FINISHED));
  EXPECT_ASSERT_FAIL({
    vsb_ptr s = new_auto();
    vsb_data(s.get());
  });
  EXPECT_ASSERT_FAIL({
    vsb_ptr s = new_auto();
    vsb_finish(s.get());
    vsb_cat(s.get(), "x");
  });
  EXPECT_ASSERT_FAIL({
    vsb_ptr s = new_auto();
    vsb_finish(s.get());
    vsb_finish(s.get());
  });
  EXPECT_ASSERT_FAIL({
    vsb_ptr s = new_auto();
    vsb_setpos(s.get(), -1);
  });
  EXPECT_ASSERT_FAIL({
    vsb_ptr s = new_auto();
    vsb_setpos(s.get(), s->s_size);
  });
  EXPECT_ASSERT_FAIL({
    vsb_ptr s = new_auto();
    const char *no_format = nullptr;
    call_vprintf(s.get(), no_format);
  });
  // A zeroed record was not set up by vsb_new() and lacks its magic value, so the append is
  // refused before the buffer is touched.
  EXPECT_ASSERT_FAIL({
    struct vsb rec = {};
    vsb_cat(&rec, "x");
  });
  EXPECT_ASSERT_FAIL({
    struct vsb *s = vsb_new(nullptr, nullptr, 0, VSB_AUTOEXTEND);
    vsb_delete(s);
    struct vsb rec = {};
    vsb_len(&rec);
  });
}

// The sanitizers' allocators reserve their own address space up front.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZARK_NO_ADDRESS_LIMIT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZARK_NO_ADDRESS_LIMIT 1
#endif
#endif

#ifndef ZARK_NO_ADDRESS_LIMIT
// Caps the address space a little above what the process uses now, so that
// any large allocation that follows fails.
void limit_address_space() {
  long pages = 0;
  FILE *statm = fopen("/proc/self/statm", "r");
  // The first number in statm is the total size of the process in pages. This runs inside the
  // dying child, so failures leave through separate exit codes instead of test assertions.
  if (statm == nullptr || fscanf(statm, "%ld", &pages) != 1) _exit(3);
  fclose(statm);
  // Current size plus 32 MiB: small allocations still work, but the 40 MiB needed by the test
  // cannot be had.
  rlim_t cap = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (32u << 20);
  struct rlimit lim = {cap, cap};
  if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(4);
}
#endif

TEST(VsbOutOfMemory, FailedGrowthMarksOverflowAndKeepsWhatFitted) {
#ifdef ZARK_NO_ADDRESS_LIMIT
  GTEST_SKIP() << "the address space limit does not work with the sanitizers";
#else
  // This style starts the test program anew for the child, so its address space is not a copy of
  // whatever the parent had in use.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr size_t kBig = 40u << 20;
  // The source text and both buffers are made before the limit, so only the growth can fail. The
  // mapping is one byte longer than the fill and starts as zeros, which terminates the text for
  // "%s". Both buffers stay at 2048 bytes and keep 2047: the first "kept" and then x, the second x
  // alone.
  EXPECT_EXIT(
      {
        auto *source = static_cast<char *>(
            mmap(nullptr, kBig + 1, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (source == MAP_FAILED) _exit(2);
        memset(source, 'x', kBig);
        vsb_ptr a = new_auto();
        vsb_ptr b = new_auto();
        vsb_cat(a.get(), "kept");
        limit_address_space();
        bool ok =
            vsb_printf(a.get(), "%s", source) == -1 && vsb_overflowed(a.get()) && a->s_size == 2048;
        ok = ok && vsb_bcat(b.get(), source, kBig) == -1 && vsb_overflowed(b.get()) &&
             b->s_len == 2047;
        vsb_finish(a.get());
        ok = ok && strncmp(vsb_data(a.get()), "keptxxx", 7) == 0 && a->s_len == 2047;
        _exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
#endif
}

TEST(VsbAppend, UnformattableTextMarksOverflowAndAppendsNothing) {
  vsb_ptr s = new_auto();
  vsb_cat(s.get(), "before");
  // A wide character that the C locale cannot convert makes formatting fail.
  EXPECT_EQ(vsb_printf(s.get(), "%ls", L"\u00e9"), -1);
  // Formatting trouble is reported through the same mark as missing space, but here no part of the
  // new text is kept, and the earlier content survives.
  EXPECT_TRUE(vsb_overflowed(s.get()));
  vsb_finish(s.get());
  EXPECT_STREQ(vsb_data(s.get()), "before");
}

}  // namespace
