/*
 * zark_srv_daemon: daemon check, start and stop (see the header).
 * Threads: the service's main thread only.
 */
#include "zark_srv_daemon.h"

#include <errno.h>
#include <signal.h>
#include <string.h>

#include <thread>

#include "cmdctl.h"
#include "odr.h"
#include "vpf.h"
#include "vsb.h"
#include "vtc_log.h"
#include "zark_srv_proto.h"

namespace vel {

namespace {

// How often the stop looks whether the daemon has let go of its pid file.
constexpr std::chrono::milliseconds k_stop_poll{50};

int lock_holder(const char *path, pid_t *pid) { return VPF_Holder(path, pid); }

int controller_execute(const std::string &line) { return ODR_Execute(0, "%s", line.c_str()); }

}  // namespace

std::string zark_srv_daemon_command(const char *bin_dir, const char *user) {
  vsb_ptr cmd(vsb_new(nullptr, nullptr, 0, VSB_AUTOEXTEND));
  (void)vsb_cat(cmd.get(), "exec ");
  const std::string program = std::string(bin_dir) + "/velzark";
  vsb_shell_quote(cmd.get(), program.c_str());
  (void)vsb_cat(cmd.get(), " -r");
  if (user != nullptr) {
    (void)vsb_cat(cmd.get(), " -u ");
    vsb_shell_quote(cmd.get(), user);
  }
  (void)vsb_putc(cmd.get(), '\n');
  AZ(vsb_finish(cmd.get()));
  return std::string(vsb_data(cmd.get()), (size_t)vsb_len(cmd.get()));
}

zark_srv_daemon::zark_srv_daemon(struct vtc_handle *log, const char *user, std::string pid_path,
                                 holder_fn holder, execute_fn execute)
    : m_log(log),
      m_command(zark_srv_daemon_command(ODR_getDirBin(), user)),
      m_pid_path(std::move(pid_path)),
      m_holder(holder ? std::move(holder) : holder_fn(lock_holder)),
      m_execute(execute ? std::move(execute) : execute_fn(controller_execute)) {
  AN(m_log);
}

int zark_srv_daemon::check() const {
  // A start on a wrong "not running" does no harm: a second daemon ends at
  // once on the lock. A wrong "running" would leave the daemon dead.
  pid_t pid = 0;
  return m_holder(m_pid_path.c_str(), &pid) == 0 ? k_srv_status_ok : k_srv_status_not_running;
}

int zark_srv_daemon::start() {
  if (check() == k_srv_status_ok) return k_srv_status_ok;
  if (m_execute(m_command) != 0) {
    vtc_log(m_log, 0, "VELEC_00091: ODR_Execute() failed.");
    return k_srv_status_unavailable;
  }
  vtc_log(m_log, 2, "velzark is not running: started it.");
  return k_srv_status_ok;
}

int zark_srv_daemon::stop(std::chrono::milliseconds wait) {
  // The lock's holder, not the pid in the file: a file left by a killed
  // daemon may name an unrelated process by now.
  pid_t pid = 0;
  int err = m_holder(m_pid_path.c_str(), &pid);
  if (err == ENOENT || err == ESRCH) return 0;
  if (err != 0) {
    vtc_log(m_log, 0, "VELEC_00283: Cannot tell which process holds %s: %d %s", m_pid_path.c_str(),
            err, strerror(err));
    return -1;
  }
  if (kill(pid, SIGTERM) != 0) {
    if (errno == ESRCH) return 0;
    vtc_log(m_log, 0, "VELEC_00284: kill(%d, SIGTERM) failed: %d %s", (int)pid, errno,
            strerror(errno));
    return -1;
  }
  vtc_log(m_log, 2, "Asked velzark (pid %d) to stop.", (int)pid);
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + wait;
  for (;;) {
    pid_t holder = 0;
    if (m_holder(m_pid_path.c_str(), &holder) != 0 || holder != pid) {
      auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - started);
      vtc_log(m_log, 2, "velzark (pid %d) stopped after %lld ms.", (int)pid,
              (long long)took.count());
      return 0;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(k_stop_poll);
  }
  vtc_log(m_log, 1, "VELEC_00285: velzark (pid %d) still runs %lld ms after SIGTERM; not waiting.",
          (int)pid, (long long)wait.count());
  return -1;
}

}  // namespace vel
