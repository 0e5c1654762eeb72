/*
 * Owner of one file descriptor: closes it when it goes. Used by the thread
 * that made it.
 */
#ifndef VELZARK_SIGNAL_UNIQUE_FD_H
#define VELZARK_SIGNAL_UNIQUE_FD_H

#include <unistd.h>

namespace vel {

class unique_fd {
 public:
  explicit unique_fd(int fd = -1) : m_fd(fd) {}
  ~unique_fd() { reset(-1); }
  unique_fd(const unique_fd &) = delete;
  unique_fd &operator=(const unique_fd &) = delete;

  int get() const { return m_fd; }
  void reset(int fd) {
    if (m_fd >= 0) close(m_fd);
    m_fd = fd;
  }

 private:
  int m_fd;
};

}  // namespace vel

#endif
