/*
 * zark_ipc: control socket receive loop and control queue.
 * Threads: receive_loop runs on the receive thread; push runs there and on the
 * main thread; pop and pop_for run on the main thread. m_mutex guards m_queue.
 */
#include "zark_ipc.h"

#include <string.h>

#include <memory>

#include "vas.h"
#include "vtc_log.h"
#include "zark_os.h"

namespace vel {

// The first byte is the type and the rest is text up to the first zero byte: the bytes 5, 'a',
// 'b', 0, 'c' give type 5, text "ab" and zero_cut set. A lone type byte gives empty text with
// zero_cut clear.
zark_ipc_datagram zark_ipc_decode(const char *data, size_t len) {
  zark_ipc_datagram d;
  if (len == 0) {
    d.empty = true;
    return d;
  }
  // Read as signed, so a byte of 0xff becomes type -1.
  d.type = (int8_t)data[0];
  const char *text = data + 1;
  size_t text_len = strnlen(text, len - 1);
  d.zero_cut = text_len < len - 1;
  d.text.assign(text, text_len);
  return d;
}

zark_ipc::zark_ipc(const char *owner, size_t queue_max)
    : m_queue_max(queue_max), m_log(vtc_logopen("ipc", nullptr)), m_owner(owner) {
  AN(m_log);
  // Started last, because the receive loop uses m_log and m_owner.
  m_thread = std::thread(&zark_ipc::receive_loop, this);
}

// The thread logs through m_log, so it is joined before the log closes. It tests m_stop only
// between receives, so the join lasts until the current ipc_recv returns.
zark_ipc::~zark_ipc() {
  m_stop = true;
  if (m_thread.joinable()) m_thread.join();
  vtc_logclose(m_log);
}

// Not held to m_queue_max: that limit applies only to push_received, so these messages are queued
// even when received ones are being dropped.
void zark_ipc::push(int32_t type, std::string text) {
  {
    vlck_guard hold(m_mutex);
    m_queue.push_back(zark_ipc_message{type, std::move(text)});
  }
  m_cond.notify_one();
}

// The size read under the lock decides both the queueing and the branch after it. The text is
// moved only when it is queued, so the drop line can still print it.
bool zark_ipc::push_received(int32_t type, std::string text) {
  size_t waiting;
  {
    vlck_guard hold(m_mutex);
    waiting = m_queue.size();
    if (waiting < m_queue_max) m_queue.push_back(zark_ipc_message{type, std::move(text)});
  }
  if (waiting < m_queue_max) {
    m_cond.notify_one();
    return true;
  }
  // A running total, so the first dropped message is logged as number 1.
  size_t n = ++m_dropped;
  vtc_log(m_log, 1,
          "VELEC_00323: Control queue full (%zu messages waiting): message %zu dropped, type %d: "
          "%.*s",
          waiting, n, (int)type, (int)text.size(), text.data());
  return false;
}

zark_ipc_message zark_ipc::pop() {
  vlck_guard hold(m_mutex);
  while (m_queue.empty()) m_cond.wait(m_mutex);
  zark_ipc_message msg = std::move(m_queue.front());
  m_queue.pop_front();
  return msg;
}

bool zark_ipc::pop_for(zark_ipc_message &out, std::chrono::milliseconds timeout) {
  // Fixed once, so wakeups that find the queue empty do not lengthen the wait.
  const vlck_cond::clock::time_point deadline = vlck_cond::clock::now() + timeout;
  vlck_guard hold(m_mutex);
  // The queue is looked at again after a timeout, so a message that arrived just at the deadline
  // is still returned.
  while (m_queue.empty())
    if (!m_cond.wait_until(m_mutex, deadline) && m_queue.empty()) return false;
  out = std::move(m_queue.front());
  m_queue.pop_front();
  return true;
}

void zark_ipc::receive_loop() {
  std::shared_ptr<zark_os> os = zark_os::instance();
  if (os->ipc_create(m_owner) != 0) {
    vtc_log(m_log, 0, "zark_os->ipc_recv() failed.");
    return;
  }
  // One spare byte so that a full-size datagram can still be terminated.
  char buf[k_datagram_max + 1];
  while (!m_stop) {
    size_t datagram_len = 0;
    ssize_t n = os->ipc_recv(buf, k_datagram_max, &datagram_len);
    // Goes back to the m_stop test without ending the thread; other negative results end it.
    if (n == -2) continue;
    if (n < 0) {
      vtc_log(m_log, 0, "zark_os->ipc_recv() failed.");
      return;
    }
    // With n at k_datagram_max this writes the spare byte.
    buf[n] = '\0';
    receive_one(buf, (size_t)n, datagram_len);
  }
}

void zark_ipc::receive_one(const char *buf, size_t len, size_t datagram_len) {
  vtc_dump(m_log, 4, "rx", buf, (int)len);
  zark_ipc_datagram d = zark_ipc_decode(buf, len);
  if (d.empty) {
    vtc_log(m_log, 1, "VELEC_00301: Empty datagram without a message type dropped.");
    return;
  }
  const char *name = zark_ipc_type_name(d.type);
  // An unknown type only changes the log line; the message is queued all the same.
  if (name != nullptr)
    vtc_log(m_log, 2, "%s %.*s", name, (int)d.text.size(), d.text.data());
  else
    vtc_log(m_log, 1, "VELEC_00302: Message of unknown type %d: %.*s", (int)d.type,
            (int)d.text.size(), d.text.data());
  if (datagram_len > len)
    vtc_log(m_log, 1, "VELEC_00303: Datagram of %zu bytes cut to its first %zu bytes.",
            datagram_len, len);
  if (d.zero_cut)
    vtc_log(m_log, 1,
            "VELEC_00304: Message text ends at a zero byte after %zu bytes; the rest is ignored.",
            d.text.size());
  (void)push_received(d.type, std::move(d.text));
}

}  // namespace vel
