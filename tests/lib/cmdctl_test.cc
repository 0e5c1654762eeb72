// Command controller. The controller is forked and lives for the rest of its
// caller's life, so every scenario runs in a fresh process of its own:
//  - Scenario: a forked caller that starts the controller with ODR_cmdctl,
//    queues commands with ODR_Execute and logs into a file the test reads;
//  - DirectController: CMD_RunChild in a forked process whose command channel
//    and output pipe the test holds itself, to control how records arrive.
// All waits are bounded; every process a test starts is ended and reaped.
#include "cmdctl.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vtc_log.h"

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
constexpr auto kTimeout = 10s;

const std::regex kStatusLine(
    R"(R ([0-9]+) Status: ([0-9a-f]{4})( Bad exit code: [0-9a-f]{4} sig [0-9a-f]+ exit [0-9a-f]+)?\n)");
const std::regex kLogLineStart(
    R"(^[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT \[[0-9]+\.[0-9]{6}\] )");
const std::string kChildSaid = "cmd  [DEBUG] Child said: ";
// A waited-for command queued last: once its notice is out, all output of the
// commands before it is out too (a command's output may trail its status
// line, but the next command starts only after it has been read).
const char kSentinel[] = "true end-of-scenario";
const std::string kSentinelNotice = std::string("Executing ") + kSentinel;

bool WaitUntil(const std::function<bool()> &done, std::chrono::milliseconds timeout = kTimeout) {
  const auto deadline = SteadyClock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (SteadyClock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// What the controller printed, rebuilt from the caller's log: the bodies of
// the "Child said: " lines in order, without the newline the log adds.
std::string ControllerOutput(const std::string &log) {
  std::string out, body;
  bool collecting = false;
  auto finish = [&] {
    if (collecting && !body.empty()) body.pop_back();
    if (collecting) out += body;
    body.clear();
    collecting = false;
  };
  size_t pos = 0;
  while (pos < log.size()) {
    size_t nl = log.find('\n', pos);
    if (nl == std::string::npos) break;  // a line still being written
    const std::string line = log.substr(pos, nl - pos);
    pos = nl + 1;
    std::smatch m;
    if (std::regex_search(line, m, kLogLineStart)) {
      finish();
      const std::string rest = m.suffix();
      if (rest.compare(0, kChildSaid.size(), kChildSaid) == 0) {
        collecting = true;
        body = rest.substr(kChildSaid.size()) + "\n";
      }
    } else if (collecting) {
      body += line + "\n";
    }
  }
  finish();
  return out;
}

std::vector<std::smatch> StatusLines(const std::string &out) {
  return {std::sregex_iterator(out.begin(), out.end(), kStatusLine), std::sregex_iterator()};
}

std::string WithoutStatusLines(const std::string &out) {
  return std::regex_replace(out, kStatusLine, "");
}

size_t Count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
  return n;
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/cmdctl_test.XXXXXX";
    path_ = mkdtemp(tmpl) != nullptr ? tmpl : "";
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

// Forked caller with its own controller. The body runs after ODR_cmdctl with
// the scenario's directory; the caller's log (its standard output) is
// log_path(). When the scenario ends, the caller terminates the controller
// and every command (its own process group), reaps them all and exits.
class Scenario {
 public:
  Scenario(unsigned verbose, const std::function<void(const std::string &dir)> &body) {
    log_path_ = dir_.path() + "/log.txt";
    int stop[2];
    if (pipe(stop) != 0) return;
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      close(stop[1]);
      RunCaller(verbose, body, stop[0]);
    }
    close(stop[0]);
    stop_w_ = stop[1];
  }

  ~Scenario() {
    if (stop_w_ >= 0) close(stop_w_);
    if (pid_ <= 0) return;
    int status;
    bool gone = WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 8s);
    if (!gone) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }

  bool started() const { return pid_ > 0 && !dir_.path().empty(); }
  const std::string &dir() const { return dir_.path(); }
  std::string Log() const { return ReadFile(log_path_); }
  std::string Output() const { return ControllerOutput(Log()); }

  // Waits until the controller's output satisfies done.
  bool WaitForOutput(const std::function<bool(const std::string &)> &done) const {
    return WaitUntil([&] { return done(Output()); });
  }
  bool WaitForStatusLines(size_t n) const {
    return WaitForOutput([n](const std::string &out) { return StatusLines(out).size() >= n; });
  }
  // For bodies that queued the sentinel last.
  bool WaitForSentinel() const {
    return WaitForOutput(
        [](const std::string &out) { return out.find(kSentinelNotice) != std::string::npos; });
  }

 private:
  [[noreturn]] void RunCaller(unsigned verbose,
                              const std::function<void(const std::string &)> &body, int stop_r) {
    setpgid(0, 0);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    int fd = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    if (fd < 0 || dup2(fd, 1) != 1) _exit(3);
    close(fd);
    setvbuf(stdout, nullptr, _IONBF, 0);
    signal(SIGPIPE, SIG_IGN);
    vtc_verbose = verbose;
    if (ODR_cmdctl() != 0) _exit(4);
    body(dir_.path());
    // Until the test is done with us (the pipe closes), 30 s at most.
    struct pollfd p = {stop_r, POLLIN, 0};
    poll(&p, 1, 30000);
    signal(SIGTERM, SIG_IGN);
    kill(0, SIGTERM);
    const auto deadline = SteadyClock::now() + 5s;
    while (SteadyClock::now() < deadline) {
      pid_t r = waitpid(-1, nullptr, WNOHANG);
      if (r < 0) break;  // no children left
      if (r == 0) std::this_thread::sleep_for(10ms);
    }
    _exit(0);
  }

  TempDir dir_;
  std::string log_path_;
  pid_t pid_ = -1;
  int stop_w_ = -1;
};

