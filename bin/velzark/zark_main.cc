/*
 * velzark: the daemon's entry point. Brings the daemon's parts up in a fixed
 * order, then hands control messages to the command handler for ever. There
 * is no orderly shutdown: the daemon runs until it is killed, and the next
 * start recovers the pid lock and the control socket.
 * Threads: the main thread runs start-up and then the main loop; the other
 * threads come from the parts started here (command controller reader,
 * ICE library thread, stack threads, peer server manager, status writer,
 * control receive thread).
 */
#include <stdio.h>
#include <stdlib.h>

#include <memory>

#include "cmdctl.h"
#include "odr.h"
#include "vas.h"
#include "vhttps.h"
#include "vtc_log.h"
#include "zark.h"
#include "zark_ice.h"
#include "zark_ice_log.h"
#include "zark_ipc.h"
#include "zark_opaque.h"
#include "zark_os.h"
#include "zark_status.h"

using namespace vel;

[[noreturn]] static void main_loop(zark_ipc &ipc, zark_opaque &opaque) {
  for (;;) {
    zark_ipc_message msg = ipc.pop();
    if (msg.type == k_msg_zark_ctl)
      opaque.zark_slt_zarkctl(msg.text.c_str());
    else
      vtc_log(zark_log, 0, "VELEC_00065: Unknown message %d", (int)msg.type);
  }
}

int main(int argc, char *argv[]) {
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
  // Forks the command controller; this must happen while the process has a
  // single thread.
  ODR_cmdctl();

  // The TLS client context of every signalling call.
  VHTTPS_init();

  zark_log = vtc_logopen("zark", nullptr);
  AN(zark_log);

  // From now on the ICE library's own lines land in the main log.
  zark_ice_set_log_handler(zark_juice_log_handler);

  int exit_status = 0;
  if (zark_take_pid_lock(os->log(), &exit_status) != 0) exit(exit_status);

  if (opts.redirect) {
    zark_log_rotate();
    ODR_freopen_stdout_stderr(k_stdout_file, k_stderr_file);
  }

  // As an exit node the daemon holds a socket or two per relayed session.
  (void)zark_raise_open_files_limit(zark_log);

  // Declared in start-up order so that, should start-up be left by an
  // exception, they are torn down in the reverse order. The command object
  // looks up the default gateway, pins the signalling server's routes and
  // creates the peer server manager with its stack.
  zark_opaque opaque;
  std::shared_ptr<zark_status> status = zark_status::instance();
  zark_ipc ipc(opts.owner);

  // The start-up command takes the same path as a command from the socket.
  ipc.push(k_msg_zark_ctl, zark_initial_command(opts));
  main_loop(ipc, opaque);
}
