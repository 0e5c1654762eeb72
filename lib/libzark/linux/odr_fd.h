/*
 * odr_fd: owns one file descriptor inside the OS layer and closes it when
 * destroyed or reset, keeping the caller's error number intact. C++ only;
 * the daemon and the tools use it too. No threads of its own.
 */
#ifndef ODR_FD_H
#define ODR_FD_H

#include <errno.h>
#include <unistd.h>

class odr_fd {
 public:
  odr_fd() = default;
  explicit odr_fd(int fd) : m_fd(fd) {}
  ~odr_fd() { reset(); }

  odr_fd(const odr_fd &) = delete;
  odr_fd &operator=(const odr_fd &) = delete;
  odr_fd(odr_fd &&other) noexcept : m_fd(other.release()) {}
  odr_fd &operator=(odr_fd &&other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  int get() const { return m_fd; }
  bool valid() const { return m_fd >= 0; }

  int release() {
    int fd = m_fd;
    m_fd = -1;
    return fd;
  }

  // Closing must not overwrite the errno of the failure that led here.
  void reset(int fd = -1) {
    if (m_fd >= 0) {
      int saved = errno;
      ::close(m_fd);
      errno = saved;
    }
    m_fd = fd;
  }

 private:
  int m_fd = -1;
};

#endif
