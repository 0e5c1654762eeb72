/*
 * zark: option scanner, usage text, start-up command, single-instance guard,
 * open-file limit and output rotation.
 * Threads: main thread only, during start-up.
 */
#include "zark.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "vpf.h"
#include "vtc_log.h"
#include "vtim.h"
#include "zark_ctl_proto.h"

namespace vel {

struct vtc_handle *zark_log = nullptr;

namespace {

constexpr const char *k_optstring = "C:chru:v";
constexpr size_t k_initial_command_size = 64;  // bytes, terminating zero included
constexpr size_t k_rotated_name_size = 128;    // bytes, terminating zero included

// The pid file, kept for the life of the process: the lock lasts as long as
// its descriptor, and the system drops it however the process ends.
struct vpf_fh *g_pid_file = nullptr;

// Traditional single-letter option scanner. Options start at argv[1]; a word
// that does not begin with '-', or "-" alone, ends them; "--" ends them and is
// skipped. Letters may share a word (-cv); an option with an argument takes
// the rest of its word, else the next word.
class option_scanner {
 public:
  static constexpr int k_end = -1;
  static constexpr int k_error = '?';

  option_scanner(int argc, char *const argv[], const char *optstring, FILE *err)
      : m_argc(argc), m_argv(argv), m_optstring(optstring), m_err(err) {}

  // The next option letter, k_error after a complaint on err, or k_end.
  int next() {
    m_arg = nullptr;
    if (m_place == nullptr || *m_place == '\0') {
      if (m_index >= m_argc || m_argv[m_index] == nullptr) return k_end;
      const char *word = m_argv[m_index];
      if (word[0] != '-' || word[1] == '\0') return k_end;
      if (strcmp(word, "--") == 0) {
        m_index++;
        return k_end;
      }
      m_place = word + 1;
    }
    int letter = (unsigned char)*m_place++;
    const char *entry = letter == ':' ? nullptr : strchr(m_optstring, letter);
    if (entry == nullptr) {
      if (*m_place == '\0') m_index++;
      fprintf(m_err, "illegal option -- %c\n", letter);
      return k_error;
    }
    if (entry[1] != ':') {
      if (*m_place == '\0') m_index++;
      return letter;
    }
    if (*m_place != '\0') {
      m_arg = m_place;  // rest of the word
    } else if (m_index + 1 < m_argc && m_argv[m_index + 1] != nullptr) {
      m_arg = m_argv[++m_index];
    } else {
      m_place = nullptr;
      m_index++;
      fprintf(m_err, "option requires an argument -- %c\n", letter);
      return k_error;
    }
    m_place = nullptr;
    m_index++;
    return letter;
  }

  const char *arg() const { return m_arg; }

 private:
  const int m_argc;
  char *const *const m_argv;
  const char *const m_optstring;
  FILE *const m_err;
  int m_index = 1;                // word being scanned
  const char *m_place = nullptr;  // next letter within that word
  const char *m_arg = nullptr;    // argument of the last letter
};

}  // namespace

int zark_parse_options(int argc, char *const argv[], zark_options &opts, FILE *err) {
  option_scanner scan(argc, argv, k_optstring, err);
  for (int letter; (letter = scan.next()) != option_scanner::k_end;) {
    switch (letter) {
      case 'C':
        opts.country = scan.arg();
        break;
      case 'c':
        opts.client_mode = !opts.client_mode;
        break;
      case 'r':
        opts.redirect = !opts.redirect;
        break;
      case 'u':
        opts.owner = scan.arg();
        break;
      case 'v':
        opts.verbosity_raise++;
        break;
      default:  // 'h' and the error mark
        return 1;
    }
  }
  return 0;
}

void zark_usage(FILE *out) {
  static const char *const lines[] = {
      "Usage: velzark [options]",
      "Options:",
      "  -c              Enable the peer client.",
      "  -C <cc>         Specify the country code.",
      "  -h              Show this help message and exit.",
      "  -r              Redirect stdout and stderr to log file.",
      "  -u <username>   Specify the owner for unix-domain socket.",
      "  -v              Increase verbosity.",
  };
  for (const char *line : lines) fprintf(out, "%s\n", line);
}

std::string zark_initial_command(const zark_options &opts, const std::string &resumed,
                                 bool resumed_encrypted) {
  char buf[k_initial_command_size];
  if (opts.client_mode)
    snprintf(buf, sizeof buf, "%s %s", k_cmd_client_start, opts.country.c_str());
  else if (!resumed.empty())
    snprintf(buf, sizeof buf, "%s %s%s%s", k_cmd_client_start, resumed.c_str(),
             resumed_encrypted ? " " : "", resumed_encrypted ? k_cmd_word_encrypted : "");
  else
    snprintf(buf, sizeof buf, "%s", k_cmd_server_start);
  return buf;
}

int zark_take_pid_lock(struct vtc_handle *log, int *exit_status) {
  struct vpf_fh *pid_file = nullptr;
  switch (VPF_Take(k_pid_file, k_pid_file_mode, &pid_file)) {
    case VPF_TAKEN:
      g_pid_file = pid_file;
      return 0;
    case VPF_HELD:
      vtc_log(log, 1, "velzark is already running.  Exit.");
      *exit_status = 1;
      break;
    case VPF_OPEN_FAILED:
      vtc_log(log, 1, "VPF_Open() failed: %d %s", errno, strerror(errno));
      *exit_status = 0;
      break;
    default:
      vtc_log(log, 0, "Could not write PID file.");
      *exit_status = 1;
      break;
  }
  return -1;
}

int zark_release_pid_lock() {
  if (g_pid_file == nullptr) return 0;
  int rc = VPF_Release(g_pid_file, 1);
  g_pid_file = nullptr;
  return rc;
}

int zark_raise_open_files_limit(struct vtc_handle *log) {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) {
    vtc_log(log, 1, "VELEC_00309: getrlimit(RLIMIT_NOFILE) failed: %d %s", errno, strerror(errno));
    return -1;
  }
  if (rl.rlim_cur == rl.rlim_max) return 0;
  rlim_t before = rl.rlim_cur;
  rl.rlim_cur = rl.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &rl) != 0) {
    vtc_log(log, 1, "VELEC_00310: setrlimit(RLIMIT_NOFILE, %llu) failed: %d %s",
            (unsigned long long)rl.rlim_max, errno, strerror(errno));
    return -1;
  }
  vtc_log(log, 3, "Open-file limit raised from %llu to %llu.", (unsigned long long)before,
          (unsigned long long)rl.rlim_max);
  return 0;
}

// A run's log may come from a version that let every user read it; once
// moved aside it is shut to others whatever its mode was.
static void shut_to_others(const char *name) {
  struct stat st;
  if (lstat(name, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IRWXO) != 0)
    (void)chmod(name, st.st_mode & 07770);
}

void zark_log_rotate_at(double t) {
  char stamp[VTIM_FORMAT_SIZE];
  VTIM_format(stamp, "%Y%m%d-%H%M%S", t);
  char name[k_rotated_name_size];
  snprintf(name, sizeof name, "velzark_stdout-%s.txt", stamp);
  // A missing file is not an error here.
  if (rename(k_stdout_file, name) == 0) shut_to_others(name);
  snprintf(name, sizeof name, "velzark_stderr-%s.txt", stamp);
  if (rename(k_stderr_file, name) == 0) shut_to_others(name);
}

void zark_log_rotate() { zark_log_rotate_at(VTIM_now()); }

}  // namespace vel
