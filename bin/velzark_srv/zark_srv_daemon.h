/*
 * zark_srv_daemon: what the service knows of the daemon and does to it. It
 * never talks to the daemon: it asks which process holds the lock on the
 * daemon's pid file to tell whether it runs (the pid written in the file
 * may name an unrelated process once the daemon has been killed or the
 * machine restarted), starts it through the command controller, and on the
 * service's own orderly stop asks it to stop with SIGTERM.
 * Threads: the service's main thread only.
 */
#ifndef ZARK_SRV_DAEMON_H
#define ZARK_SRV_DAEMON_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

struct vtc_handle;

namespace vel {

inline constexpr const char *k_daemon_pid_file = "velzark.pid";

// The shell command line that starts the daemon from bin_dir, with its
// output redirected (-r) and its control socket given to user (-u; left out
// when user is null). The words are shell-quoted, and "exec" makes the
// daemon itself the command controller's child, so that it gets the
// controller's parent-death signal (SIGHUP, an orderly stop for the daemon)
// when the service is gone. Ends with a newline.
std::string zark_srv_daemon_command(const char *bin_dir, const char *user);

class zark_srv_daemon {
 public:
  // Which process holds the lock on a pid file: 0 and the pid, or an error
  // number (VPF_Holder's).
  using holder_fn = std::function<int(const char *path, pid_t *pid)>;
  // Queues a command line without waiting for it: 0, or -1 (logged).
  using execute_fn = std::function<int(const std::string &line)>;

  // user: the desktop user (may be null), kept for every start. holder and
  // execute default to the pid-file lock and the command controller.
  zark_srv_daemon(struct vtc_handle *log, const char *user,
                  std::string pid_path = k_daemon_pid_file, holder_fn holder = nullptr,
                  execute_fn execute = nullptr);

  // 200 while a process holds the lock on the daemon's pid file; 404
  // otherwise (no file, nobody holding it, or no way to tell).
  int check() const;

  // 200 when the daemon runs or its start was queued; 503 after
  // "VELEC_00091: ODR_Execute() failed." when the start could not be queued.
  int start();

  // Asks the process that holds the daemon's pid-file lock to stop (SIGTERM)
  // and waits up to wait for the lock to go. 0 when no daemon runs any more,
  // -1 (logged) when it still runs or could not be asked.
  int stop(std::chrono::milliseconds wait);

 private:
  struct vtc_handle *const m_log;
  const std::string m_command;
  const std::string m_pid_path;
  holder_fn m_holder;
  execute_fn m_execute;
};

}  // namespace vel

#endif
