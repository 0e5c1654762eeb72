/*
 * Tests of the argument parser (word splitting, quotes, backslash sequences,
 * flags, errors) and of the string buffer's quoting and unquoting.
 * Runs on the test's main thread (death tests in child processes).
 */
#include "vav.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "vsb.h"

namespace {

// Frees the vector on every way out of a test, also when an ASSERT returns early.
struct argv_deleter {
  void operator()(char **argv) const { VAV_Free(argv); }
};
using argv_ptr = std::unique_ptr<char *, argv_deleter>;

struct free_deleter {
  void operator()(char *p) const { free(p); }
};
using cstr_ptr = std::unique_ptr<char, free_deleter>;

// Slot 0 holds the error text or nullptr, so the words start at 1. Going by the final nullptr
// instead of a count makes this work after a failed parse too.
std::vector<std::string> words_of(char **argv) {
  std::vector<std::string> words;
  for (int i = 1; argv[i] != nullptr; i++) words.emplace_back(argv[i]);
  return words;
}

// For a failing parse, words lists those completed before the error, which the parser still hands
// back.
struct ParseCase {
  const char *text;
  int flags;
  std::vector<std::string> words;
  const char *error;  // nullptr when the parse succeeds
};

TEST(VavParse, SplitsQuotesAndDecodes) {
  const std::string many_in =
      "w0 w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12 w13 w14 w15 w16 w17 w18 w19";
  // Twenty good words and then a bad sequence: the earlier words must survive both the growth of
  // the vector and the error. The string has to outlive the table, which keeps only a pointer to
  // it.
  const std::string many_then_bad = many_in + " \\z";
  std::vector<std::string> many;
  for (int i = 0; i < 20; i++) many.push_back("w" + std::to_string(i));

  // The quote cases fix where a quote counts: it opens a quoted word only at the start of a word,
  // so ab"cd stays whole, and the closing quote ends the word, so "ab"cd gives two. Likewise #
  // starts a comment only at the start of a word, and a comma followed by a blank is one
  // separator.
  const ParseCase cases[] = {
      {"client_start KR", ARGV_COMMA, {"client_start", "KR"}, nullptr},
      {"client_start,KR", ARGV_COMMA, {"client_start", "KR"}, nullptr},
      {"client_start, KR", ARGV_COMMA, {"client_start", "KR"}, nullptr},
      {"client_start,KR", 0, {"client_start,KR"}, nullptr},
      {"client_stop", ARGV_COMMA, {"client_stop"}, nullptr},
      {"", 0, {}, nullptr},
      {" \t\n ", 0, {}, nullptr},
      {"  -s  200  ", 0, {"-s", "200"}, nullptr},
      {"a \"b c\" d", 0, {"a", "b c", "d"}, nullptr},
      {"\"\"", 0, {""}, nullptr},
      {"\"ab\"cd", 0, {"ab", "cd"}, nullptr},
      {"ab\"cd", 0, {"ab\"cd"}, nullptr},
      {"\"a\\\"b\"", 0, {"a\"b"}, nullptr},
      {"a\\tb \\x41 \\101 \\n", 0, {"a\tb", "A", "A", "\n"}, nullptr},
      {"\"x\\\\y\"", 0, {"x\\y"}, nullptr},
      {"h\xc3\xa9llo w\xc3\xb6rld", 0, {"h\xc3\xa9llo", "w\xc3\xb6rld"}, nullptr},
      {"# all comment", ARGV_COMMENT, {}, nullptr},
      {"a #b c", ARGV_COMMENT, {"a"}, nullptr},
      {"a#b", ARGV_COMMENT, {"a#b"}, nullptr},
      {"# x", 0, {"#", "x"}, nullptr},
      {"a\\q \"b c\"", ARGV_NOESC, {"a\\q", "\"b", "c\""}, nullptr},
      {"a,b c", ARGV_NOESC | ARGV_COMMA, {"a", "b", "c"}, nullptr},
      {many_in.c_str(), 0, many, nullptr},
      {"\"abc", 0, {}, "Missing '\"'"},
      {"x \"abc def", 0, {"x"}, "Missing '\"'"},
      {"a\\qb", 0, {}, "Invalid backslash sequence"},
      {"ok \\", 0, {"ok"}, "Invalid backslash sequence"},
      {"ok \"\\x4\"", 0, {"ok"}, "Missing '\"'"},  // the single hex digit swallows the quote
      {"ok \\x4", 0, {"ok"}, "Invalid backslash sequence"},
      {many_then_bad.c_str(), 0, many, "Invalid backslash sequence"},
  };
  for (const ParseCase &c : cases) {
    SCOPED_TRACE(testing::Message() << "text \"" << c.text << "\" flags " << c.flags);
    // No expected count is negative, so a parser that leaves the count unwritten fails the check
    // below.
    int argc = -1;
    argv_ptr argv(VAV_Parse(c.text, &argc, c.flags));
    ASSERT_NE(argv, nullptr);
    if (c.error == nullptr) {
      EXPECT_EQ(argv.get()[0], nullptr);
      // The count includes slot 0: "client_start KR" gives 3.
      EXPECT_EQ(argc, static_cast<int>(c.words.size()) + 1);
    } else {
      ASSERT_NE(argv.get()[0], nullptr);
      EXPECT_STREQ(argv.get()[0], c.error);
    }
    EXPECT_EQ(words_of(argv.get()), c.words);
  }
}

TEST(VavParse, CountIsOptional) {
  argv_ptr argv(VAV_Parse("a b", nullptr, 0));
  ASSERT_NE(argv, nullptr);
  EXPECT_EQ(words_of(argv.get()), (std::vector<std::string>{"a", "b"}));
}

TEST(VavParse, NullTextIsAnAssertionFailure) {
  // EXPECT_DEATH matches only what the child writes to stderr. The child therefore sends its
  // stdout there as well, unbuffered, so the message is seen whichever stream it uses; the
  // parent's streams are not touched.
  EXPECT_DEATH(
      {
        setvbuf(stdout, nullptr, _IONBF, 0);
        dup2(STDERR_FILENO, STDOUT_FILENO);
        VAV_Parse(nullptr, nullptr, 0);
      },
      "assert fail!");
}

TEST(VavBackSlash, DecodesEachSequenceWithItsSpan) {
  struct Case {
    const char *text;
    int span;
    unsigned char decoded;
  };
  // The span is the number of text bytes used, 0 for an invalid sequence. Octal takes up to three
  // digits: \18 stops before the 8 and gives 1 with span 2, while \1012 uses 101 and leaves the 2.
  // \777 is 511, more than a byte holds, and comes out as 0xff.
  const Case cases[] = {
      {"\\\"", 2, '"'},
      {"\\\\", 2, '\\'},
      {"\\n", 2, '\n'},
      {"\\r", 2, '\r'},
      {"\\t", 2, '\t'},
      {"\\0", 2, 0},
      {"\\7x", 2, 7},
      {"\\18", 2, 1},
      {"\\101", 4, 'A'},
      {"\\1012", 4, 'A'},
      {"\\777", 4, 0xff},
      {"\\x41", 4, 'A'},
      {"\\xfF", 4, 0xff},
      {"\\x4z", 4, 4},
      {"\\x41z", 4, 'A'},
      // invalid
      {"\\q", 0, 0},
      {"\\", 0, 0},
      {"\\x", 0, 0},
      {"\\x4", 0, 0},
      {"\\xg1", 0, 0},
      {"\\8", 0, 0},
      {"\\ ", 0, 0},
  };
  for (const Case &c : cases) {
    // No case decodes to this letter, so a result that was never written is noticed.
    char decoded = 'U';
    EXPECT_EQ(VAV_BackSlash(c.text, &decoded), c.span) << c.text;
    if (c.span != 0) {
      EXPECT_EQ(static_cast<unsigned char>(decoded), c.decoded) << c.text;
    }
    // The output pointer is optional; the span must be the same without it.
    EXPECT_EQ(VAV_BackSlash(c.text, nullptr), c.span) << c.text;
  }
}

TEST(VavBackSlashDecode, DecodesUpToTheEnd) {
  // A null end means up to the terminating zero.
  cstr_ptr whole(VAV_BackSlashDecode("a\\tb\\x41\\\"", nullptr));
  EXPECT_STREQ(whole.get(), "a\tbA\"");

  const char *text = "abc\\ndef";
  // Five bytes cover abc and the whole \n sequence, so def is left out.
  cstr_ptr part(VAV_BackSlashDecode(text, text + 5));
  EXPECT_STREQ(part.get(), "abc\n");

  // An empty range still gives an allocated empty string, not nullptr.
  cstr_ptr empty(VAV_BackSlashDecode(text, text));
  EXPECT_STREQ(empty.get(), "");
}

TEST(VavBackSlashDecode, InvalidOrCutSequencesKeepTheBackslash) {
  struct Case {
    const char *text;
    size_t end;  // bytes of the text to decode
    const char *decoded;
  };
  // A sequence must lie wholly inside the range to be decoded. The first three bytes of \101 are
  // \10, a valid octal 8, which is the backspace character; of three backslashes the first two
  // make one and the last is kept as it is.
  const Case cases[] = {
      {"a\\qb", 4, "a\\qb"}, {"abc\\", 4, "abc\\"},
      {"\\x41", 2, "\\x"},   // the range ends inside the sequence
      {"\\x41", 3, "\\x4"},  // one digit would swallow a byte beyond the range
      {"\\101", 3, "\b"},    // a shorter octal sequence inside the range
      {"\\\\\\", 3, "\\\\"},
  };
  for (const Case &c : cases) {
    cstr_ptr out(VAV_BackSlashDecode(c.text, c.text + c.end));
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out.get(), c.decoded) << c.text << " up to " << c.end;
  }
}

