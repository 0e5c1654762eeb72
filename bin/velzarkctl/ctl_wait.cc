/*
 * The --wait state machine of connect and disconnect (states and transitions
 * in ctl_wait.h). No I/O.
 */
#include "ctl_wait.h"

#include <utility>

namespace velzarkctl {

// Judges one reading at a time: observe stores it, rules out a dead daemon, then applies the rule
// of the goal. The flags carry what earlier readings showed, so a step that still holds at the
// next poll is not announced twice. m_client_on starts from the reading taken before the command,
// so a client that was already on is not reported as new.
wait_tracker::wait_tracker(wait_goal goal, const std::optional<status_file> &before)
    : m_goal(goal), m_client_on(before && before->client_running) {}

wait_result wait_tracker::fail(std::string why) {
  m_failure = std::move(why);
  return wait_result::failed;
}

wait_result wait_tracker::observe(const wait_input &in, std::vector<std::string> *progress) {
  if (in.file) m_last = in.file;
  // Comes before the file is judged, because a file left by a dead daemon could still say
  // connected.
  if (in.daemon_gone) return fail("the daemon stopped running");
  if (!in.file) return wait_result::pending;
  return m_goal == wait_goal::connected ? observe_connect(*in.file, progress)
                                        : observe_serving(*in.file, progress);
}

wait_result wait_tracker::observe_connect(const status_file &f,
                                          std::vector<std::string> *progress) {
  if (f.client_running && f.client_connected) {
    progress->push_back("connected: tunnel " + f.client_local_ip + " -> " + f.client_peer_ip);
    return wait_result::done;
  }
  if (client_failed(f))
    return fail(std::string("the daemon reports that its client failed to connect to an exit "
                            "node: ") +
                vel::zark_client_error_text(f.client_error));
  const bool reconnecting = f.client_running && f.client_reconnecting;
  if (reconnecting && !m_reconnecting) {
    // Reconnecting implies client mode was on, so a later reading with it off counts as a failure,
    // not as a command still to be taken up.
    m_client_on = true;
    progress->push_back("connection lost, seeking a new exit node");
  }
  m_reconnecting = reconnecting;
  if (reconnecting) return wait_result::pending;
  if (f.client_running && !m_client_on) {
    m_client_on = true;
    progress->push_back("client mode on, negotiating with an exit node");
  } else if (!f.client_running && m_client_on) {
    // Client mode that is off but was never seen on stays pending: the daemon may not have acted
    // yet.
    return fail("client mode ended before the connection stood");
  }
  return wait_result::pending;
}

wait_result wait_tracker::observe_serving(const status_file &f,
                                          std::vector<std::string> *progress) {
  if (f.client_running) return wait_result::pending;
  if (!m_client_off) {
    m_client_off = true;
    progress->push_back("client mode off");
  }
  // Leaving client mode is only half the goal; the server may start listening some polls later.
  if (!f.server_listening) return wait_result::pending;
  progress->push_back("serving as an exit node again");
  return wait_result::done;
}

}  // namespace velzarkctl
