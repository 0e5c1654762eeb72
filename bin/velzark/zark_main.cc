/*
 * velzark: the daemon's entry point. Brings the daemon's parts up in a fixed
 * order (resuming a client mode that a dead daemon left on: see
 * zark_client_guard.h), then hands control messages to the command handler
 * until SIGTERM, SIGINT or SIGHUP asks it to stop. Shutdown then leaves
 * client mode as "client_stop" does (host routes removed, device closed,
 * firewall table and client record removed), stops server
 * mode, writes the queued access-log lines, waits for the route commands to
 * run, removes the pid file and exits 0. A daemon that is killed outright
 * leaves its pid file and socket file behind; the next start recovers them.
 * Threads: the main thread runs start-up and then the main loop; the other
 * threads come from the parts started here (command controller reader,
 * ICE library thread, stack threads, peer server and client managers,
 * status writer, control receive thread, signal watch). The shutdown
 * signals are blocked in all of them and taken by the signal watch alone.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>

#include "cmdctl.h"
#include "odr.h"
#include "vas.h"
#include "vhttps.h"
#include "vtc_log.h"
#include "zark.h"
#include "zark_client_guard.h"
#include "zark_ice.h"
#include "zark_ice_log.h"
#include "zark_ipc.h"
#include "zark_opaque.h"
#include "zark_os.h"
#include "zark_os_dns.h"
#include "zark_os_netwatch.h"
#include "zark_signals.h"
#include "zark_status.h"
#include "zark_thread_roles.h"

using namespace vel;

namespace {

// A shutdown request from the signal watch; no datagram can carry this type
// (a datagram's type is one signed byte).
constexpr int32_t k_msg_shutdown = 1000;
// The longest the route commands of the shutdown may take.
constexpr int k_cmdctl_finish_ms = 5000;
// A shutdown that hangs is cut short by the default action of SIGALRM.
constexpr unsigned k_shutdown_limit_s = 30;

// Hands commands to the handler until a shutdown request comes; returns the
// signal that asked for it.
int main_loop(zark_ipc &ipc, zark_opaque &opaque) REQUIRES(g_role_control) {
  for (;;) {
    zark_ipc_message msg = ipc.pop();
    if (msg.type == k_msg_zark_ctl)
      opaque.zark_slt_zarkctl(msg.text.c_str());
    else if (msg.type == k_msg_shutdown)
      return atoi(msg.text.c_str());
    else
      vtc_log(zark_log, 0, "VELEC_00065: Unknown message %d", (int)msg.type);
  }
}

}  // namespace

int main(int argc, char *argv[]) {
  // This thread carries out the control commands, from start-up to the end.
  g_role_control.become();
  // The OS object comes first; the pid-file messages go through its log.
  std::shared_ptr<zark_os> os = zark_os::instance();

  zark_options opts;
  if (zark_parse_options(argc, argv, opts, stderr) != 0) {
    zark_usage(stdout);
    exit(0);
  }
  vtc_verbose += opts.verbosity_raise;

  // Working directory, core limit, SIGPIPE ignored.
  ODR_libinit(nullptr);
  // Before any thread exists (the command controller starts the first), so
  // that every thread inherits the mask and only the signal watch takes
  // these signals.
  ODR_block_shutdown_signals();
  // Forks the command controller; this must happen while the process has a
  // single thread. Without it no route or address could be set.
  if (ODR_cmdctl() != 0) exit(1);

  // The TLS client context of every signalling call.
  VHTTPS_init();

  zark_log = vtc_logopen("zark", nullptr);
  AN(zark_log);

  // From now on the ICE library's own lines land in the main log.
  zark_ice_set_log_handler(zark_juice_log_handler);

  int exit_status = 0;
  if (zark_take_pid_lock(os->log(), &exit_status) != 0) exit(exit_status);

  // The logs and the access logs hold other people's addresses: the desktop
  // user reads them (the problem report), nobody else.
  if (opts.owner != nullptr) (void)ODR_log_readers(os->log(), opts.owner);
  if (opts.redirect) {
    zark_log_rotate();
    ODR_freopen_stdout_stderr(k_stdout_file, k_stderr_file);
  }

  // A client mode that a dead daemon left on is resumed (its block has
  // stood in between); its stale host routes go first.
  const zark_client_record resumed = zark_client_guard::instance()->resume();
  // A daemon that died while connected left its resolver file in place of
  // the machine's; put the original back. Under the pid lock, so no other
  // daemon is changing it. A start-up that resumes the connection keeps the
  // tunnel's resolver, so no name goes around the tunnel meanwhile.
  if (resumed.country.empty()) (void)zark_dns_restore_kept(os->log());

  // As an exit node the daemon holds a socket or two per relayed session.
  (void)zark_raise_open_files_limit(zark_log);

  int sig;
  {
    // Declared in start-up order, so that they are torn down in the reverse
    // order. The command object looks up the default gateway, pins the
    // signalling server's routes and creates the peer server manager with
    // its stack.
    zark_opaque opaque(zark_opaque_daemon_platform());
    std::shared_ptr<zark_status> status = zark_status::instance();
    zark_ipc ipc(opts.owner);
    // A new network or gateway: the routes around the tunnel follow it (the
    // client manager moves its own when it sees the gateway count move).
    zark_network_watch network_watch([&opaque, &os](const zark_netlink_events &events) {
      if (os->note_network_change(events.uplink_address_changed)) {
        vtc_log(zark_log, 2, "The network changed: the signalling server's routes follow it.");
        opaque.follow_gateway();
      }
    });

    // The start-up command takes the same path as a command from the socket.
    ipc.push(k_msg_zark_ctl, zark_initial_command(opts, resumed.country, resumed.encrypted));
    {
      zark_signal_watch watch([&ipc](int s) { ipc.push(k_msg_shutdown, std::to_string(s)); });
      sig = main_loop(ipc, opaque);
    }
    alarm(k_shutdown_limit_s);
    vtc_log(zark_log, 2, "Shutting down on signal %d.", sig);
    // The client and its routes go first, then server mode; the stack goes
    // with the command object and writes the access-log lines still queued.
    opaque.shutdown();
    status->flush();
  }
  // The connections' closes give their TURN allocations back before the
  // pid file says that the daemon has stopped.
  zark_ice_shutdown();
  (void)ODR_cmdctl_finish(k_cmdctl_finish_ms);
  if (zark_release_pid_lock() != 0)
    vtc_log(zark_log, 1, "VELEC_00305: Could not remove the PID file: %d %s", errno,
            strerror(errno));
  vtc_log(zark_log, 2, "velzark stopped.");
  return 0;
}
