/*
 * zark_status: published state and the status file writer.
 * Threads: setters and values() on any thread under m_mutex; writer_loop on
 * the writer thread, which snapshots the values under m_mutex and writes the
 * file outside it, so a setter never waits for the disk.
 */
#include "zark_status.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "odr_fd.h"
#include "vas.h"
#include "vtc_log.h"

namespace vel {

std::shared_ptr<zark_status> zark_status::instance() {
  static vlck_mutex slot_mutex;
  static std::shared_ptr<zark_status> slot GUARDED_BY(slot_mutex);
  vlck_guard hold(slot_mutex);
  if (!slot) slot = std::make_shared<zark_status>();
  return slot;
}

zark_status::zark_status(std::string path, std::chrono::milliseconds period)
    : m_path(std::move(path)),
      m_tmp_path(m_path + ".tmp"),
      m_period(period),
      m_log(vtc_logopen("status", nullptr)) {
  AN(m_log);
  m_thread = std::thread(&zark_status::writer_loop, this);
}

zark_status::~zark_status() {
  {
    vlck_guard hold(m_mutex);
    m_stop = true;
  }
  m_wake.notify_one();
  if (m_thread.joinable()) m_thread.join();
  vtc_logclose(m_log);
}

void zark_status::set_client_running(bool running) {
  // One hold for all values, so no write can show a stopped client that is
  // still connected, or a new one with the last one's failure.
  vlck_guard hold(m_mutex);
  m_values.client_running = running;
  set_connected_locked(false, false);
  set_reconnecting_locked(false);
  set_error_locked(k_client_error_none);
  m_dirty = true;
}

void zark_status::set_client_connected(bool connected, bool encrypted) {
  vlck_guard hold(m_mutex);
  set_connected_locked(connected, connected && encrypted);
  // A standing connection ends any refusal an earlier exit node earned, in
  // the same write, so no reader sees a connected client that failed.
  if (connected) {
    set_reconnecting_locked(false);
    set_error_locked(k_client_error_none);
  }
  m_dirty = true;
}

void zark_status::set_client_reconnecting(bool reconnecting) {
  vlck_guard hold(m_mutex);
  set_reconnecting_locked(reconnecting);
  if (reconnecting) set_connected_locked(false, false);
  m_dirty = true;
}

void zark_status::set_client_error(int error) {
  vlck_guard hold(m_mutex);
  set_error_locked(error);
  m_dirty = true;
}

void zark_status::set_connected_locked(bool connected, bool encrypted) {
  if (m_values.client_connected == connected && m_values.client_encrypted == encrypted) return;
  m_values.client_connected = connected;
  m_values.client_encrypted = encrypted;
  write_soon_locked();
}

void zark_status::set_reconnecting_locked(bool reconnecting) {
  if (m_values.client_reconnecting == reconnecting) return;
  m_values.client_reconnecting = reconnecting;
  write_soon_locked();
}

void zark_status::set_error_locked(int error) {
  if (m_values.client_error == error) return;
  m_values.client_error = error;
  write_soon_locked();
}

void zark_status::write_soon_locked() {
  m_urgent = true;
  // Notified under m_mutex: the writer cannot miss it between its test and
  // its wait.
  m_wake.notify_one();
}

void zark_status::set_client_ip(const std::string &local_ip, const std::string &peer_ip) {
  vlck_guard hold(m_mutex);
  m_values.client_local_ip = local_ip;
  m_values.client_peer_ip = peer_ip;
  m_dirty = true;
}

void zark_status::set_server_running(bool running) {
  vlck_guard hold(m_mutex);
  m_values.server_running = running;
  m_dirty = true;
}

void zark_status::set_server_listening(bool listening) {
  vlck_guard hold(m_mutex);
  m_values.server_listening = listening;
  m_dirty = true;
}

zark_status_values zark_status::values() const {
  vlck_guard hold(m_mutex);
  return m_values;
}

void zark_status::flush() {
  vlck_guard writing(m_write_lock);
  zark_status_values snapshot;
  {
    vlck_guard hold(m_mutex);
    if (!m_dirty) return;
    m_dirty = false;
    snapshot = m_values;
  }
  if (write_file(zark_status_json(snapshot)) != 0) {
    vlck_guard hold(m_mutex);
    m_dirty = true;
  }
}

void zark_status::writer_loop() {
  vlck_unique hold(m_mutex);
  while (!m_stop) {
    m_urgent = false;  // this pass writes it
    if (m_dirty) {
      hold.unlock();
      // A failed write leaves the flag set: it is tried again next period
      // rather than leaving a stale file until some value happens to change.
      flush();
      hold.lock();
    }
    const vlck_cond::clock::time_point deadline = vlck_cond::clock::now() + m_period;
    while (!m_stop && !m_urgent && m_wake.wait_until(m_mutex, deadline)) {
    }
  }
}

int zark_status::write_file(const std::string &content) {
  int err = 0;
  const char *step = "open";
  {
    odr_fd fd(open(m_tmp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) {
      err = errno;
    } else if (fchmod(fd.get(), 0644) != 0) {
      // Readable by the desktop program, writable by the daemon alone,
      // whatever the umask the daemon was started with.
      err = errno;
      step = "fchmod";
    } else {
      const char *p = content.data();
      size_t left = content.size();
      while (left > 0) {
        ssize_t n = write(fd.get(), p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          err = n < 0 ? errno : EIO;
          step = "write";
          break;
        }
        p += n;
        left -= (size_t)n;
      }
      if (err == 0 && close(fd.release()) != 0) {
        err = errno;
        step = "close";
      }
    }
  }
  if (err == 0 && rename(m_tmp_path.c_str(), m_path.c_str()) != 0) {
    err = errno;
    step = "rename";
  }
  if (err != 0) {
    (void)unlink(m_tmp_path.c_str());
    // Logged once per run of failures; the writer retries every period.
    if (!m_failing)
      vtc_log(m_log, 0, "VELEC_00300: Could not update %s (%s): %d %s", m_path.c_str(), step, err,
              strerror(err));
    m_failing = true;
    return -1;
  }
  if (m_failing) vtc_log(m_log, 2, "%s is updated again.", m_path.c_str());
  m_failing = false;
  return 0;
}

}  // namespace vel
