/*
 * zark_srv_ui_files: the desktop program runs as the desktop user, yet keeps
 * its pid file and its output in the root-owned working directory. The
 * service hands exactly those three files to the user named with -u, so the
 * user can run the program while no other unprivileged user can take its
 * lock, start it in the user's place or write its logs, and nobody but root
 * can touch the daemon's and the service's own files.
 * Threads: main thread, at start-up.
 */
#ifndef ZARK_SRV_UI_FILES_H
#define ZARK_SRV_UI_FILES_H

#include <sys/types.h>

struct vtc_handle;

namespace vel {

struct zark_srv_ui_file {
  const char *name;
  mode_t mode;
};

// The files of the desktop program in the working directory, the user's
// alone: another user who could open the pid file could read-lock it and
// keep the program from starting, and the logs hold addresses.
inline constexpr zark_srv_ui_file k_ui_files[] = {
    {"velzark_ui.pid", 0600},
    {"velzark_ui_stdout.txt", 0600},
    {"velzark_ui_stderr.txt", 0600},
};

// Makes each of k_ui_files (relative to the working directory) a regular
// file of user's with its mode, creating it when missing. A symbolic link or
// anything but a regular file at one of the names is logged and left alone.
// Returns the number of files handed over, or -1 for an unknown user.
int zark_srv_hand_ui_files(struct vtc_handle *log, const char *user);

}  // namespace vel

#endif
