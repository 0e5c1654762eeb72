/*
 * zark_access_log: formats and queues the exit node's access-log lines.
 * Threads: log_session on the stack thread; drain on the back-end thread;
 * the queue lock is a leaf lock.
 */
#include "zark_access_log.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>

#include "vas.h"
#include "vtcp.h"
#include "zark_lwip_peers.h"

namespace vel {

namespace {

// Turns each relayed session into one line of text and holds it in memory until a drain writes it
// out. log_session finds the client's origin, has the line formatted and hands it to push, so
// formatting happens outside m_lock. The other queue methods share that lock, and lines leave in
// the order they were pushed.
struct numeric_name {
  char host[64];
  char port[16];
};

numeric_name render(uint32_t addr, uint16_t port) {
  struct sockaddr_in sin;
  memset(&sin, 0, sizeof sin);
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = addr;
  sin.sin_port = htons(port);
  numeric_name n;
  VTCP_numeric_name(reinterpret_cast<const struct sockaddr *>(&sin), sizeof sin, n.host,
                    sizeof n.host, n.port, sizeof n.port);
  return n;
}

}  // namespace

std::string zark_access_log_line(const char *proto, time_t t, const std::string &origin,
                                 uint32_t src, uint16_t src_port, uint32_t dst, uint16_t dst_port) {
  numeric_name s = render(src, src_port);
  numeric_name d = render(dst, dst_port);
  char when[64];
  struct tm tm;
  // A time that cannot be converted, or text that does not fit, becomes "-", so the line keeps its
  // leading field.
  if (gmtime_r(&t, &tm) == nullptr ||
      strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S GMT", &tm) == 0)
    snprintf(when, sizeof when, "%s", "-");
  // The extra byte is for the terminating zero; snprintf cuts what goes beyond.
  char line[ZARK_ACCESS_LOG_LINE_MAX + 1];
  snprintf(line, sizeof line, "%s %s %s %s:%s -> %s:%s", when, proto, origin.c_str(), s.host,
           s.port, d.host, d.port);
  return std::string(line);
}

void zark_access_log::log_session(zark_lwip_peers *peers, const char *proto, time_t t, uint32_t src,
                                  uint16_t src_port, uint32_t dst, uint16_t dst_port) {
  AN(peers);
  std::string origin = peers->get_origin_ip_from_local_ip(src);
  push(zark_access_log_line(proto, t, origin, src, src_port, dst, dst_port));
}

void zark_access_log::push(std::string line) {
  vlck_guard guard(m_lock);
  m_queue.push_back(std::move(line));
}

void zark_access_log::drain(FILE *fp) {
  for (;;) {
    std::string line;
    bool more;
    {
      vlck_guard guard(m_lock);
      if (m_queue.empty()) return;
      line = std::move(m_queue.front());
      m_queue.pop_front();
      // Read under the same lock as the pop. With two lines queued, the first pass sees true and
      // the second false, which ends the drain; a line pushed during that last write waits for the
      // next drain.
      more = !m_queue.empty();
    }
    fprintf(fp, "%s\n", line.c_str());
    if (!more) return;
  }
}

void zark_access_log::clear() {
  vlck_guard guard(m_lock);
  m_queue.clear();
}

size_t zark_access_log::size() {
  vlck_guard guard(m_lock);
  return m_queue.size();
}

}  // namespace vel
