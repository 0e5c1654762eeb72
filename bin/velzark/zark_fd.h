/*
 * zark_fd: owns one file descriptor and closes it when destroyed or reset.
 * Threads: none of its own; whoever owns the object decides which thread may
 * use the descriptor.
 */
#ifndef ZARK_FD_H
#define ZARK_FD_H

#include <unistd.h>

namespace vel {

class zark_fd {
 public:
  zark_fd() = default;
  explicit zark_fd(int fd) : m_fd(fd) {}
  ~zark_fd() { reset(); }

  zark_fd(const zark_fd &) = delete;
  zark_fd &operator=(const zark_fd &) = delete;
  zark_fd(zark_fd &&other) noexcept : m_fd(other.release()) {}
  zark_fd &operator=(zark_fd &&other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  int get() const { return m_fd; }
  bool valid() const { return m_fd >= 0; }

  // Gives up ownership without closing.
  int release() {
    int fd = m_fd;
    m_fd = -1;
    return fd;
  }

  // Closes the current descriptor (if any) and takes fd instead.
  void reset(int fd = -1) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = fd;
  }

 private:
  int m_fd = -1;
};

}  // namespace vel

#endif
