/*
 * zark_lwip_pollset: the descriptors the stack's back-end thread waits on in
 * one pass, and what poll(2) said about them. Unlike select sets it has no
 * upper bound on descriptor numbers, so a session socket numbered 1024 or
 * above is watched like any other.
 * Threads: one pass of the back-end thread builds, waits on and reads it.
 */
#ifndef ZARK_LWIP_POLLSET_H
#define ZARK_LWIP_POLLSET_H

#include <poll.h>
#include <stddef.h>

#include <unordered_map>
#include <vector>

namespace vel {

class zark_lwip_pollset {
 public:
  // Forgets every descriptor (the start of a pass).
  void clear();
  // Watches fd for reading and/or writing. Watching a descriptor again adds
  // to what is watched. A negative fd is ignored.
  void watch(int fd, bool read, bool write);
  // How many distinct descriptors are watched.
  size_t size() const { return m_fds.size(); }

  // Waits up to timeout_ms for any watched descriptor; poll(2)'s result:
  // the number of ready descriptors, 0 on time-out, -1 with errno set.
  int wait(int timeout_ms);

  // After wait: a read on fd will not block (data, end of stream, an error
  // or a failed connect to collect, or a descriptor that is not open).
  bool readable(int fd) const;
  // After wait: a write on fd will not block (room, or an error to collect).
  bool writable(int fd) const;

 private:
  const struct pollfd *find(int fd) const;

  std::vector<struct pollfd> m_fds;
  std::unordered_map<int, size_t> m_index;  // fd -> its entry in m_fds
};

}  // namespace vel

#endif