// The controller's main loop, run in a forked process by CMD_RunChild. The
// test writes the command channel itself and reads the controller's output
// pipe directly (no log in between).
class DirectController {
 public:
  DirectController() {
    int in[2], out[2], ch[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(ch) != 0) return;
    struct cmdctl rec = {};
    const int fds[6] = {in[0], in[1], out[0], out[1], ch[0], ch[1]};
    for (int i = 0; i < 6; i++) rec.fds[i] = fds[i];
    rec.prefix = "Child said: ";
    rec.log = 1;
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      rec.vl = vtc_logopen("cmd", nullptr);
      CMD_RunChild(&rec);
    }
    close(in[0]);
    close(out[1]);
    close(ch[0]);
    stdin_w_ = in[1];
    out_r_ = out[0];
    chan_w_ = ch[1];
  }

  ~DirectController() {
    CloseChannel();
    if (pid_ > 0 && WaitExit(5s) < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_r_ >= 0) close(out_r_);
    if (stdin_w_ >= 0) close(stdin_w_);
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::string &output() const { return out_; }

  bool Send(const std::string &bytes) {
    return write(chan_w_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }
  void CloseChannel() {
    if (chan_w_ >= 0) close(chan_w_);
    chan_w_ = -1;
  }

  // Collects output until done holds, the pipe ends, or the time is up.
  bool ReadUntil(const std::function<bool(const std::string &)> &done,
                 std::chrono::milliseconds timeout = kTimeout) {
    const auto deadline = SteadyClock::now() + timeout;
    while (!done(out_)) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
      if (left <= 0ms) return false;
      struct pollfd p = {out_r_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 50))) <= 0) continue;
      char buf[4096];
      ssize_t n = read(out_r_, buf, sizeof buf);
      if (n <= 0) return done(out_);
      out_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  void ReadFor(std::chrono::milliseconds span) {
    ReadUntil([](const std::string &) { return false; }, span);
  }
  bool ReadStatusLines(size_t n) {
    return ReadUntil([n](const std::string &out) { return StatusLines(out).size() >= n; });
  }
  // Queues the sentinel and reads until its notice: all earlier output is in.
  bool Sync() {
    return Send(std::string("!") + kSentinel + "\n") && ReadUntil([](const std::string &out) {
             return out.find(kSentinelNotice) != std::string::npos;
           });
  }

  // The controller's exit status, or -1 if it is still running at the end.
  int WaitExit(std::chrono::milliseconds timeout) {
    int status = -1;
    if (pid_ <= 0) return -1;
    if (!WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout)) return -1;
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int stdin_w_ = -1, out_r_ = -1, chan_w_ = -1;
  std::string out_;
};

