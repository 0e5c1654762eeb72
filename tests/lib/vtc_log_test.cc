/*
 * Tests of the log handles: the byte layout of a line, the verbosity
 * threshold, the error flag, the output hook, escaped dumps, and lines written
 * from several threads at once. Handles are opened while stdout points to a
 * temporary file, so every test reads back exactly what it wrote.
 * Runs on the test's main thread plus the threads that the tests start.
 */
#include "vtc_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

// A handle whose stream is a temporary file instead of the real stdout.
class captured_log {
 public:
  // The handle keeps the stream that stdout names while vtc_logopen runs, so stdout is swapped
  // just for that call and test output then goes to its usual place. The swap affects the whole
  // process, so construct this object while no other thread is using stdout. A shared file is
  // borrowed, not owned.
  explicit captured_log(const char *name, vtc_hook_f *hook = nullptr, FILE *shared = nullptr)
      : m_file(shared != nullptr ? shared : tmpfile()), m_owns_file(shared == nullptr) {
    FILE *real_stdout = stdout;
    stdout = m_file;
    m_vl = vtc_logopen(name, hook);
    stdout = real_stdout;
  }
  // The handle is closed before the file it writes to. A shared file stays open, because other
  // handles may still use it and the test reads it later.
  ~captured_log() {
    vtc_logclose(m_vl);
    if (m_owns_file) fclose(m_file);
  }
  captured_log(const captured_log &) = delete;
  captured_log &operator=(const captured_log &) = delete;

  struct vtc_handle *get() const {
    return m_vl;
  }
  FILE *file() const { return m_file; }
  std::string text() const { return read_all(m_file); }

  // Flushing makes pending output readable, and the final seek puts the position back at the end
  // so that later log lines are appended. The seek also meets the C rule that a positioning call
  // must come between reading and writing one stream.
  static std::string read_all(FILE *f) {
    fflush(f);
    rewind(f);
    std::string out;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) out.append(chunk, n);
    fseek(f, 0, SEEK_END);
    return out;
  }

 private:
  FILE *m_file;
  bool m_owns_file;
  struct vtc_handle *m_vl = nullptr;
};

// date, elapsed seconds, padded name, mark, message
const std::regex kLine(
    R"(^((?:Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d{2} (?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d{2}:\d{2}:\d{2} GMT) \[(\d+\.\d{6})\] (.*?) (\[ERROR\]|\[WARN\] |\[INFO\] |\[DEBUG\]) (.*)$)");

struct parsed_line {
  bool ok = false;
  std::string date, elapsed, name, mark, message;
};

// The pads stay in the fields, because the marks include their trailing space and the name runs up
// to the single space before the mark. A tail of "os   [INFO]  hi" gives name "os  ", mark "[INFO]
// " and message "hi". A line that does not match returns ok false and empty strings.
parsed_line parse_line(const std::string &line) {
  parsed_line p;
  std::smatch m;
  if (!std::regex_match(line, m, kLine)) return p;
  p.ok = true;
  p.date = m[1];
  p.elapsed = m[2];
  p.name = m[3];
  p.mark = m[4];
  p.message = m[5];
  return p;
}

// Splits without the newlines. "a\nb\n" gives two elements and empty text gives none, while a last
// piece without a newline is kept, so an unfinished line still shows up in the counts.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// What the hook was last offered.
struct hook_record {
  int calls = 0;
  int level = -1;
  std::string fmt, text;
  double elapsed = -1;
};
// The hook receives no context argument, so it reports through globals. SetUp resets them so that
// no test sees another's calls.
hook_record g_hooked;
int g_hook_result = 0;

// Copies the strings, so the test can compare them after the logging call has returned. The result
// is chosen by the test: 0 takes the line, so it is not written to the stream, and -1 declines it,
// so it is.
int recording_hook(int level, const char *fmt, const char *text, double elapsed) {
  g_hooked.calls++;
  g_hooked.level = level;
  g_hooked.fmt = fmt;
  g_hooked.text = text;
  g_hooked.elapsed = elapsed;
  return g_hook_result;
}

// The verbosity and the error flag are global to the process, so each test starts from threshold 2
// and a clear flag. At that threshold levels 0 to 2 are written and level 3 is dropped.
class VtcLog : public testing::Test {
 protected:
  void SetUp() override {
    m_saved_verbose = vtc_verbose;
    vtc_verbose = 2;
    vtc_error = 0;
    g_hooked = hook_record{};
    g_hook_result = 0;
  }
  void TearDown() override {
    vtc_verbose = m_saved_verbose;
    vtc_error = 0;
  }

