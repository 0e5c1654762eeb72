/*
 * zark_os_dns: the system's resolver while client mode is connected (see
 * zark_os_dns.h for the two ways and the rules of putting back).
 * Threads: whichever thread calls; one at a time (the callers serialise).
 */
#include "zark_os_dns.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "odr_fd.h"
#include "odr_small_file.h"
#include "vtc_log.h"
#include "zark_build.h"

extern char **environ;

namespace vel {

namespace {

// The first line of every resolver file we write; how a later start knows
// the file in place is ours.
constexpr std::string_view k_ours_mark = "# velzark: resolvers of the VPN connection";
// A resolver file is a few lines; anything larger is no resolver file we
// would dare to keep and put back.
constexpr size_t k_resolv_max = 64 * 1024;
// resolvectl answers at once when resolved runs; a hung one is killed.
constexpr auto k_resolvectl_limit = std::chrono::seconds(5);
constexpr auto k_resolvectl_tick = std::chrono::milliseconds(10);

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::string dir_of(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

int write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    text.remove_prefix(size_t(n));
  }
  return 0;
}

// A new file beside path holding text with mode, moved over path: readers
// see the old file or the new one, never a part. 0 or -1 with errno; the
// temporary file never stays.
int replace_file(const std::string &path, const std::string &tmp, std::string_view text,
                 mode_t mode) {
  (void)unlink(tmp.c_str());
  odr_fd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return -1;
  // The umask must not decide who may read it.
  if (fchmod(fd.get(), mode) != 0 || write_all(fd.get(), text) != 0 || fsync(fd.get()) != 0 ||
      rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    (void)unlink(tmp.c_str());
    errno = e;
    return -1;
  }
  return 0;
}

// Runs argv[0] with argv, no shell; 0 when it exited with status 0. Else
// -1 with errno, or with errno 0 and *status the exit status.
int run_argv(const std::vector<std::string> &args, int *exit_status) {
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  (void)posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + k_resolvectl_limit;
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) {
      (void)kill(pid, SIGKILL);
      (void)waitpid(pid, &status, 0);
      errno = ETIMEDOUT;
      return -1;
    }
    std::this_thread::sleep_for(k_resolvectl_tick);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
  *exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  errno = 0;
  return -1;
}

// Whether something is mounted on path itself.
bool is_mount_root(const std::string &path) {
  struct statx stx;
  if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &stx) != 0)
    return false;
  return (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
         (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

std::string join(const std::vector<std::string> &words) {
  std::string out;
  for (const std::string &w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

}  // namespace

/* ---- Pure parts -------------------------------------------------------- */

zark_dns_way zark_dns_choose(const zark_dns_seen &seen) {
  if (!seen.resolv_is_symlink || !seen.resolved_running || !seen.have_resolvectl)
    return zark_dns_way::file;
  const std::string &t = seen.link_target;
  if (ends_with(t, "/systemd/resolve/stub-resolv.conf") || ends_with(t, "/lib/systemd/resolv.conf"))
    return zark_dns_way::resolved;
  return zark_dns_way::file;
}

std::vector<std::string> zark_dns_parse_servers(std::string_view text, std::string *bad) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ' || text[i] == ',' || text[i] == '\t') {
      ++i;
      continue;
    }
    size_t end = text.find_first_of(" ,\t", i);
    if (end == std::string_view::npos) end = text.size();
    std::string word(text.substr(i, end - i));
    struct in_addr a;
    if (inet_pton(AF_INET, word.c_str(), &a) != 1) {
      *bad = word;
      return {};
    }
    out.push_back(std::move(word));
    i = end;
  }
  if (out.empty()) *bad = std::string(text);
  return out;
}

std::string zark_dns_file_text(const std::vector<std::string> &servers) {
  std::string text(k_ours_mark);
  text += " (the original comes back when it ends)\n";
  for (const std::string &s : servers) text += "nameserver " + s + "\n";
  return text;
}