TEST(VavBackSlashDecode, NeverOutgrowsItsRange) {
  // Random texts made of the characters that start or continue sequences.
  const char alphabet[] = "\\\\\\xX0178aFf\" ntr";
  // A fixed seed gives the same texts in each run, so a failure can be repeated.
  std::mt19937 rng(12345);
  // Both bounds are inclusive; taking off 2 leaves out the array's terminating zero.
  std::uniform_int_distribution<size_t> pick(0, sizeof alphabet - 2);
  std::uniform_int_distribution<size_t> length(0, 12);
  for (int round = 0; round < 5000; round++) {
    std::string text;
    for (size_t n = length(rng); n > 0; n--) text += alphabet[pick(rng)];
    // Exactly sized heap copy without a terminating zero, so that any read or
    // write outside the range is caught by the sanitizers.
    std::unique_ptr<char[]> exact(new char[text.size() + 1]);
    memcpy(exact.get(), text.data(), text.size());
    // The zero sits in the one extra byte, just past the range given to the decoder.
    exact[text.size()] = '\0';
    cstr_ptr out(VAV_BackSlashDecode(exact.get(), exact.get() + text.size()));
    ASSERT_NE(out, nullptr);
    // A decoded sequence turns two to four bytes into one and other bytes are copied, so the
    // result can never be longer than the input.
    EXPECT_LE(strlen(out.get()), text.size()) << text;
  }
}