// Children of a process, read from /proc, and how many descriptors and
// threads it has.
int CountChildren(pid_t parent) {
  int n = 0;
  for (const auto &e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadFile(e.path().string() + "/stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    char state;
    int ppid;
    if (sscanf(stat.c_str() + paren + 1, " %c %d", &state, &ppid) == 2 && ppid == parent) n++;
  }
  return n;
}

size_t CountEntries(const std::string &dir) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    n++;
  return n;
}

// ---------------------------------------------------------------------------
// Status lines

struct StatusCase {
  const char *command;
  const char *status;  // the status line without "R <pid> "
};

const StatusCase kStatusCases[] = {
    {"true", "Status: 0000\n"},
    {"exit 3", "Status: 0300 Bad exit code: 0300 sig 0 exit 3\n"},
    {"exit 255", "Status: ff00 Bad exit code: ff00 sig 0 exit ff\n"},
    {"kill -9 $$", "Status: 0009 Bad exit code: 0009 sig 9 exit 0\n"},
    {"kill -TERM $$", "Status: 000f Bad exit code: 000f sig f exit 0\n"},
    {"/nonexistent/program", "Status: 7f00 Bad exit code: 7f00 sig 0 exit 7f\n"},
};

TEST(CmdCtl, WaitedCommandsReportTheirRawStatusAndWhyTheyFailed) {
  Scenario s(3, [](const std::string &) {
    for (const auto &c : kStatusCases) ODR_Execute(1, "%s\n", c.command);
    ODR_Execute(1, "%s\n", kSentinel);
  });
  ASSERT_TRUE(s.started());
  const size_t n = std::size(kStatusCases);
  ASSERT_TRUE(s.WaitForSentinel()) << s.Log();
  const std::string out = s.Output();
  const auto lines = StatusLines(out);
  ASSERT_GE(lines.size(), n) << out;
  for (size_t i = 0; i < n; i++) {
    SCOPED_TRACE(kStatusCases[i].command);
    const std::string pid = lines[i][1];
    EXPECT_GT(std::stoi(pid), 0);
    EXPECT_EQ(lines[i].str(), "R " + pid + " " + kStatusCases[i].status);
    EXPECT_EQ(Count(out, std::string("Executing ") + kStatusCases[i].command + " (wait 1)\n"), 1u)
        << out;
  }
  EXPECT_NE(out.find("/nonexistent/program: not found"), std::string::npos)
      << "standard error of a command reaches the log: " << out;
}

// ---------------------------------------------------------------------------
// Order of commands