 private:
  unsigned m_saved_verbose = 2;
};

TEST_F(VtcLog, LineHasDatePrefixAndMessage) {
  captured_log log("os");
  vtc_log(log.get(), 2, "hello %s %d", "world", 42);
  std::string out = log.text();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), '\n');
  std::vector<std::string> lines = lines_of(out);
  ASSERT_EQ(lines.size(), 1u) << out;
  parsed_line p = parse_line(lines[0]);
  ASSERT_TRUE(p.ok) << lines[0];
  EXPECT_EQ(p.name, "os  ");
  EXPECT_EQ(p.mark, "[INFO] ");
  EXPECT_EQ(p.message, "hello world 42");
}

TEST_F(VtcLog, DateIsUtcWhateverTheLocalZone) {
  const char *saved = getenv("TZ");
  // Copied because setenv may invalidate the pointer that getenv returned.
  std::string saved_tz = saved != nullptr ? saved : "";
  setenv("TZ", "KST-9", 1);  // nine hours east of UTC, needs no zone files
  tzset();
  captured_log log("tz");
  vtc_log(log.get(), 2, "when");
  time_t now = time(nullptr);
  if (saved != nullptr)
    setenv("TZ", saved_tz.c_str(), 1);
  else
    unsetenv("TZ");
  // The zone is restored before the first assertion, since a failing ASSERT returns at once and
  // would leave the changed zone to later tests.
  tzset();

  parsed_line p = parse_line(lines_of(log.text()).at(0));
  ASSERT_TRUE(p.ok);
  struct tm tm = {};
  ASSERT_NE(strptime(p.date.c_str(), "%a, %d %b %Y %T GMT", &tm), nullptr) << p.date;
  // timegm reads the fields as UTC. A stamp in local time would be 9 * 3600 = 32400 seconds off,
  // far beyond the 120 allowed for a slow run.
  EXPECT_LE(llabs(static_cast<long long>(timegm(&tm) - now)), 120) << p.date;
}

TEST_F(VtcLog, NameIsPaddedToFourCharactersOrPrintedWhole) {
  struct Case {
    const char *name;
    const char *field;
  };
  const Case cases[] = {{"os", "os  "},
                        {"tun", "tun "},
                        {"zark", "zark"},
                        {"cmd", "cmd "},
                        {"peer_client", "peer_client"},
                        {"", "    "}};
  for (const Case &c : cases) {
    captured_log log(c.name);
    vtc_log(log.get(), 1, "x");
    std::string out = log.text();
    // Only the end of the line is compared, because the date and elapsed time vary. For "os" the
    // wanted tail is " os   [WARN]  x\n": two pad spaces and a separator before the mark, then the
    // mark's own pad and another separator.
    std::string want = std::string(" ") + c.field + " [WARN]  x\n";
    ASSERT_GE(out.size(), want.size());
    EXPECT_EQ(out.substr(out.size() - want.size()), want) << out;
  }
}

TEST_F(VtcLog, EachLevelHasItsMark) {
  const char *marks[NLEAD] = {"[ERROR]", "[WARN] ", "[INFO] ", "[DEBUG]", "[DEBUG]"};
  // The threshold is raised to the highest level, so no line is dropped and lines[lvl] belongs to
  // level lvl.
  vtc_verbose = 4;
  captured_log log("lvl");
  for (int lvl = 0; lvl < NLEAD; lvl++) {
    EXPECT_STREQ(vtc_lead(lvl), marks[lvl]);
    vtc_log(log.get(), lvl, "level %d", lvl);
  }
  std::vector<std::string> lines = lines_of(log.text());
  ASSERT_EQ(lines.size(), static_cast<size_t>(NLEAD));
  for (int lvl = 0; lvl < NLEAD; lvl++) {
    parsed_line p = parse_line(lines[lvl]);
    ASSERT_TRUE(p.ok) << lines[lvl];
    EXPECT_EQ(p.mark, marks[lvl]);
    EXPECT_EQ(p.message, "level " + std::to_string(lvl));
  }
}