bool zark_dns_is_ours(std::string_view text) {
  return text.substr(0, k_ours_mark.size()) == k_ours_mark;
}

std::string zark_dns_kept_format(const zark_dns_kept &kept) {
  switch (kept.what) {
    case zark_dns_kept::kind::absent:
      return "absent\n";
    case zark_dns_kept::kind::symlink:
      return "symlink\n" + kept.data;
    case zark_dns_kept::kind::file: {
      char head[32];
      snprintf(head, sizeof head, "file %04o\n", unsigned(kept.mode & 07777));
      return head + kept.data;
    }
  }
  return {};
}

bool zark_dns_kept_parse(std::string_view text, zark_dns_kept *out) {
  size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return false;
  std::string_view head = text.substr(0, nl);
  std::string_view rest = text.substr(nl + 1);
  zark_dns_kept k;
  if (head == "absent") {
    if (!rest.empty()) return false;
    k.what = zark_dns_kept::kind::absent;
  } else if (head == "symlink") {
    // A target holds no zero byte and is never empty.
    if (rest.empty() || rest.find('\0') != std::string_view::npos) return false;
    k.what = zark_dns_kept::kind::symlink;
    k.data = std::string(rest);
  } else if (head.substr(0, 5) == "file " && head.size() > 5 && head.size() <= 9) {
    unsigned mode = 0;
    for (char c : head.substr(5)) {
      if (c < '0' || c > '7') return false;
      mode = mode * 8 + unsigned(c - '0');
    }
    if (mode > 07777) return false;
    k.what = zark_dns_kept::kind::file;
    k.mode = mode_t(mode);
    k.data = std::string(rest);
  } else {
    return false;
  }
  *out = std::move(k);
  return true;
}

zark_dns_restore_step zark_dns_restore_plan(bool have_kept, bool current_is_ours) {
  if (!have_kept) return zark_dns_restore_step::none;
  return current_is_ours ? zark_dns_restore_step::put_back : zark_dns_restore_step::drop;
}

std::vector<std::vector<std::string>> zark_dns_resolvectl_argvs(
    const std::string &resolvectl, const std::string &device,
    const std::vector<std::string> &servers) {
  std::vector<std::string> dns{resolvectl, "dns", device};
  dns.insert(dns.end(), servers.begin(), servers.end());
  return {dns, {resolvectl, "domain", device, "~."}, {resolvectl, "default-route", device, "true"}};
}

/* ---- I/O ----------------------------------------------------------------- */

std::vector<std::string> zark_dns_servers(struct vtc_handle *log) {
  std::string bad;
  if (const char *env = getenv("VELZARK_DNS_SERVERS")) {
    std::vector<std::string> s = zark_dns_parse_servers(env, &bad);
    if (!s.empty()) return s;
    vtc_log(log, 0, "VELEC_00500: VELZARK_DNS_SERVERS: \"%s\" is no IPv4 address; using %s",
            bad.c_str(), ZARK_DNS_SERVERS);
  }
  return zark_dns_parse_servers(ZARK_DNS_SERVERS, &bad);
}

zark_dns::zark_dns(struct vtc_handle *log) : zark_dns(log, paths{}) {}

zark_dns::zark_dns(struct vtc_handle *log, paths p) : m_log(log), m_paths(std::move(p)) {}