TEST(CmdCtl, WaitedCommandsRunOneAfterTheOther) {
  Scenario s(3, [](const std::string &dir) {
    ODR_Execute(1, "sleep 0.3; touch %s/first\n", dir.c_str());
    ODR_Execute(1, "test -e %s/first && echo second-saw-first || echo second-ran-early\n",
                dir.c_str());
    ODR_Execute(1, "%s\n", kSentinel);
  });
  ASSERT_TRUE(s.started());
  ASSERT_TRUE(s.WaitForSentinel()) << s.Log();
  const std::string out = s.Output();
  EXPECT_NE(out.find("\nsecond-saw-first\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("\nsecond-ran-early\n"), std::string::npos) << out;
  const auto lines = StatusLines(out);
  EXPECT_LT(static_cast<size_t>(lines[0].position()), out.find("Executing test -e")) << out;
}

TEST(CmdCtl, CommandWithoutWaitingKeepsRunningWhileTheNextRuns) {
  // The first command can only finish once the second one has run; a
  // controller that waited for it would let it time out.
  Scenario s(3, [](const std::string &dir) {
    ODR_Execute(0,
                "i=0; while [ ! -e %s/go ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i+1)); done; "
                "if [ -e %s/go ]; then echo saw-go; else echo no-go; fi\n",
                dir.c_str(), dir.c_str());
    ODR_Execute(1, "touch %s/go\n", dir.c_str());
    ODR_Execute(1, "%s\n", kSentinel);
  });
  ASSERT_TRUE(s.started());
  ASSERT_TRUE(s.WaitForOutput([](const std::string &out) {
    return (out.find("\nsaw-go\n") != std::string::npos ||
            out.find("\nno-go\n") != std::string::npos) &&
           StatusLines(out).size() >= 2;
  })) << s.Log();
  std::this_thread::sleep_for(300ms);  // time for a status line that must not come
  const std::string out = s.Output();
  EXPECT_NE(out.find("\nsaw-go\n"), std::string::npos) << out;
  EXPECT_NE(out.find("(wait 0)\n"), std::string::npos) << out;
  EXPECT_EQ(StatusLines(out).size(), 2u) << "only waited-for commands report a status: " << out;
}

// ---------------------------------------------------------------------------
// Output of commands

TEST(CmdCtl, OutputOfCommandsThatWriteAndExitAtOnceIsNeverLost) {
  std::string seq;
  for (int i = 1; i <= 3000; i++) seq += std::to_string(i) + "\n";
  struct {
    const char *command;
    std::string output;
  } const cases[] = {
      {"seq 1 3000", seq},  // several reads on both sides
      {"printf 'no newline at the end'", "no newline at the end"},
      {"echo to-stderr >&2", "to-stderr\n"},
      {"head -c 20000 /dev/zero | tr '\\0' z", std::string(20000, 'z')},
      {"true", ""},
  };
  Scenario s(3, [&](const std::string &) {
    for (const auto &c : cases) ODR_Execute(1, "%s\n", c.command);
    ODR_Execute(1, "%s\n", kSentinel);
  });
  ASSERT_TRUE(s.started());
  ASSERT_TRUE(s.WaitForSentinel()) << s.Log();
  const std::string out = s.Output();
  std::vector<size_t> starts;
  for (const auto &c : cases) {
    const std::string notice = std::string("Executing ") + c.command + " (wait 1)\n";
    size_t at = out.find(notice);
    ASSERT_NE(at, std::string::npos) << notice << out;
    starts.push_back(at + notice.size());
  }
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(cases[i].command);
    // A status line may land anywhere between chunks of output.
    const size_t next = out.find("Executing ", starts[i]);
    EXPECT_EQ(WithoutStatusLines(out.substr(starts[i], next - starts[i])), cases[i].output);
  }
}

TEST(CmdCtl, VerbosityDecidesWhatReachesTheLog) {
  struct {
    unsigned verbose;
    bool shows_output;
    bool shows_queueing;
  } const cases[] = {{2, false, false}, {3, true, false}, {4, true, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE("verbose " + std::to_string(c.verbose));
    Scenario s(c.verbose, [](const std::string &dir) {
      ODR_Execute(1, "echo hi; touch %s/ran\n", dir.c_str());
    });
    ASSERT_TRUE(s.started());
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(s.dir() + "/ran"); }));
    if (c.shows_output) {
      ASSERT_TRUE(s.WaitForStatusLines(1)) << s.Log();
    } else {
      std::this_thread::sleep_for(500ms);  // time for output that must not come
    }
    const std::string log = s.Log();
    EXPECT_EQ(log.find("Child said: ") != std::string::npos, c.shows_output) << log;
    const size_t queued = log.find("Queueing command \"!echo hi; touch ");
    EXPECT_EQ(queued != std::string::npos, c.shows_queueing) << log;
    if (c.shows_queueing) {
      EXPECT_LT(queued, log.find("Child said: ")) << log;
    }
  }
}

