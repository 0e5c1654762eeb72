/*
 * zark_ipc: the control socket's receive thread and the control queue.
 * Each datagram on "velzark.sock" is one message: a type byte, then the text.
 * The receive thread takes it apart, logs it and queues it; the main thread
 * pops the messages one at a time, in arrival order. Received datagrams wait
 * in a bounded queue: past the bound they are dropped (and logged), while
 * the daemon's own messages (the start-up command, a shutdown) always go in.
 * Threads: the receive thread (owned here) pushes; the main thread pushes the
 * start-up command once and is the only thread that pops (g_role_control).
 */
#ifndef ZARK_IPC_H
#define ZARK_IPC_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <string>
#include <thread>

#include "vlck.h"
#include "zark_ctl_proto.h"
#include "zark_thread_roles.h"

struct vtc_handle;

namespace vel {

// The logged name of a message type, or nullptr for a number without one.
inline const char *zark_ipc_type_name(int32_t type) { return zark_ctl_type_name(type); }

struct zark_ipc_message {
  int32_t type;
  std::string text;
};

// One received datagram taken apart. Pure: no socket, no log.
struct zark_ipc_datagram {
  bool empty = false;     // no type byte at all; such a datagram is dropped
  int32_t type = 0;       // the first byte, read as a signed 8-bit number
  std::string text;       // the rest, up to the first zero byte
  bool zero_cut = false;  // the rest held a zero byte; what follows it is ignored
};
zark_ipc_datagram zark_ipc_decode(const char *data, size_t len);

class zark_ipc {
 public:
  // At most this many bytes of a datagram are received (type byte included).
  static constexpr size_t k_datagram_max = k_ctl_datagram_max;
  // Received messages waiting for the main thread beyond this many are
  // dropped. A command can run for a minute (a client start negotiates), so
  // a user's clicks queue a few; a sender that gets further ahead is a
  // runaway one, whose commands would be obeyed minutes late, and each
  // message held costs up to a datagram's size.
  static constexpr size_t k_queue_max = 32;

  // Starts the receive thread, which creates the socket; owner (borrowed,
  // may be null) becomes the owner of the socket file. queue_max bounds the
  // received messages waiting.
  explicit zark_ipc(const char *owner, size_t queue_max = k_queue_max);
  // Stops the receive thread (it notices within a second) and waits for it.
  ~zark_ipc();
  zark_ipc(const zark_ipc &) = delete;
  zark_ipc &operator=(const zark_ipc &) = delete;

  // The daemon's own messages: always queued.
  void push(int32_t type, std::string text);
  // A received message: queued unless queue_max messages wait already, in
  // which case it is dropped with a numbered line. True when queued.
  bool push_received(int32_t type, std::string text);
  // Received messages dropped so far.
  size_t dropped() const { return m_dropped.load(); }
  // Waits as long as it takes for the next message.
  zark_ipc_message pop() REQUIRES(g_role_control);
  // Waits at most timeout; false when no message came.
  bool pop_for(zark_ipc_message &out, std::chrono::milliseconds timeout) REQUIRES(g_role_control);

 private:
  void receive_loop();
  // Logs one datagram of datagram_len bytes, of which len were received, and
  // queues its message unless it is empty.
  void receive_one(const char *buf, size_t len, size_t datagram_len);

  std::atomic<bool> m_stop{false};
  const size_t m_queue_max;
  std::atomic<size_t> m_dropped{0};
  vlck_mutex m_mutex;
  vlck_cond m_cond;  // signalled once per pushed message
  std::deque<zark_ipc_message> m_queue GUARDED_BY(m_mutex);
  struct vtc_handle *m_log;
  const char *m_owner;
  std::thread m_thread;  // declared last: it starts once everything above exists
};

}  // namespace vel

#endif
