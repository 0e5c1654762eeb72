/*
 * Problem reports as files (threads: see the header).
 */
#include "report_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "odr_fd.h"
#include "signal_log.h"

namespace vel {

namespace {

// Names taken by someone else in the directory are skipped, a bounded
// number of them.
constexpr int kNameTries = 1000;

// Writes the whole text, going on after short writes; an empty text succeeds without a write. On
// false, part of the text may already be in the file.
bool write_all(int fd, const std::string &text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string utc_now() {
  std::time_t now = std::time(nullptr);
  std::tm utc;
  // The reentrant form fills the local utc, as store() calls this before it takes the lock.
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
  return text;
}

}  // namespace

// Six digits are a minimum width: 7 gives "report-000007.txt", 1234567 keeps all seven digits.
std::string report_file_name(long number) {
  char name[40];
  std::snprintf(name, sizeof name, "report-%06ld.txt", number);
  return name;
}

report_store::report_store(std::string dir) : m_dir(std::move(dir)) {}

int report_store::open(std::string *error) {
  struct stat st;
  if (stat(m_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = m_dir + " is not a directory";
    return -1;
  }
  if (access(m_dir.c_str(), W_OK | X_OK) != 0) {
    *error = "cannot write into " + m_dir + ": " + std::strerror(errno);
    return -1;
  }
  std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(m_dir.c_str()), closedir);
  if (!d) {
    *error = "cannot list " + m_dir + ": " + std::strerror(errno);
    return -1;
  }
  long highest = 0;
  while (const dirent *e = readdir(d.get())) {
    long n = 0;
    char tail = 0;
    // A result of 2 means that both the number and the character after ".tx" were read:
    // "report-000041.txt" gives n = 41 and tail 't', so numbering starts at 42 if that is the
    // highest.
    if (std::sscanf(e->d_name, "report-%ld.tx%c", &n, &tail) == 2 && tail == 't' && n > highest)
      highest = n;
  }
  vlck_guard lock(m_mutex);
  m_next = highest + 1;
  return 0;
}

long report_store::store(const std::string &origin, const std::string &reason,
                         const std::string &logmsg) {
  // The byte count tells where the reason ends, even if it contains a "----" line itself.
  std::string text = "Received: " + utc_now() + " from " + origin + "\nReason (" +
                     std::to_string(reason.size()) + " bytes):\n" + reason + "\n----\n" + logmsg;
  vlck_guard lock(m_mutex);
  for (int i = 0; i < kNameTries; i++) {
    // The number is used up even if storing fails, so numbers can have gaps.
    long number = m_next++;
    std::string path = m_dir + "/" + report_file_name(number);
    // O_EXCL fails with EEXIST on a taken name, so an existing report is not overwritten.
    odr_fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0 && errno == EEXIST) continue;
    if (fd.get() < 0 || !write_all(fd.get(), text)) {
      signal_log(log_level::error, "VELEC_09032: cannot store report %s: %s", path.c_str(),
                 std::strerror(errno));
      // An open descriptor means this call created the file, so only its own partial report is
      // removed.
      if (fd.get() >= 0) unlink(path.c_str());
      return -1;
    }
    return number;
  }
  signal_log(log_level::error, "VELEC_09032: no free report name in %s", m_dir.c_str());
  return -1;
}

}  // namespace vel