// ---------------------------------------------------------------------------
// Records that cannot be run as one command are refused by ODR_Execute

TEST(CmdCtl, ExecuteQueuesOnlyWholeSingleLineCommandsThatFit) {
  const std::string longest = "echo " + std::string(8184, 'x') + "\n";  // record of 8191 bytes
  const std::string too_long = "echo " + std::string(8185, 'y') + "\n";
  struct {
    std::string text;
    int result;
  } const cases[] = {
      {"echo fine\n", 0},
      {"echo missing-newline", -1},
      {"echo one\necho injected\n", -1},
      {"", -1},
      {"\n", 0},  // an empty command is still one whole line
      {longest, 0},
      {too_long, -1},
  };
  Scenario s(3, [&](const std::string &dir) {
    std::ofstream results(dir + "/results");
    for (const auto &c : cases) results << ODR_Execute(1, "%s", c.text.c_str()) << "\n";
    results << ODR_Execute(1, "echo zero%cbyte\n", 0) << "\n";
    results << ODR_Execute(1, "%s\n", kSentinel) << "\n";
  });
  ASSERT_TRUE(s.started());
  ASSERT_TRUE(s.WaitForSentinel()) << s.Log();
  std::ifstream results(s.dir() + "/results");
  for (const auto &c : cases) {
    int r = 99;
    results >> r;
    EXPECT_EQ(r, c.result) << c.text.substr(0, 40);
  }
  int zero_byte = 99;
  results >> zero_byte;
  EXPECT_EQ(zero_byte, -1);

  const std::string out = s.Output();
  EXPECT_NE(out.find("fine\n"), std::string::npos) << out;
  EXPECT_NE(out.find(std::string(8184, 'x') + "\n"), std::string::npos);
  EXPECT_EQ(out.find("injected"), std::string::npos) << out;
  EXPECT_EQ(out.find("yyyy"), std::string::npos);
  EXPECT_EQ(out.find("zero"), std::string::npos) << out;
  const std::string log = s.Log();
  EXPECT_EQ(Count(log, "VELEC_00190: "), 1u) << log.substr(0, 4000);
  EXPECT_EQ(Count(log, "VELEC_00191: "), 4u) << log.substr(0, 4000);
}

// ---------------------------------------------------------------------------
// How records arrive at the controller

TEST(CmdCtlChannel, TwoWaitedRecordsInOneReadRunOneAfterTheOther) {
  TempDir dir;
  DirectController c;
  ASSERT_TRUE(c.started());
  ASSERT_TRUE(c.Send("!sleep 0.3; touch " + dir.path() + "/first\n!test -e " + dir.path() +
                     "/first && echo saw-first || echo ran-early\n"));
  ASSERT_TRUE(c.Sync()) << c.output();
  EXPECT_NE(c.output().find("\nsaw-first\n"), std::string::npos) << c.output();
  EXPECT_EQ(c.output().find("\nran-early\n"), std::string::npos) << c.output();
}

