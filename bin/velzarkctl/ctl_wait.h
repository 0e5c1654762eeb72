/*
 * The --wait of connect and disconnect as a state machine over successive
 * readings of the daemon's status file. No I/O and no clock: the caller
 * polls, feeds each reading and stops at its own deadline.
 *
 * Connect:    waiting -> client mode on -> connected (done)
 *             client mode on, reconnecting (the connection was lost and a
 *             new exit node is sought) -> connected (done): still waiting,
 *             not a failure
 *             any -> failed, when the status file says that client mode gave
 *             up connecting ("client_error"), when client mode ends again
 *             after it was seen on, or when the daemon's process ends.
 * Disconnect: waiting -> client mode off -> serving again (done)
 *             any -> failed, when the daemon's process ends.
 */
#ifndef CTL_WAIT_H
#define CTL_WAIT_H

#include <optional>
#include <string>
#include <vector>

#include "ctl_status.h"

namespace velzarkctl {

enum class wait_goal { connected, serving };
enum class wait_result { pending, done, failed };

struct wait_input {
  std::optional<status_file> file;  // this poll's reading; none if unreadable
  bool daemon_gone = false;         // the daemon's process has ended
};

class wait_tracker {
 public:
  // before: the status file as it was before the command was sent.
  wait_tracker(wait_goal goal, const std::optional<status_file> &before);

  // Takes one poll's input; appends a line for each step reached to *progress.
  wait_result observe(const wait_input &in, std::vector<std::string> *progress);

  // Why the wait failed (after wait_result::failed).
  const std::string &failure() const { return m_failure; }
  // The last status file read, if any.
  const std::optional<status_file> &last() const { return m_last; }

 private:
  wait_result observe_connect(const status_file &f, std::vector<std::string> *progress);
  wait_result observe_serving(const status_file &f, std::vector<std::string> *progress);
  wait_result fail(std::string why);

  const wait_goal m_goal;
  bool m_client_on = false;     // client mode seen on since (or before) the command
  bool m_client_off = false;    // client mode seen off (disconnect)
  bool m_reconnecting = false;  // the last reading said reconnecting (connect)
  std::optional<status_file> m_last;
  std::string m_failure;
};

}  // namespace velzarkctl

#endif