zark_dns_seen zark_dns::look() const {
  zark_dns_seen seen;
  struct stat st;
  if (lstat(m_paths.resolv.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char target[4096];
    ssize_t n = readlink(m_paths.resolv.c_str(), target, sizeof target);
    if (n > 0 && size_t(n) < sizeof target) {
      seen.resolv_is_symlink = true;
      seen.link_target.assign(target, size_t(n));
    }
  }
  seen.resolved_running = stat(m_paths.resolved_socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  seen.have_resolvectl = access(m_paths.resolvectl.c_str(), X_OK) == 0;
  return seen;
}

int zark_dns::apply(const std::string &device, const std::vector<std::string> &servers) {
  if (servers.empty()) {
    vtc_log(m_log, 0, "VELEC_00501: No resolver to set; the resolver is left as it is.");
    return -1;
  }
  if (zark_dns_choose(look()) == zark_dns_way::resolved && !device.empty()) {
    if (apply_resolved(device, servers) == 0) return 0;
    // resolved's stub is what /etc/resolv.conf names; a file of ours in its
    // place serves just as well.
    vtc_log(m_log, 1, "Resolver: systemd-resolved refused; replacing the resolver file.");
  }
  return apply_file(servers);
}

int zark_dns::apply_resolved(const std::string &device, const std::vector<std::string> &servers) {
  for (const std::vector<std::string> &argv :
       zark_dns_resolvectl_argvs(m_paths.resolvectl, device, servers)) {
    int status = 0;
    if (run_argv(argv, &status) != 0) {
      if (errno != 0)
        vtc_log(m_log, 0, "VELEC_00502: \"%s\" failed: %d %s", join(argv).c_str(), errno,
                strerror(errno));
      else
        vtc_log(m_log, 0, "VELEC_00502: \"%s\" failed: exit status %d", join(argv).c_str(), status);
      return -1;
    }
  }
  vtc_log(m_log, 2, "Resolver: %s on %s through systemd-resolved.", join(servers).c_str(),
          device.c_str());
  return 0;
}

int zark_dns::apply_file(const std::vector<std::string> &servers) {
  struct stat st;
  // A record left by a connection whose putting back failed holds the real
  // original; the file in place is ours, so it is not kept again.
  bool kept_now = lstat(m_paths.kept.c_str(), &st) != 0;
  if (kept_now && keep_original() != 0) return -1;
  if (put_file(zark_dns_file_text(servers), 0644) != 0) {
    vtc_log(m_log, 0, "VELEC_00503: Cannot write %s: %d %s", m_paths.resolv.c_str(), errno,
            strerror(errno));
    // Nothing changed: a record made just now would only confuse the next start.
    if (kept_now) (void)unlink(m_paths.kept.c_str());
    return -1;
  }
  vtc_log(m_log, 2, "Resolver: %s in %s (the original is kept in %s).", join(servers).c_str(),
          m_paths.resolv.c_str(), m_paths.kept.c_str());
  return 0;
}

int zark_dns::keep_original() {
  zark_dns_kept kept;
  struct stat st;
  const std::string &path = m_paths.resolv;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      vtc_log(m_log, 0, "VELEC_00504: Cannot look at %s: %d %s", path.c_str(), errno,
              strerror(errno));
      return -1;
    }
    kept.what = zark_dns_kept::kind::absent;
  } else if (S_ISLNK(st.st_mode)) {
    char target[4096];
    ssize_t n = readlink(path.c_str(), target, sizeof target);
    if (n <= 0 || size_t(n) >= sizeof target) {
      vtc_log(m_log, 0, "VELEC_00505: Cannot read the symlink %s: %d %s", path.c_str(), errno,
              strerror(errno));
      return -1;
    }
    kept.what = zark_dns_kept::kind::symlink;
    kept.data.assign(target, size_t(n));
  } else if (S_ISREG(st.st_mode)) {
    if (odr_read_small_file(path, k_resolv_max, &kept.data) != 0) {
      vtc_log(m_log, 0, "VELEC_00506: Cannot keep %s: %d %s", path.c_str(), errno, strerror(errno));
      return -1;
    }
    kept.what = zark_dns_kept::kind::file;
    kept.mode = st.st_mode & 07777;
  } else {
    vtc_log(m_log, 0,
            "VELEC_00507: %s is neither a file nor a symlink; the resolver is left as it is.",
            path.c_str());
    return -1;
  }
  // Root's alone, like everything the daemon keeps for itself.
  if (replace_file(m_paths.kept, m_paths.kept + ".tmp", zark_dns_kept_format(kept), 0600) != 0) {
    vtc_log(m_log, 0, "VELEC_00508: Cannot write %s: %d %s", m_paths.kept.c_str(), errno,
            strerror(errno));
    return -1;
  }
  return 0;
}