TEST(CmdCtlChannel, RecordSplitAcrossReadsRunsOnceWhole) {
  struct {
    const char *name;
    std::vector<std::string> parts;  // written with a pause in between
    std::vector<std::string> commands;
  } const cases[] = {
      {"inside the text", {"!echo spl", "it-record\n"}, {"echo split-record"}},
      {"after the marker", {"!", "echo after-marker\n"}, {"echo after-marker"}},
      {"before the newline", {"!echo before-newline", "\n"}, {"echo before-newline"}},
      {"second record", {"!echo one\n!ec", "ho two\n"}, {"echo one", "echo two"}},
      {"three pieces", {"!echo th", "ree-pie", "ces\n"}, {"echo three-pieces"}},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.name);
    DirectController c;
    ASSERT_TRUE(c.started());
    for (const auto &part : tc.parts) {
      ASSERT_TRUE(c.Send(part));
      c.ReadFor(300ms);  // the controller reads the piece before the next arrives
    }
    ASSERT_TRUE(c.Sync()) << c.output();
    // A status line may come before the output it follows.
    const std::string out = WithoutStatusLines(c.output());
    EXPECT_EQ(Count(out, "Executing "), tc.commands.size() + 1) << out;
    size_t last = 0;
    for (const auto &cmd : tc.commands) {
      const size_t at = out.find("Executing " + cmd + " (wait 1)\n" + cmd.substr(5) + "\n");
      ASSERT_NE(at, std::string::npos) << cmd << "\n" << out;
      EXPECT_GE(at, last) << out;
      last = at;
    }
  }
}

TEST(CmdCtlChannel, OverlongLineIsDroppedAndTheControllerGoesOn) {
  DirectController c;
  ASSERT_TRUE(c.started());
  ASSERT_TRUE(c.Send("!" + std::string(20000, 'x') + "\n!echo after-overlong\n"));
  ASSERT_TRUE(c.Sync()) << c.output().substr(0, 2000);
  EXPECT_EQ(Count(c.output(), "VELEC_00192: "), 1u) << c.output();
  EXPECT_EQ(Count(c.output(), "Executing "), 2u) << c.output().substr(0, 2000);
  EXPECT_NE(c.output().find("after-overlong\n"), std::string::npos) << c.output();
  EXPECT_EQ(c.WaitExit(200ms), -1) << "the controller still runs";
}

// A command that cannot be started (here: no descriptor left for its pipes)
// is reported and skipped; the controller lives on and runs the next line
// once descriptors are free again.
TEST(CmdCtlChannel, CommandWithoutDescriptorsIsReportedAndTheControllerGoesOn) {
  DirectController c;
  ASSERT_TRUE(c.started());
  ASSERT_TRUE(c.Sync());
  struct rlimit saved;
  ASSERT_EQ(prlimit(c.pid(), RLIMIT_NOFILE, nullptr, &saved), 0);
  // Descriptors 0 to 3 are the controller's own: no pipe fits below 4. Only
  // the soft limit moves, so that no privilege is needed to raise it again.
  const struct rlimit none = {4, saved.rlim_max};
  ASSERT_EQ(prlimit(c.pid(), RLIMIT_NOFILE, &none, nullptr), 0);
  // The commands print what their text does not hold, so that their output
  // cannot be mistaken for the lines that name them.
  ASSERT_TRUE(c.Send("!echo starved-$((6*7))\n;echo starved-$((6*8))\n"));
  ASSERT_TRUE(c.ReadUntil([](const std::string &out) { return Count(out, "VELEC_00319: ") >= 2; }))
      << c.output();
  ASSERT_EQ(prlimit(c.pid(), RLIMIT_NOFILE, &saved, nullptr), 0);
  ASSERT_TRUE(c.Send("!echo fed-$((6*9))\n"));
  EXPECT_TRUE(c.ReadUntil([](const std::string &out) {
    return out.find("\nfed-54\n") != std::string::npos;
  })) << c.output();
  EXPECT_NE(c.output().find("pipe(2) failed: 24 "), std::string::npos) << c.output();
  EXPECT_EQ(c.output().find("starved-42\n"), std::string::npos) << c.output();
  EXPECT_EQ(c.output().find("starved-48\n"), std::string::npos) << c.output();
  EXPECT_EQ(c.WaitExit(200ms), -1) << "the controller still runs";
}

TEST(CmdCtlChannel, ClosedChannelEndsTheControllerAfterItsLastRecords) {
  DirectController c;
  ASSERT_TRUE(c.started());
  ASSERT_TRUE(c.Send("!echo last-words\n"));
  c.CloseChannel();
  const int status = c.WaitExit(kTimeout);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  c.ReadUntil([](const std::string &) { return false; }, 2s);  // to the end of the pipe
  const std::string &out = c.output();
  EXPECT_NE(out.find("last-words\n"), std::string::npos) << out;
  EXPECT_LT(out.find("last-words\n"), out.find("Command controller exited.")) << out;
}

