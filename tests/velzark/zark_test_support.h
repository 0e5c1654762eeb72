/*
 * Helpers shared by the daemon's unit tests: a private temporary working
 * directory, file reading, bounded waiting, and the host's interfaces other
 * than loopback (which keep test ICE agents on 127.0.0.1 and ::1).
 * Threads: the test's own thread.
 */
#ifndef ZARK_TEST_SUPPORT_H
#define ZARK_TEST_SUPPORT_H

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vel::test {

// Makes a fresh directory under /tmp the working directory for the life of
// the object; restores the previous one and removes the directory after.
class scoped_workdir {
 public:
  scoped_workdir() : m_previous(std::filesystem::current_path()) {
    std::string templ = (std::filesystem::temp_directory_path() / "zark_test.XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) abort();
    m_path = templ;
    std::filesystem::current_path(m_path);
  }
  ~scoped_workdir() {
    std::error_code ec;
    std::filesystem::current_path(m_previous, ec);
    std::filesystem::remove_all(m_path, ec);
  }
  scoped_workdir(const scoped_workdir &) = delete;
  scoped_workdir &operator=(const scoped_workdir &) = delete;

  const std::filesystem::path &path() const { return m_path; }

 private:
  std::filesystem::path m_previous;
  std::filesystem::path m_path;
};

inline std::string read_file(const std::filesystem::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const std::filesystem::path &p, const std::string &content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

// Polls cond every 10 ms until it holds or timeout passes.
template <typename Cond>
bool wait_until(Cond cond, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Binds a UDP socket to 127.0.0.1 on a free port: the port, or 0 when
// the socket is not valid or the bind failed. For the tests' fake servers.
inline uint16_t bind_loopback_udp(int fd) {
  struct sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sin;
  if (fd < 0 || bind(fd, (struct sockaddr *)&sin, sizeof sin) != 0 ||
      getsockname(fd, (struct sockaddr *)&sin, &len) != 0)
    return 0;
  return ntohs(sin.sin_port);
}

// Every interface but loopback: given to a test agent to leave out, so its
// checks stay on 127.0.0.1 and ::1.
inline std::vector<std::string> non_loopback_interfaces() {
  std::set<std::string> names;
  struct ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  for (struct ifaddrs *ifa = list; ifa != nullptr; ifa = ifa->ifa_next)
    if (ifa->ifa_name != nullptr && !(ifa->ifa_flags & IFF_LOOPBACK)) names.insert(ifa->ifa_name);
  freeifaddrs(list);
  return {names.begin(), names.end()};
}

}  // namespace vel::test

#endif
