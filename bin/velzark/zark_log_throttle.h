/*
 * zark_log_throttle: keeps warnings that a peer can make repeat for every
 * packet (a throttled session, a refused connection, a failed send) from
 * flooding the log. A line is identified by its message number and the
 * client it is about (the client's tunnel address, or 0 when no client is
 * known); each such key writes at most one line per interval (1 s). Lines
 * held back are counted: the next line written for the key carries the
 * count, and flush() writes one summary line for a key whose interval has
 * ended with lines still held back.
 *
 * zark_throttle is the decision alone, with the clock given to it, so it can
 * be tested without waiting; zark_log_throttle puts it in front of a log
 * handle.
 *
 * Memory: a key is kept only while it has written a line within the last
 * interval or holds lines back; flush() forgets the rest, and so does a
 * table that reaches k_zark_throttle_keys_max keys before it adds another.
 * Clients are connected peers with one tunnel address each, so the table
 * stays small.
 *
 * Threads: any. One mutex guards the table; lines are formatted and written
 * outside it.
 */
#ifndef ZARK_LOG_THROTTLE_H
#define ZARK_LOG_THROTTLE_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <unordered_map>
#include <vector>

#include "vlck.h"

struct vtc_handle;

namespace vel {

// The shortest time between two lines of one key, in seconds.
inline constexpr double k_zark_throttle_interval_s = 1.0;
// Keys kept before quiet ones are forgotten on the spot.
inline constexpr size_t k_zark_throttle_keys_max = 4096;

class zark_throttle {
 public:
  // Seconds of a monotonic clock.
  using clock_fn = std::function<double()>;

  struct verdict {
    bool write;           // write this line now
    uint64_t suppressed;  // if so: lines of the key held back since its last line
  };
  struct pending {
    unsigned code;
    uint32_t client;
    int level;
    uint64_t suppressed;
  };

  explicit zark_throttle(clock_fn now, double interval_s = k_zark_throttle_interval_s);
  zark_throttle(const zark_throttle &) = delete;
  zark_throttle &operator=(const zark_throttle &) = delete;

  // One line of message code about client, at level (kept for the summary).
  verdict admit(unsigned code, uint32_t client, int level);

  // The keys whose interval has ended while they hold lines back; each is
  // reset as though its summary were a line written now. Keys with nothing
  // held back and no line within the interval are forgotten.
  std::vector<pending> take_pending();

  size_t keys();

 private:
  struct state {
    double last_line;
    uint64_t suppressed;
    int level;
  };
  static uint64_t key_of(unsigned code, uint32_t client) { return (uint64_t(code) << 32) | client; }
  void forget_quiet_locked(double now) REQUIRES(m_lock);

  const clock_fn m_now;
  const double m_interval;
  vlck_mutex m_lock;
  std::unordered_map<uint64_t, state> m_keys GUARDED_BY(m_lock);
};

class zark_log_throttle {
 public:
  // now defaults to the monotonic clock.
  explicit zark_log_throttle(zark_throttle::clock_fn now = nullptr);
  zark_log_throttle(const zark_log_throttle &) = delete;
  zark_log_throttle &operator=(const zark_log_throttle &) = delete;

  // Writes the line to vl (fmt begins with "VELEC_<code>: ") unless the
  // key (code, client) wrote one less than an interval ago; a line written
  // after some were held back ends in " [N more suppressed]". client is an
  // address in network byte order, as the messages print it.
  void log(struct vtc_handle *vl, int level, unsigned code, uint32_t client, const char *fmt, ...)
      __attribute__((format(printf, 6, 7)));

  // For each key whose interval has ended with lines held back, one line at
  // their level: "VELEC_00290: Suppressed N more VELEC_<code> lines about
  // <client>." Called regularly (the back-end's passes).
  void flush(struct vtc_handle *vl);

 private:
  zark_throttle m_throttle;
};

}  // namespace vel

#endif