// A finish that runs out of time lets the caller go on (and exit) without a
// joinable reader left behind; a later finish waits for the controller again
// instead of claiming it ended.
TEST(CmdCtl, FinishThatTimesOutCanBeRepeatedUntilTheControllerEnds) {
  Scenario s(3, [](const std::string &) {
    ODR_Execute(1, "sleep 0.5\n");
    const int first = ODR_cmdctl_finish(20);
    const int second = ODR_cmdctl_finish(5000);
    const int third = ODR_cmdctl_finish(0);
    const int queued = ODR_Execute(1, "echo too-late\n");
    printf("finish results: %d %d %d, queue after: %d\n", first, second, third, queued);
  });
  ASSERT_TRUE(s.started());
  ASSERT_TRUE(WaitUntil([&] { return s.Log().find("finish results") != std::string::npos; }))
      << s.Log();
  const std::string log = s.Log();
  EXPECT_NE(log.find("finish results: -1 0 0, queue after: -1\n"), std::string::npos) << log;
  EXPECT_NE(log.find("did not finish within 20 ms"), std::string::npos) << log;
  EXPECT_EQ(log.find("Executing echo too-late"), std::string::npos) << log;
}

// ThreadSanitizer's runtime starts background threads of its own in forked
// processes, so the controller's thread count tells about our threads only
// without it.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CMDCTL_TEST_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(CMDCTL_TEST_TSAN)
constexpr bool kThreadsAreOurs = false;
#else
constexpr bool kThreadsAreOurs = true;
#endif

// The controller runs on its main thread alone.
bool OnlyMainThread(const std::string &proc) {
  return !kThreadsAreOurs || CountEntries(proc + "/task") == 1;
}

TEST(CmdCtlChannel, CommandsRunWithoutWaitingLeaveNoZombiesDescriptorsOrThreads) {
  DirectController c;
  ASSERT_TRUE(c.started());
  ASSERT_TRUE(c.Send("!echo warm-up\n"));
  ASSERT_TRUE(c.ReadStatusLines(1)) << c.output();
  const std::string proc = "/proc/" + std::to_string(c.pid());
  // The warm-up's record is closed right after its reader thread ends.
  ASSERT_TRUE(WaitUntil([&] { return OnlyMainThread(proc); }));
  std::this_thread::sleep_for(200ms);
  const size_t fds = CountEntries(proc + "/fd");

  std::string batch;
  for (int i = 0; i < 5; i++) batch += ";echo quick-" + std::to_string(i) + "\n";
  ASSERT_TRUE(c.Send(batch));
  ASSERT_TRUE(c.ReadUntil([](const std::string &out) { return Count(out, "quick-") >= 10; }))
      << c.output();
  EXPECT_TRUE(WaitUntil([&] {
    return CountChildren(c.pid()) == 0 && CountEntries(proc + "/fd") == fds && OnlyMainThread(proc);
  })) << "children "
      << CountChildren(c.pid()) << ", descriptors " << CountEntries(proc + "/fd") << " (were "
      << fds << "), threads " << CountEntries(proc + "/task");
}

TEST(CmdCtlChannel, CommandsDoNotInheritTheControllersDescriptors) {
  DirectController c;
  ASSERT_TRUE(c.started());
  ASSERT_TRUE(c.Send("!ls /proc/self/fd | sort -n | tr '\\n' ' '; echo\n"));
  ASSERT_TRUE(c.Sync()) << c.output();
  // 0 to 2, plus the one ls opens to list the directory.
  EXPECT_NE(WithoutStatusLines(c.output()).find("\n0 1 2 3 \n"), std::string::npos) << c.output();
}

}  // namespace
