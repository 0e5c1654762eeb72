/*
 * ui_shell_instance: takes "velzark_ui.pid". The messages go straight to
 * standard output and error, without a line end, because the log files are
 * not set up yet and a second instance must not touch the first one's logs.
 * Thread: the main thread, before the toolkit starts.
 */
#include "ui_shell_instance.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

namespace vel::ui {

namespace {
// The user's alone: anyone else who may open it may read-lock it, and that
// keeps the program from starting.
constexpr mode_t k_pid_file_mode = 0600;
}  // namespace

instance_outcome take_instance_lock(const char *path) {
  instance_outcome out;
  pid_lock lock(VPF_Open(path, k_pid_file_mode, nullptr));
  if (!lock) {
    int err = errno;
    if (err == EAGAIN) {
      printf("VELEC_00174: velzark_ui is already running.  Exit.");
      fflush(stdout);
      out.exit_status = 1;
    } else {
      fprintf(stderr, "VELEC_00175: VPF_Open() failed: %d %s", err, strerror(err));
      out.exit_status = 0;
    }
    return out;
  }
  if (VPF_Write(lock.get()) != 0) {
    fprintf(stderr, "VELEC_00176: Could not write PID file.\n");
    out.exit_status = 1;
    return out;
  }
  out.lock = std::move(lock);
  return out;
}

}  // namespace vel::ui
