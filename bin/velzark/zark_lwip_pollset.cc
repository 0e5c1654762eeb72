/*
 * zark_lwip_pollset: the back-end thread's poll(2) set (see the header).
 * Threads: the back-end thread of zark_lwip, or whoever owns the object.
 */
#include "zark_lwip_pollset.h"

namespace vel {

void zark_lwip_pollset::clear() {
  // Both are emptied together, since m_index holds positions in m_fds.
  m_fds.clear();
  m_index.clear();
}

void zark_lwip_pollset::watch(int fd, bool read, bool write) {
  if (fd < 0 || (!read && !write)) return;
  short events = (read ? POLLIN : 0) | (write ? POLLOUT : 0);
  // The size before the push is the new entry's position; watching fd 5 for read, then for write,
  // leaves one entry with POLLIN | POLLOUT.
  auto [it, inserted] = m_index.try_emplace(fd, m_fds.size());
  if (inserted) {
    m_fds.push_back(pollfd{fd, events, 0});
  } else {
    m_fds[it->second].events |= events;
  }
}

int zark_lwip_pollset::wait(int timeout_ms) {
  // If poll fails without filling these in, no readiness from an earlier wait remains.
  for (auto &p : m_fds) p.revents = 0;
  return ::poll(m_fds.data(), m_fds.size(), timeout_ms);
}

const struct pollfd *zark_lwip_pollset::find(int fd) const {
  auto it = m_index.find(fd);
  return it == m_index.end() ? nullptr : &m_fds[it->second];
}

bool zark_lwip_pollset::readable(int fd) const {
  const struct pollfd *p = find(fd);
  // poll reports POLLHUP, POLLERR and POLLNVAL unasked, so the events test keeps a descriptor
  // watched only for writing from counting as readable.
  return p != nullptr && (p->events & POLLIN) &&
         (p->revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool zark_lwip_pollset::writable(int fd) const {
  const struct pollfd *p = find(fd);
  return p != nullptr && (p->events & POLLOUT) &&
         (p->revents & (POLLOUT | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace vel