// The default of -2 stands for the text's own size, which keeps embedded zero bytes. Other values
// are passed on, such as -1 for text that ends at its zero.
std::string quoted(const std::string &text, int len = -2) {
  vsb_ptr s(vsb_new(nullptr, nullptr, 0, VSB_AUTOEXTEND));
  vsb_quote(s.get(), text.c_str(), len == -2 ? static_cast<int>(text.size()) : len);
  vsb_finish(s.get());
  return std::string(vsb_data(s.get()), s->s_len);
}

TEST(VsbQuote, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string in;
    std::string out;
  };
  // One byte that needs it puts the whole text in quotes. Bytes without a short escape are written
  // in octal: 0x7f is 127, so \177, and 0xc3 is \303. The strings built with an explicit length
  // are needed for the zero byte, where a plain literal would stop.
  const Case cases[] = {
      {"abc", "abc"},
      {"", ""},
      {"a b", "\"a b\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\""},
      {"t\tn\nr\r", "\"t\\tn\\nr\\r\""},
      {std::string("\x01", 1), "\"\\1\""},
      {std::string("a\0b", 3), "\"a\\0b\""},
      {"\x7f", "\"\\177\""},
      {"h\xc3\xa9", "\"h\\303\\251\""},
  };
  for (const Case &c : cases) EXPECT_EQ(quoted(c.in), c.out) << c.in;
  EXPECT_EQ(quoted("a b", -1), "\"a b\"");
}

TEST(VsbQuote, ParserReadsQuotedTextBack) {
  // The last text is four characters, a backslash and x41. It must come back as those four and not
  // as the letter A, so the quoting has to double the backslash.
  const std::string texts[] = {"plain",       "with blank", "quote\"in",    "tab\tnl\ncr\r",
                               "back\\slash", "\x01x",      "h\xc3\xa9llo", "\\x41"};
  for (const std::string &text : texts) {
    std::string q = quoted(text);
    argv_ptr argv(VAV_Parse(q.c_str(), nullptr, 0));
    ASSERT_NE(argv, nullptr);
    EXPECT_EQ(argv.get()[0], nullptr) << q;
    EXPECT_EQ(words_of(argv.get()), std::vector<std::string>{text}) << q;
  }
}