TEST_F(VtcLog, LevelsAboveVerbosityAreDropped) {
  captured_log log("thr");
  vtc_log(log.get(), 3, "hidden");
  vtc_dump(log.get(), 3, "hidden", "data", -1);
  EXPECT_EQ(log.text(), "");

  // The handle was opened while the threshold was 2, so this also shows that the threshold is read
  // at each call and not stored at opening.
  vtc_verbose = 3;
  vtc_log(log.get(), 3, "shown");
  vtc_log(log.get(), 4, "still hidden");
  std::vector<std::string> lines = lines_of(log.text());
  ASSERT_EQ(lines.size(), 1u);
  parsed_line p = parse_line(lines[0]);
  EXPECT_EQ(p.mark, "[DEBUG]");
  EXPECT_EQ(p.message, "shown");
}

// These flags form a handshake between threads: the hook sets the first once it is running, and
// the test sets the second to let it finish.
std::atomic<bool> g_hook_entered{false};
std::atomic<bool> g_hook_release{false};

// Holds the handle's lock (the hook runs under it) until released.
int blocking_hook(int, const char *, const char *, double) {
  g_hook_entered = true;
  // The wait is bounded at 10000 sleeps of 1 ms, at least 10 seconds, so a failing test ends
  // instead of hanging.
  for (int i = 0; i < 10000 && !g_hook_release; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 0;
}

TEST_F(VtcLog, DroppedLevelDoesNotWaitForTheHandleLock) {
  // Cleared here because SetUp does not touch them and a repeated run would find them still set.
  g_hook_entered = false;
  g_hook_release = false;
  captured_log log("lock", blocking_hook);
  std::thread holder([&] { vtc_log(log.get(), 2, "holds the lock"); });
  for (int i = 0; i < 10000 && !g_hook_entered; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(g_hook_entered);

  auto dropped =
      std::async(std::launch::async, [&] { vtc_log(log.get(), 3, "above the threshold"); });
  // Five seconds is shorter than the hook's own limit of about ten, so a message stuck on the lock
  // is noticed before the hook gives up and frees it.
  bool returned = dropped.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // Both threads must finish before the result is judged, as they use the log handle, which is
  // destroyed at the end of the test.
  g_hook_release = true;
  holder.join();
  dropped.wait();
  EXPECT_TRUE(returned) << "a dropped message waited for the lock";
}

TEST_F(VtcLog, DroppedLevelIsNotFormatted) {
  // The statement runs in a child process, so a crash from the bad pointer becomes a failed
  // expectation and does not end the whole test program.
  EXPECT_EXIT(
      {
        captured_log log("fmt");
        // Formatting this would dereference an invalid pointer.
        vtc_log(log.get(), 3, "%s", reinterpret_cast<const char *>(16));
        _exit(log.text().empty() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(VtcLog, LevelZeroSetsTheErrorFlag) {
  captured_log log("err");
  vtc_log(log.get(), 1, "warning");
  vtc_log(log.get(), 2, "info");
  EXPECT_EQ(vtc_error, 0);
  vtc_log(log.get(), 0, "VELEC_00001: failure");
  EXPECT_EQ(vtc_error, 1);
  // The flag is cleared by hand so that the next check proves that vtc_dump sets it too, and not
  // just vtc_log.
  vtc_error = 0;
  vtc_dump(log.get(), 0, "pfx", "x", -1);
  EXPECT_EQ(vtc_error, 1);
}

// The prefix is written once for each call, not for each line. Continuation lines therefore do not
// match kLine and are compared as raw text, leading spaces included.
TEST_F(VtcLog, NewlinesInAMessageContinueWithoutPrefix) {
  captured_log log("ml");
  vtc_log(log.get(), 2, "first\nsecond\n  third");
  std::vector<std::string> lines = lines_of(log.text());
  ASSERT_EQ(lines.size(), 3u);
  parsed_line p = parse_line(lines[0]);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.message, "first");
  EXPECT_EQ(lines[1], "second");
  EXPECT_EQ(lines[2], "  third");
}

// The time origin belongs to the process. The second handle's first line comes after a 50 ms sleep
// and must show at least 0.05, where an origin kept in each handle would give 0.000000.
TEST_F(VtcLog, ElapsedCountsFromTheProcessFirstLineAcrossHandles) {
  // Re-executed in a fresh process, so that this is its first line.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        captured_log first("one");
        captured_log second("two");
        vtc_log(first.get(), 2, "start");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        vtc_log(second.get(), 2, "later");
        parsed_line a = parse_line(lines_of(first.text()).at(0));
        parsed_line b = parse_line(lines_of(second.text()).at(0));
        bool ok = a.ok && b.ok && a.elapsed == "0.000000" && std::stod(b.elapsed) >= 0.05;
        if (!ok) fprintf(stderr, "elapsed %s then %s\n", a.elapsed.c_str(), b.elapsed.c_str());
        _exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// Both messages are logged after stdout was restored, so they can reach the right files only if
// each handle remembers its own stream.
TEST_F(VtcLog, LinesGoToTheStreamOfTheirOpening) {
  captured_log a("a");
  captured_log b("b");
  vtc_log(a.get(), 2, "to a");
  vtc_log(b.get(), 2, "to b");
  std::vector<std::string> in_a = lines_of(a.text());
  std::vector<std::string> in_b = lines_of(b.text());
  ASSERT_EQ(in_a.size(), 1u);
  ASSERT_EQ(in_b.size(), 1u);
  EXPECT_EQ(parse_line(in_a[0]).message, "to a");
  EXPECT_EQ(parse_line(in_b[0]).message, "to b");
}

TEST_F(VtcLog, HookIsOfferedTheLineFirst) {
  captured_log log("hook", recording_hook);
  g_hook_result = 0;
  vtc_log(log.get(), 1, "taken %d", 1);
  EXPECT_EQ(g_hooked.calls, 1);
  EXPECT_EQ(g_hooked.level, 1);
  // The hook gets the finished message with its newline as text, and "%s" as the format instead of
  // the caller's "taken %d".
  EXPECT_EQ(g_hooked.fmt, "%s");
  EXPECT_EQ(g_hooked.text, "taken 1\n");
  EXPECT_GE(g_hooked.elapsed, 0.0);
  EXPECT_EQ(log.text(), "");

  g_hook_result = -1;
  vtc_log(log.get(), 2, "declined");
  EXPECT_EQ(g_hooked.calls, 2);
  std::vector<std::string> lines = lines_of(log.text());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(parse_line(lines[0]).message, "declined");
}

// A length of -1 means up to the terminating null and -2 means the same without the size limit.
// Otherwise more than 513 bytes are cut to 513 and followed by "...", so 600 bytes are cut but
// exactly 513 are not. Output breaks after each escaped newline: "a\n\nb" gives three lines, the
// middle one being just "\n" in escaped form.
TEST_F(VtcLog, DumpEscapesBytesOneLinePerInputLine) {
  struct Case {
    const char *pfx;
    std::string data;
    bool null_data;
    int len;  // -100: the data's own size
    std::string text;
  };
  const std::string x600(600, 'x');
  const std::string x513(513, 'x');
  const Case cases[] = {
      {"rxhdr", "a\tb\r\nc", false, -100, "rxhdr| a\\tb\\r\\n\nrxhdr| c\n"},
      {"rxhdr", "", true, -1, "rxhdr(null)\n"},
      {nullptr, "abc", false, -1, "| abc\n"},
      {nullptr, "", true, -1, "(null)\n"},
      {"p", "\x01\x1f\x7f\xff ~", false, -100, "p| \\x01\\x1f\\x7f\\xff ~\n"},
      {"p", std::string("a\0b", 3), false, -100, "p| a\\x00b\n"},
      {"p", "ab\n", false, -1, "p| ab\\n\n"},
      {"p", "a\n\nb", false, -1, "p| a\\n\np| \\n\np| b\n"},
      {"p", "", false, -1, "p| \n"},
      {"p", "abcdef", false, 3, "p| abc\n"},
      {"p", x600, false, -1, "p| " + x513 + "...\n"},
      {"p", x600, false, -100, "p| " + x513 + "...\n"},
      {"p", x600, false, -2, "p| " + x600 + "\n"},
      {"p", x513, false, -1, "p| " + x513 + "\n"},
  };
  vtc_verbose = 4;
  // The hook result is 0, so the text is checked as the hook gets it, without date, name or mark.
  captured_log log("dump", recording_hook);
  for (const Case &c : cases) {
    // The marker -100 exists only in this table. It passes the real size, which counts embedded
    // null bytes: "a\0b" is passed as 3, where -1 would stop after "a".
    int len = c.len == -100 ? static_cast<int>(c.data.size()) : c.len;
    vtc_dump(log.get(), 4, c.pfx, c.null_data ? nullptr : c.data.c_str(), len);
    EXPECT_EQ(g_hooked.level, 4);
    EXPECT_EQ(g_hooked.text, c.text) << (c.pfx ? c.pfx : "(no prefix)") << " len " << len;
  }
}

// The whole dump is a single log message, so date, name and mark appear on its first line only,
// while the "rxhdr| " prefix is repeated on each line.
TEST_F(VtcLog, DumpLinesCarryTheLinePrefix) {
  vtc_verbose = 4;
  captured_log log("vhttps");
  vtc_dump(log.get(), 4, "rxhdr", "HTTP/1.1 200 OK\r\nServer: x", -1);
  std::vector<std::string> lines = lines_of(log.text());
  ASSERT_EQ(lines.size(), 2u);
  parsed_line p = parse_line(lines[0]);
  ASSERT_TRUE(p.ok) << lines[0];
  EXPECT_EQ(p.name, "vhttps");
  EXPECT_EQ(p.mark, "[DEBUG]");
  EXPECT_EQ(p.message, "rxhdr| HTTP/1.1 200 OK\\r\\n");
  EXPECT_EQ(lines[1], "rxhdr| Server: x");
}

TEST_F(VtcLog, ConcurrentLinesStayWhole) {
  constexpr int kThreads = 4;
  constexpr int kLinesEach = 200;
  FILE *shared = tmpfile();
  ASSERT_NE(shared, nullptr);
  {
    // Two handles write to one file, so threads 0 and 2 on the first compete with threads 1 and 3
    // on the second for the same stream.
    captured_log one("one", nullptr, shared);
    captured_log two("two", nullptr, shared);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
      struct vtc_handle *vl = (t % 2 == 0 ? one : two).get();
      // Both values are captured by copy, because vl ends with this loop pass and t changes while
      // the thread runs.
      threads.emplace_back([vl, t] {
        for (int i = 0; i < kLinesEach; i++) vtc_log(vl, 2, "thread %d line %d", t, i);
      });
    }
    // The threads hold raw handle pointers, so they must end before the block closes both handles.
    // The file is read after that.
    for (std::thread &th : threads) th.join();
  }
  std::vector<std::string> lines = lines_of(captured_log::read_all(shared));
  fclose(shared);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLinesEach));
  std::vector<int> next(kThreads, 0);
  // A single digit is enough for the thread number while kThreads is at most 10.
  const std::regex message(R"(thread (\d) line (\d+))");
  for (const std::string &line : lines) {
    parsed_line p = parse_line(line);
    ASSERT_TRUE(p.ok) << line;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(p.message, m, message)) << line;
    int t = std::stoi(m[1]);
    EXPECT_EQ(p.name, t % 2 == 0 ? "one " : "two ");
    EXPECT_EQ(std::stoi(m[2]), next[t]++) << "lines of one thread keep their order";
  }
}

// Death tests match what the child writes to stderr, so stdout is redirected there to catch an
// assertion text printed on either stream. Buffering is turned off first, because text left in a
// buffer would be lost when the process aborts.
#define EXPECT_ASSERT_FAIL(statement)        \
  EXPECT_DEATH(                              \
      {                                      \
        setvbuf(stdout, nullptr, _IONBF, 0); \
        dup2(STDERR_FILENO, STDOUT_FILENO);  \
        statement;                           \
      },                                     \
      "assert fail!")

TEST_F(VtcLog, MisuseIsAnAssertionFailure) {
  EXPECT_ASSERT_FAIL(vtc_log(nullptr, 2, "x"));
  EXPECT_ASSERT_FAIL(vtc_dump(nullptr, 2, "p", "x", -1));
  EXPECT_ASSERT_FAIL(vtc_lead(NLEAD));
  EXPECT_ASSERT_FAIL(vtc_lead(-1));
  // The level is above the threshold of 2 and would otherwise just be dropped, so the range check
  // has to come before the verbosity check.
  EXPECT_ASSERT_FAIL({
    captured_log log("bad");
    vtc_log(log.get(), NLEAD, "x");
  });
  EXPECT_ASSERT_FAIL({
    captured_log log("bad");
    vtc_log(log.get(), -1, "x");
  });
  EXPECT_ASSERT_FAIL({
    captured_log log("bad");
    vtc_dump(log.get(), 7, "p", "x", -1);
  });
}

}  // namespace
