/*
 * Secret from a file. Main thread, at start-up.
 */
#include "secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "odr_fd.h"

namespace vel {

namespace {

// A password is a line; anything larger is not the file that was meant.
constexpr std::size_t kMaxSecretFileBytes = 4096;

}  // namespace

// Checks type, size and mode on the open descriptor, so they describe the very file that is read
// even if the path is replaced meanwhile. *out is written only on success; *readable_by_others
// stays untouched when opening or one of these checks fails.
int read_secret_text(const std::string &path, std::size_t max_bytes, std::string *out,
                     std::string *error, bool *readable_by_others) {
  odr_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return -1;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = path + " is not a regular file";
    return -1;
  }
  if (st.st_size > static_cast<off_t>(max_bytes)) {
    *error = path + " is larger than " + std::to_string(max_bytes) + " bytes";
    return -1;
  }
  *readable_by_others = (st.st_mode & (S_IRGRP | S_IROTH)) != 0;

  std::string text;
  char buf[512];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = "cannot read " + path + ": " + std::strerror(errno);
      return -1;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // Counted again because the file may grow after fstat(). With a limit of 4096, eight full
    // reads pass and one more byte fails.
    if (text.size() > max_bytes) {
      *error = path + " is larger than " + std::to_string(max_bytes) + " bytes";
      return -1;
    }
  }
  *out = std::move(text);
  return 0;
}

int read_secret_file(const std::string &path, std::string *secret, std::string *error,
                     bool *readable_by_others) {
  std::string text;
  // The size limit covers the whole file, not just its first line.
  if (read_secret_text(path, kMaxSecretFileBytes, &text, error, readable_by_others) != 0) return -1;
  // "abc\r\nxyz" is cut to "abc\r", then to "abc"; without a newline the whole text counts as the
  // line.
  std::string::size_type end = text.find('\n');
  if (end != std::string::npos) text.resize(end);
  if (!text.empty() && text.back() == '\r') text.pop_back();
  // A leading blank line fails here, even if text follows it.
  if (text.empty()) {
    *error = path + " holds no password on its first line";
    return -1;
  }
  *secret = std::move(text);
  return 0;
}

}  // namespace vel
