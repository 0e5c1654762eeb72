/*
 * Test helpers for the OS layer: a scratch directory removed at the end of
 * each test, and a forked child whose standard output and error are
 * captured, for code that changes process state, exits or aborts. Runs on
 * the test's main thread.
 */
#ifndef ODR_CHILD_H
#define ODR_CHILD_H

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace odr_test {

// A fresh directory under /tmp, removed with everything in it.
class scratch_dir {
 public:
  scratch_dir() {
    char tmpl[] = "/tmp/odr_test.XXXXXX";
    const char *made = mkdtemp(tmpl);
    if (made != nullptr) m_path = made;
  }
  ~scratch_dir() {
    std::error_code ec;
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
  }
  scratch_dir(const scratch_dir &) = delete;
  scratch_dir &operator=(const scratch_dir &) = delete;

  bool ok() const { return !m_path.empty(); }
  std::string path(const std::string &name = "") const {
    return name.empty() ? m_path : m_path + "/" + name;
  }

 private:
  std::string m_path;
};

inline std::string read_text(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

inline void write_text(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// An aborting child must not leave core files behind; only the soft limit is
// lowered so that code under test may still raise it.
inline void no_core_files() {
  struct rlimit rl;
  if (getrlimit(RLIMIT_CORE, &rl) == 0) {
    rl.rlim_cur = 0;
    setrlimit(RLIMIT_CORE, &rl);
  }
}

struct child_result {
  int status = -1;  // as from waitpid
  std::string out;
  std::string err;

  bool exited(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
  bool aborted() const { return WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT; }
};

// Runs body in a forked child; the child exits with body's result. A child
// that hangs is ended by SIGALRM after timeout_s seconds.
inline child_result run_child(const std::function<int()> &body, unsigned timeout_s = 20) {
  child_result result;
  scratch_dir capture;
  if (!capture.ok()) return result;
  const std::string out_path = capture.path("stdout");
  const std::string err_path = capture.path("stderr");
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == -1) return result;
  if (pid == 0) {
    alarm(timeout_s);
    no_core_files();
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0) _exit(125);
    dup2(out, 1);
    dup2(err, 2);
    close(out);
    close(err);
    int rc = body();
    fflush(nullptr);
    _exit(rc);
  }
  while (waitpid(pid, &result.status, 0) == -1 && errno == EINTR) {
  }
  result.out = read_text(out_path);
  result.err = read_text(err_path);
  return result;
}

}  // namespace odr_test

#endif
