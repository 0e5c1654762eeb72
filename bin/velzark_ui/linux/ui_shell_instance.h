/*
 * ui_shell_instance: the desktop program's single-instance lock, the pid file
 * "velzark_ui.pid" in the working directory. The lock is held for as long as
 * the handle lives; a second start finds it taken and ends with status 1.
 * Thread: the main thread, before the toolkit starts.
 */
#ifndef VELZARK_UI_SHELL_INSTANCE_H
#define VELZARK_UI_SHELL_INSTANCE_H

#include <memory>

#include "vpf.h"

namespace vel::ui {

inline constexpr const char *k_ui_pid_file = "velzark_ui.pid";

struct vpf_releaser {
  void operator()(vpf_fh *pfh) const { VPF_Release(pfh, 1); }
};
using pid_lock = std::unique_ptr<vpf_fh, vpf_releaser>;

struct instance_outcome {
  pid_lock lock;        // empty when the program must end now
  int exit_status = 0;  // the status to end with when lock is empty
};

// Opens and writes the pid file at path. On failure the reason has been
// printed (numbered message) and exit_status says how to end.
instance_outcome take_instance_lock(const char *path);

}  // namespace vel::ui

#endif