std::string zark_dns::tmp_path() const {
  // One per process: daemons of other mount namespaces may share the folder.
  return dir_of(m_paths.resolv) + "/.resolv.conf.velzark." + std::to_string(getpid());
}

int zark_dns::put_file(const std::string &text, mode_t mode) {
  // A file mounted on its name (containers, a private copy bound over it)
  // cannot be renamed over, and nothing may be left in the folder beneath:
  // its content is replaced in place.
  if (!is_mount_root(m_paths.resolv)) {
    if (replace_file(m_paths.resolv, tmp_path(), text, mode) == 0) return 0;
    if (errno != EBUSY) return -1;
  }
  odr_fd fd(open(m_paths.resolv.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid() || write_all(fd.get(), text) != 0) return -1;
  return 0;
}

int zark_dns::put_symlink(const std::string &target) {
  std::string tmp = tmp_path();
  (void)unlink(tmp.c_str());
  if (symlink(target.c_str(), tmp.c_str()) != 0) return -1;
  if (rename(tmp.c_str(), m_paths.resolv.c_str()) != 0) {
    int e = errno;
    (void)unlink(tmp.c_str());
    errno = e;
    return -1;
  }
  return 0;
}

int zark_dns::put_absent() {
  if (unlink(m_paths.resolv.c_str()) != 0 && errno != ENOENT) return -1;
  return 0;
}

int zark_dns::restore() {
  std::string record;
  if (odr_read_small_file(m_paths.kept, k_resolv_max + 64, &record) != 0) {
    if (errno == ENOENT) return 0;
    vtc_log(m_log, 0, "VELEC_00509: Cannot read %s: %d %s", m_paths.kept.c_str(), errno,
            strerror(errno));
    return -1;
  }
  zark_dns_kept kept;
  if (!zark_dns_kept_parse(record, &kept)) {
    // Left where it is: it may be all there is of the original.
    vtc_log(m_log, 0, "VELEC_00510: %s is no kept resolver file; %s is left as it is.",
            m_paths.kept.c_str(), m_paths.resolv.c_str());
    return -1;
  }
  std::string current;
  bool ours =
      odr_read_small_file(m_paths.resolv, k_resolv_max, &current) == 0 && zark_dns_is_ours(current);
  switch (zark_dns_restore_plan(true, ours)) {
    case zark_dns_restore_step::none:
      return 0;
    case zark_dns_restore_step::drop:
      vtc_log(m_log, 1, "Resolver: %s is not ours any more; it stays as it is.",
              m_paths.resolv.c_str());
      break;
    case zark_dns_restore_step::put_back: {
      int rc = 0;
      switch (kept.what) {
        case zark_dns_kept::kind::file:
          rc = put_file(kept.data, kept.mode);
          break;
        case zark_dns_kept::kind::symlink:
          rc = put_symlink(kept.data);
          break;
        case zark_dns_kept::kind::absent:
          rc = put_absent();
          break;
      }
      if (rc != 0) {
        vtc_log(m_log, 0, "VELEC_00511: Cannot put back %s: %d %s", m_paths.resolv.c_str(), errno,
                strerror(errno));
        return -1;
      }
      vtc_log(m_log, 2, "Resolver: the original %s is back.", m_paths.resolv.c_str());
      break;
    }
  }
  if (unlink(m_paths.kept.c_str()) != 0) {
    vtc_log(m_log, 1, "VELEC_00512: Cannot remove %s: %d %s", m_paths.kept.c_str(), errno,
            strerror(errno));
    return -1;
  }
  return 0;
}

int zark_dns_restore_kept(struct vtc_handle *log) {
  zark_dns dns(log);
  return dns.restore();
}

}  // namespace vel