TEST(VsbUnquote, DecodesOrReportsTheSequence) {
  struct Case {
    std::string in;
    int len;
    std::string out;  // bytes appended, also before an error
    const char *error;
  };
  const char *kRange = "\\ooo sequence out of range";
  const char *kIncomplete = "Incomplete '\\'-sequence at end of string";
  // The rules differ from the parser's: an unknown \q gives q instead of an error, and octal takes
  // all digits that follow, so \0101 is 65, the letter A. \377 is 255 and fits a byte; \400 is 256
  // and is refused. With length 3, \1012 is read as \10, which is 8.
  const Case cases[] = {
      {"abc", -1, "abc", nullptr},        {"a\\tb\\nc\\r", -1, "a\tb\nc\r", nullptr},
      {"\\101\\7", -1, "A\x07", nullptr}, {"\\0", -1, std::string("\0", 1), nullptr},
      {"\\0101", -1, "A", nullptr},  // all octal digits are taken
      {"\\377", -1, "\xff", nullptr},     {"\\q\\\"\\\\", -1, "q\"\\", nullptr},
      {"ab\\400cd", -1, "ab", kRange},    {"x\\77777777777777777777777777", -1, "x", kRange},
      {"abc\\", -1, "abc", kIncomplete},  {"ab\\n", 3, "ab", kIncomplete},
      {"\\1012", 3, "\x08", nullptr},  // digits beyond the length are not read
      {"ab\\ncd", 2, "ab", nullptr},
  };
  for (const Case &c : cases) {
    vsb_ptr s(vsb_new(nullptr, nullptr, 0, VSB_AUTOEXTEND));
    const char *error = vsb_unquote(s.get(), c.in.c_str(), c.len, 0);
    if (c.error == nullptr)
      EXPECT_EQ(error, nullptr) << c.in;
    else
      EXPECT_STREQ(error, c.error) << c.in;
    // Finished after an error too, since the bytes appended before the bad sequence are compared
    // as well.
    vsb_finish(s.get());
    EXPECT_EQ(std::string(vsb_data(s.get()), s->s_len), c.out) << c.in;
  }
}

// What /bin/sh makes of a command line holding text as one quoted word.
std::string shell_word(const std::string &text) {
  vsb_ptr cmd(vsb_new(nullptr, nullptr, 0, VSB_AUTOEXTEND));
  // printf repeats its format for each argument, so the brackets show the word count: a b left
  // unquoted would print [a][b] instead of [a b].
  vsb_cat(cmd.get(), "printf '[%s]' ");
  vsb_shell_quote(cmd.get(), text.c_str());
  vsb_finish(cmd.get());
  std::string out;
  FILE *sh = popen(vsb_data(cmd.get()), "r");
  if (sh == nullptr) return "popen failed";
  char buf[256];
  // Reads until end of file, because a pipe may deliver the output in pieces.
  for (size_t n; (n = fread(buf, 1, sizeof buf, sh)) > 0;) out.append(buf, n);
  pclose(sh);
  return out;
}

TEST(VsbShellQuote, TheShellReadsBackExactlyOneWordWhateverItHolds) {
  // Each text would run a command, split into words, expand or end the
  // quoting if it reached the shell unquoted or badly quoted.
  const std::string cases[] = {
      "nobody",    "a;touch /nonexistent/x",
      "$(id)",     "`id`",
      "a'b",       "'",
      "''",        "a b\tc\nd",
      "\\",        "!x",
      "*",         "~root",
      "-rf",       "\"x\"",
      "a'; id; '", "",
      "$HOME",     "a|b&c>d<e",
  };
  for (const std::string &text : cases) EXPECT_EQ(shell_word(text), "[" + text + "]") << text;
}

TEST(VsbShellQuote, QuotesEveryWordTheSameWay) {
  struct Case {
    const char *in;
    const char *out;
  };
  // Inside single quotes the shell treats nothing as special, and a single quote cannot be escaped
  // there. So a'b closes the quotes, adds an escaped quote and opens them again; the three pieces
  // join into one word.
  const Case cases[] = {
      {"nobody", "'nobody'"},
      {"", "''"},
      {"a'b", "'a'\\''b'"},
      {"/opt/velzark/1.0.7/bin/velzark", "'/opt/velzark/1.0.7/bin/velzark'"},
  };
  for (const Case &c : cases) {
    vsb_ptr s(vsb_new(nullptr, nullptr, 0, VSB_AUTOEXTEND));
    vsb_shell_quote(s.get(), c.in);
    vsb_finish(s.get());
    EXPECT_STREQ(vsb_data(s.get()), c.out) << c.in;
  }
}

}  // namespace
