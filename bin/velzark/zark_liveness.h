/*
 * zark_liveness: when a connected client probes its exit node, and when it
 * gives the path up. Pure: the caller passes the clock and the time the last
 * datagram arrived, and sends the probes itself.
 *
 *   heard within quiet_before_probe -> fine (a busy tunnel carries no probe)
 *   quiet longer                    -> probe, then again every probe_every
 *   quiet for dead_after            -> dead
 *
 * A look that comes much later than the one before (the machine slept, or
 * the process was stopped) does not count the sleep as silence: the exit
 * node is probed at once and has dead_after - quiet_before_probe to answer.
 *
 * Threads: one owner (the client manager's thread).
 */
#ifndef ZARK_LIVENESS_H
#define ZARK_LIVENESS_H

#include <chrono>

namespace vel {

class zark_liveness {
 public:
  using clock = std::chrono::steady_clock;
  using ms = std::chrono::milliseconds;

  struct timing {
    ms quiet_before_probe{1000};
    ms probe_every{1000};
    // Under the 5 s in which a lost exit node must be noticed, with room for
    // the caller's one-second look.
    ms dead_after{3900};
    // Looks this far apart mean the process did not run in between.
    ms sleep_gap{5000};
  };

  enum class verdict { fine, probe, dead };

  // now: when the connection stood (counts as heard).
  explicit zark_liveness(clock::time_point now);
  zark_liveness(clock::time_point now, timing t);

  // last_heard: when the last datagram from the exit node arrived.
  verdict look(clock::time_point now, clock::time_point last_heard);

  // True when the last look found that the process had slept.
  bool woke() const { return m_woke; }

 private:
  timing m_timing;
  clock::time_point m_floor;  // silence before this does not count
  clock::time_point m_last_look;
  clock::time_point m_last_probe;
  bool m_probed = false;
  bool m_woke = false;
};

}  // namespace vel

#endif
