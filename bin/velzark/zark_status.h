/*
 * zark_status: the daemon's published state and the writer of the status file
 * "velzark_status.json", which the desktop program reads once a second.
 * Threads: the setters run on any thread (main, peer managers, ICE library);
 * the writer thread owned here is the only one that touches the file.
 * m_mutex guards the values and the dirty flag.
 */
#ifndef ZARK_STATUS_H
#define ZARK_STATUS_H

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "vlck.h"
#include "zark_status_format.h"

struct vtc_handle;

namespace vel {

class zark_status {
 public:
  static constexpr const char *k_file = k_status_file;
  // Changes within one period are merged into one write, except a change of
  // client_connected, client_reconnecting or client_error, which is written
  // at once (a user or velzarkctl waits for it).
  static constexpr std::chrono::milliseconds k_write_period{1000};

  // The shared instance; the first call creates it (and writes the file once).
  static std::shared_ptr<zark_status> instance();

  // path is relative to the working directory unless absolute; tests give
  // their own path and a shorter period.
  explicit zark_status(std::string path = k_file,
                       std::chrono::milliseconds period = k_write_period);
  // Stops the writer thread and waits for it.
  ~zark_status();
  zark_status(const zark_status &) = delete;
  zark_status &operator=(const zark_status &) = delete;

  // Also resets client_connected, client_reconnecting and client_error: a
  // new or ended client is not connected and has not failed.
  void set_client_running(bool running);
  // true also ends client_reconnecting and clears client_error: the tunnel
  // is back, whatever an earlier exit node was refused for. encrypted:
  // whether the connection's data channel is; set with connected in one
  // hold, so no reader sees a connection without its protection.
  void set_client_connected(bool connected, bool encrypted = false);
  // The connection was lost and a new exit node is sought (true), or that
  // search is over (false). true also clears client_connected.
  void set_client_reconnecting(bool reconnecting);
  // Client mode gave up connecting: a zark_client_error, 0 for none.
  void set_client_error(int error);
  void set_client_ip(const std::string &local_ip, const std::string &peer_ip);
  void set_server_running(bool running);
  void set_server_listening(bool listening);

  zark_status_values values() const;
  // Writes the file now when a value changed since the last write (the
  // daemon's last state before it exits).
  void flush() EXCLUDES(m_write_lock, m_mutex);

 private:
  void writer_loop() EXCLUDES(m_write_lock, m_mutex);
  // Each stores its values; a change wakes the writer at once.
  void set_connected_locked(bool connected, bool encrypted) REQUIRES(m_mutex);
  void set_reconnecting_locked(bool reconnecting) REQUIRES(m_mutex);
  void set_error_locked(int error) REQUIRES(m_mutex);
  void write_soon_locked() REQUIRES(m_mutex);
  // Writes a temporary file beside the status file and renames it over the
  // old one, so a reader sees either the old or the new content. 0 or -1.
  int write_file(const std::string &content) REQUIRES(m_write_lock);

  const std::string m_path;
  const std::string m_tmp_path;
  const std::chrono::milliseconds m_period;
  struct vtc_handle *m_log;

  mutable vlck_mutex m_mutex;
  vlck_mutex m_write_lock ACQUIRED_BEFORE(m_mutex);  // one writer of the file at a time
  vlck_cond m_wake;                                  // ends the writer's wait early on stop
  bool m_stop GUARDED_BY(m_mutex) = false;
  bool m_dirty GUARDED_BY(m_mutex) = true;    // true: write once right after start
  bool m_urgent GUARDED_BY(m_mutex) = false;  // write without waiting for the period
  zark_status_values m_values GUARDED_BY(m_mutex);
  bool m_failing GUARDED_BY(m_write_lock) = false;  // the last write failed

  std::thread m_thread;  // declared last: it starts once everything above exists
};

}  // namespace vel

#endif
