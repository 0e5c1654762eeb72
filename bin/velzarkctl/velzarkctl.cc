/*
 * velzarkctl: the daemon's control from a shell, for headless machines and
 * scripts, built on libzark.so like the desktop program. Each command is one
 * function of the table below; results go to standard output (text, or one
 * JSON object with --json), progress and the one-line error message to
 * standard error. Exit statuses are listed in the usage text.
 * Threads: one.
 */
#include <stdio.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "ctl_args.h"
#include "ctl_link.h"
#include "ctl_status.h"
#include "ctl_wait.h"

namespace {

using namespace velzarkctl;
using json = nlohmann::json;
using steady = std::chrono::steady_clock;

enum exit_status {
  k_exit_ok = 0,
  k_exit_unreachable = 1,  // service or daemon not running or not answering
  k_exit_usage = 2,
  k_exit_not_permitted = 3,
  k_exit_timed_out = 4,
  k_exit_failed = 5,  // the connection failed or the daemon stopped
};

// The status file changes at most once a second; four looks a second show a
// change soon after it is written.
constexpr std::chrono::milliseconds k_poll_interval{250};

void print_json(const json &j) { printf("%s\n", j.dump().c_str()); }

int fail(const options &o, exit_status status, const std::string &message) {
  fprintf(stderr, "velzarkctl: %s\n", message.c_str());
  if (o.json) print_json({{"ok", false}, {"error", message}, {"exit_status", status}});
  return status;
}

int send_failure(const options &o, send_result r) {
  const std::string &why = daemon_link::detail();
  switch (r) {
    case send_result::no_daemon:
      return fail(o, k_exit_unreachable, "the daemon is not running (" + why + ")");
    case send_result::not_permitted:
      return fail(o, k_exit_not_permitted, "not permitted to control the daemon (" + why + ")");
    case send_result::failed:
    case send_result::sent:
      break;
  }
  return fail(o, k_exit_unreachable, "cannot send to the daemon: " + why);
}

double seconds_since(steady::time_point t0) {
  return std::chrono::duration<double>(steady::now() - t0).count();
}

// Polls until the tracker is done or has failed, or the time limit passes
// (then pending). Progress lines go to standard error as they come.
wait_result wait_for(wait_tracker *tracker, const options &o, steady::time_point t0) {
  const steady::time_point deadline = t0 + o.timeout;
  for (;;) {
    wait_input in;
    std::string error;
    in.file = daemon_link::read_status(&error);
    in.daemon_gone = daemon_link::daemon_gone();
    std::vector<std::string> progress;
    wait_result r = tracker->observe(in, &progress);
    for (const std::string &line : progress)
      fprintf(stderr, "[%5.1f s] %s\n", seconds_since(t0), line.c_str());
    if (r != wait_result::pending || steady::now() >= deadline) return r;
    std::this_thread::sleep_for(k_poll_interval);
  }
}

int run_help(const options &o) {
  fputs(k_usage, stdout);
  return k_exit_ok;
}

int run_status(const options &o) {
  status_report report;
  report.service = daemon_link::ask_service();
  report.file = daemon_link::read_status(&report.file_error);
  fputs((o.json ? render_json(report) : render_text(report)).c_str(), stdout);
  return k_exit_ok;
}

int run_connect(const options &o) {
  std::string error;
  std::optional<status_file> before = daemon_link::read_status(&error);
  steady::time_point t0 = steady::now();
  send_result sent = daemon_link::send_client_start(o.country, o.require_encryption);
  // Shown as the daemon received it.
  const std::string start_text =
      "client_start " + o.country + (o.require_encryption ? " encrypted" : "");
  if (sent != send_result::sent) return send_failure(o, sent);
  const bool already_client = before && before->client_running;
  if (already_client)
    fprintf(stderr,
            "velzarkctl: the daemon was already in client mode; it keeps its exit country\n");
  if (!o.wait) {
    if (o.json)
      print_json({{"ok", true},
                  {"command", "connect"},
                  {"country", o.country},
                  {"require_encryption", o.require_encryption},
                  {"sent", true}});
    else
      printf("%s sent to the daemon\n", start_text.c_str());
    return k_exit_ok;
  }
  fprintf(stderr, "[%5.1f s] %s sent, waiting up to %lld s\n", seconds_since(t0),
          start_text.c_str(), static_cast<long long>(o.timeout.count()));
  wait_tracker tracker(wait_goal::connected, before);
  wait_result r = wait_for(&tracker, o, t0);
  if (r == wait_result::done) {
    const status_file &f = *tracker.last();
    if (o.json)
      print_json({{"ok", true},
                  {"command", "connect"},
                  {"country", o.country},
                  {"connected", true},
                  {"kept_earlier_country", already_client},
                  {"tunnel", {{"local", f.client_local_ip}, {"peer", f.client_peer_ip}}},
                  {"seconds", seconds_since(t0)}});
    else if (already_client)
      // The daemon kept the country of its running connection.
      printf(
          "connected (already, with the earlier exit country; disconnect first to change "
          "it): tunnel %s -> %s\n",
          f.client_local_ip.c_str(), f.client_peer_ip.c_str());
    else
      printf("connected through an exit node in %s: tunnel %s -> %s\n", o.country.c_str(),
             f.client_local_ip.c_str(), f.client_peer_ip.c_str());
    return k_exit_ok;
  }
  // As the desktop program does: a connect that did not come about is
  // stopped, so the machine serves as an exit node again.
  bool stopped = daemon_link::send_client_stop() == send_result::sent;
  std::string after = stopped ? "; client_stop sent" : "";
  if (r == wait_result::failed)
    return fail(o, k_exit_failed,
                "connect to " + o.country + " failed: " + tracker.failure() + after);
  return fail(o, k_exit_timed_out,
              "connect to " + o.country + " timed out after " + std::to_string(o.timeout.count()) +
                  " s" + after);
}

int run_disconnect(const options &o) {
  std::string error;
  std::optional<status_file> before = daemon_link::read_status(&error);
  steady::time_point t0 = steady::now();
  send_result sent = daemon_link::send_client_stop();
  if (sent != send_result::sent) return send_failure(o, sent);
  if (!o.wait) {
    if (o.json)
      print_json({{"ok", true}, {"command", "disconnect"}, {"sent", true}});
    else
      printf("client_stop sent to the daemon\n");
    return k_exit_ok;
  }
  fprintf(stderr, "[%5.1f s] client_stop sent, waiting up to %lld s\n", seconds_since(t0),
          static_cast<long long>(o.timeout.count()));
  wait_tracker tracker(wait_goal::serving, before);
  wait_result r = wait_for(&tracker, o, t0);
  if (r == wait_result::done) {
    if (o.json)
      print_json({{"ok", true},
                  {"command", "disconnect"},
                  {"serving", true},
                  {"seconds", seconds_since(t0)}});
    else
      printf("disconnected: serving as an exit node again\n");
    return k_exit_ok;
  }
  if (r == wait_result::failed)
    return fail(o, k_exit_failed, "disconnect failed: " + tracker.failure());
  return fail(o, k_exit_timed_out,
              "disconnect timed out after " + std::to_string(o.timeout.count()) + " s");
}

struct command_entry {
  command cmd;
  int (*run)(const options &);
  bool needs_daemon_dir;  // whether the working directory must exist
};

constexpr command_entry k_command_table[] = {
    {command::help, run_help, false},
    {command::status, run_status, true},
    {command::connect, run_connect, true},
    {command::disconnect, run_disconnect, true},
};

}  // namespace

int main(int argc, char **argv) {
  options o;
  std::string error = parse_args(argc, argv, &o);
  if (!error.empty()) {
    // --json is honoured even on a bad command line, for scripts.
    for (int i = 1; i < argc; i++)
      if (std::string(argv[i]) == "--json") o.json = true;
    fail(o, k_exit_usage, error + " (velzarkctl --help)");
    return k_exit_usage;
  }
  for (const command_entry &entry : k_command_table) {
    if (entry.cmd != o.cmd) continue;
    if (entry.needs_daemon_dir && !daemon_link::init(nullptr, &error))
      return fail(o, k_exit_unreachable, error);
    return entry.run(o);
  }
  return fail(o, k_exit_usage, "no such command");
}
