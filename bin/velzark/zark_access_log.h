/*
 * zark_access_log: the exit node's access log, one line per relayed session
 * (TCP and UDP alike), queued in memory and appended to the day's file
 * "velzark_access_log-%s.txt" by the stack glue's flush job every 10 s.
 *
 * Line: "%s TCP %s %s:%s -> %s:%s" (UDP: "%s UDP ..."), with the UTC time
 * "%Y-%m-%d %H:%M:%S GMT", the origin address of the client's peer (empty
 * when no connected peer owns the source address), then source and
 * destination as numeric host and port.
 *
 * Threads: log_session runs on the stack thread (a new session), push and
 * drain from any thread; the queue has its own lock, the last one in the
 * packet path's lock order (session lock, peer server manager's lock,
 * access-log lock).
 */
#ifndef ZARK_ACCESS_LOG_H
#define ZARK_ACCESS_LOG_H

#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include <deque>
#include <string>

#include "vlck.h"
#include "zark_lwip_core.h"

namespace vel {

class zark_lwip_peers;

// Longest line kept; a longer one is cut.
constexpr size_t ZARK_ACCESS_LOG_LINE_MAX = 4095;

// Formats one line. proto is "TCP" or "UDP"; addresses in network byte
// order, ports in host order; t in seconds since the epoch.
std::string zark_access_log_line(const char *proto, time_t t, const std::string &origin,
                                 uint32_t src, uint16_t src_port, uint32_t dst, uint16_t dst_port);

class zark_access_log {
 public:
  zark_access_log() = default;
  zark_access_log(const zark_access_log &) = delete;
  zark_access_log &operator=(const zark_access_log &) = delete;

  // Looks up the origin of src through peers (which must be set: a missing
  // manager is a fatal assertion), formats the line and queues it. The
  // caller may hold its session lock; this takes the manager's lock, then
  // the access-log lock.
  void log_session(zark_lwip_peers *peers, const char *proto, time_t t, uint32_t src,
                   uint16_t src_port, uint32_t dst, uint16_t dst_port);

  // Queues one formatted line.
  void push(std::string line);

  // Writes every queued line followed by "\n" to fp, one at a time, so the
  // lock is never held across a file write.
  void drain(FILE *fp);

  // Drops every queued line (teardown).
  void clear();

  size_t size();

 private:
  vlck_mutex m_lock ACQUIRED_AFTER(g_lwip_core);
  std::deque<std::string> m_queue GUARDED_BY(m_lock);
};

}  // namespace vel

#endif
