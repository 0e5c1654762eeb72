/*
 * velzark_srv: the privileged service's entry point. It keeps the daemon
 * running (a check every few seconds, whatever the socket's traffic, starts
 * it when it is dead) and answers whether it runs, until a shutdown signal
 * stops it.
 *
 * Stopping. A service manager stops the service with SIGTERM; systemd's
 * default (KillMode=control-group) sends it to the daemon too, other modes
 * and a plain kill(1) only to the service. Either way the service stops
 * serving and starting the daemon, removes its socket, sends the daemon
 * SIGTERM itself (a second one is harmless: the daemon stops on the first)
 * and waits a bounded time until the daemon has let go of its pid file, so
 * the daemon's routes are removed and its access-log lines written before
 * the service's own pid file goes and a restarted service could start a
 * new daemon. A daemon that outlives the wait stops anyway: it started with
 * "exec" under the command controller, whose end sends it SIGHUP.
 *
 * Threads: the main thread runs everything; the command controller's reader
 * thread (started by ODR_cmdctl) only logs.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <memory>

#include "cmdctl.h"
#include "odr.h"
#include "vas.h"
#include "vpf.h"
#include "vtc_log.h"
#include "zark_srv.h"
#include "zark_srv_daemon.h"
#include "zark_srv_options.h"
#include "zark_srv_ui_files.h"

using namespace vel;

namespace {

constexpr const char *k_pid_file = "velzark_srv.pid";
// Root's alone: whoever may open it may read-lock it and keep a restarted
// service from coming up.
constexpr mode_t k_pid_file_mode = 0600;
constexpr const char *k_stdout_file = "velzark_srv_stdout.txt";
constexpr const char *k_stderr_file = "velzark_srv_stderr.txt";
// Under the daemon's own 30 s limit for its shutdown and systemd's default
// 90 s stop time-out; a daemon usually stops in well under a second.
constexpr std::chrono::milliseconds k_daemon_stop_wait{10000};
// The controller has nothing left to run; this only lets it end first.
constexpr int k_cmdctl_finish_ms = 1000;

struct log_closer {
  void operator()(struct vtc_handle *vl) const { vtc_logclose(vl); }
};

// Takes "velzark_srv.pid": the pid file, or nullptr with the exit status.
struct vpf_fh *take_pid_lock(struct vtc_handle *log, int *exit_status) {
  struct vpf_fh *pid_file = nullptr;
  switch (VPF_Take(k_pid_file, k_pid_file_mode, &pid_file)) {
    case VPF_TAKEN:
      return pid_file;
    case VPF_HELD:
      vtc_log(log, 1, "VELEC_00098: velzark_srv is already running.  Exit.");
      *exit_status = 1;
      break;
    case VPF_OPEN_FAILED:
      vtc_log(log, 1, "VELEC_00099: VPF_Open() failed: %d %s", errno, strerror(errno));
      *exit_status = 0;
      break;
    default:
      vtc_log(log, 0, "VELEC_00100: Could not write PID file.");
      *exit_status = 1;
      break;
  }
  return nullptr;
}

// Ends the command controller and joins its reader thread.
struct cmdctl_finisher {
  cmdctl_finisher() = default;
  cmdctl_finisher(const cmdctl_finisher &) = delete;
  cmdctl_finisher &operator=(const cmdctl_finisher &) = delete;
  ~cmdctl_finisher() { (void)ODR_cmdctl_finish(k_cmdctl_finish_ms); }
};

}  // namespace

int main(int argc, char *argv[]) {
  // Working directory, core limit, SIGPIPE ignored.
  ODR_libinit(nullptr);
  std::unique_ptr<struct vtc_handle, log_closer> log_owner(vtc_logopen("srv", nullptr));
  struct vtc_handle *const log = log_owner.get();
  AN(log);

  zark_srv_options opts;
  int exit_status = zark_srv_parse_options(argc, argv, opts, stderr, log);
  if (exit_status != 0) return exit_status;

  // Before the command controller and its reader thread exist, so that
  // every thread inherits the mask and only the signalfd takes the signals.
  // The controller gives the commands it runs a clean mask.
  ODR_block_shutdown_signals();
  if (ODR_cmdctl() != 0) return 1;
  // Every way out of main ends it, the early returns too.
  cmdctl_finisher cmdctl_stop;

  struct vpf_fh *pid_file = take_pid_lock(log, &exit_status);
  if (pid_file == nullptr) return exit_status;

  // The desktop user reads the logs (the problem report), nobody else.
  if (opts.user != nullptr) (void)ODR_log_readers(log, opts.user);
  if (opts.redirect) ODR_freopen_stdout_stderr(k_stdout_file, k_stderr_file);

  zark_srv_daemon daemon(log, opts.user);
  int sig;
  {
    zark_srv srv(log, daemon);
    if (srv.setup(k_srv_socket, opts.user) != 0) {
      (void)VPF_Release(pid_file, 1);
      return 1;
    }
    if (opts.user != nullptr) (void)zark_srv_hand_ui_files(log, opts.user);
    (void)srv.start_daemon();
    sig = srv.serve();
  }  // the socket is gone: no client waits on a service that is stopping

  vtc_log(log, 2, "Shutting down on signal %d.", sig);
  (void)daemon.stop(k_daemon_stop_wait);
  (void)ODR_cmdctl_finish(k_cmdctl_finish_ms);
  if (VPF_Release(pid_file, 1) != 0)
    vtc_log(log, 1, "VELEC_00296: Could not remove the PID file: %d %s", errno, strerror(errno));
  vtc_log(log, 2, "velzark_srv stopped.");
  return 0;
}
