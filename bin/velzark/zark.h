/*
 * zark: the daemon's entry helpers: command-line options and usage text, the
 * start-up command, the single-instance guard, the open-file limit and the
 * rotation of the output files. The entry point (zark_main.cc) strings them
 * together in start-up order.
 * Threads: main thread only, during start-up; zark_log may be used from any
 * thread once it is open.
 */
#ifndef ZARK_H
#define ZARK_H

#include <stdio.h>

#include <string>

struct vtc_handle;

namespace vel {

// The daemon's main log handle "zark", opened at start-up.
extern struct vtc_handle *zark_log;

inline constexpr const char *k_pid_file = "velzark.pid";
// Root's alone: whoever may open the pid file may read-lock it, and that
// keeps every later daemon from starting. Whether the daemon runs is the
// service's answer (it asks who holds the lock).
inline constexpr mode_t k_pid_file_mode = 0600;
inline constexpr const char *k_stdout_file = "velzark_stdout.txt";
inline constexpr const char *k_stderr_file = "velzark_stderr.txt";

struct zark_options {
  bool client_mode = false;      // -c, a toggle
  std::string country = "NN";    // -C, the last one wins
  bool redirect = false;         // -r, a toggle
  const char *owner = nullptr;   // -u, borrowed from the command line
  unsigned verbosity_raise = 0;  // one per -v
};

// Reads the options ("C:chru:v") from argv[1] on. The scanner's complaints go
// to err. Returns 0 to go on, or 1 when the usage text is to be shown and the
// program is to exit with status 0 (-h, an unknown letter, a missing
// argument).
int zark_parse_options(int argc, char *const argv[], zark_options &opts, FILE *err);

void zark_usage(FILE *out);

// "client_start <country>" in client mode (-c), else with resumed (the
// country of a client mode a dead daemon left on, empty for none)
// "client_start <resumed>" (followed by " encrypted" when that client mode
// required encryption), else "server_start"; at most 63 characters.
std::string zark_initial_command(const zark_options &opts, const std::string &resumed = {},
                                 bool resumed_encrypted = false);

// Takes the single-instance lock "velzark.pid" and writes the pid into it,
// logging through log. 0 when this process holds it; otherwise -1 with the
// status the process must exit with.
int zark_take_pid_lock(struct vtc_handle *log, int *exit_status);

// Removes the pid file and drops its lock (orderly shutdown). 0 or -1.
int zark_release_pid_lock();

// Raises the soft limit of open files to the hard limit. 0 or -1 (logged).
int zark_raise_open_files_limit(struct vtc_handle *log);

// Moves the previous run's output files aside under names stamped with the
// UTC time t ("%Y%m%d-%H%M%S"); files that are missing are skipped.
void zark_log_rotate_at(double t);
void zark_log_rotate();

}  // namespace vel

#endif
