/*
 * ui_prefs: the preference file. Every change writes a temporary file
 * (mkstemp: mode 0600) beside the real one, syncs it and renames it over
 * the real one, so the file is always either the old or the new whole text.
 * Thread: the UI thread.
 */
#include "ui_prefs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "odr_fd.h"
#include "ui_log.h"
#include "vtc_log.h"

namespace vel::ui {
namespace {

// Closes the descriptor and removes the temporary file unless it was renamed.
class temp_file {
 public:
  explicit temp_file(std::string pattern) : m_path(std::move(pattern)) {
    m_fd.reset(mkstemp(m_path.data()));
  }
  ~temp_file() {
    m_fd.reset();
    if (!m_kept) unlink(m_path.c_str());
  }
  temp_file(const temp_file &) = delete;
  temp_file &operator=(const temp_file &) = delete;

  int fd() const { return m_fd.get(); }
  const std::string &path() const { return m_path; }
  void keep() { m_kept = true; }

 private:
  std::string m_path;
  odr_fd m_fd;
  bool m_kept = false;
};

bool write_all(int fd, const std::string &text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void log_errno(const char *what, const std::string &path) {
  vtc_log(ui_log(), 0, "VELEC_09320: %s %s: %d %s", what, path.c_str(), errno, strerror(errno));
}

// Creates the folder (mode 0700) and any missing parent.
void make_dirs(const std::string &dir) {
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos == dir.size() || dir[pos] == '/') {
      std::string part = dir.substr(0, pos);
      if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
        log_errno("Could not create", part);
        return;
      }
    }
  }
}

}  // namespace

std::string ui_prefs::default_path() {
  const char *xdg = getenv("XDG_CONFIG_HOME");
  std::string base;
  if (xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    const char *home = getenv("HOME");
    base = std::string(home && home[0] ? home : "/tmp") + "/.config";
  }
  return base + "/velzark/prefs.json";
}

ui_prefs::ui_prefs(std::string path) : m_path(std::move(path)) { load(); }

void ui_prefs::load() {
  m_values = nlohmann::json::object();
  std::ifstream in(m_path, std::ios::binary);
  if (!in) return;  // first start: nothing saved yet
  std::stringstream text;
  text << in.rdbuf();
  nlohmann::json doc = nlohmann::json::parse(text.str(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    vtc_log(ui_log(), 0, "VELEC_09321: %s is not a JSON object; starting with no preferences",
            m_path.c_str());
    return;
  }
  m_values = std::move(doc);
}

std::optional<bool> ui_prefs::get_bool(const std::string &key) const {
  auto it = m_values.find(key);
  if (it == m_values.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<std::string> ui_prefs::get_string(const std::string &key) const {
  auto it = m_values.find(key);
  if (it == m_values.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string ui_prefs::get_string_or(const std::string &key, const std::string &fallback) const {
  return get_string(key).value_or(fallback);
}

bool ui_prefs::set_bool(const std::string &key, bool value) {
  m_values[key] = value;
  return save();
}

bool ui_prefs::set_string(const std::string &key, const std::string &value) {
  m_values[key] = value;
  return save();
}

bool ui_prefs::clear() {
  m_values = nlohmann::json::object();
  return save();
}

bool ui_prefs::save() const {
  size_t slash = m_path.rfind('/');
  if (slash != std::string::npos && slash > 0) make_dirs(m_path.substr(0, slash));
  temp_file tmp(m_path + ".XXXXXX");
  if (tmp.fd() < 0) {
    log_errno("Could not create a file beside", m_path);
    return false;
  }
  // Invalid UTF-8 from a reply must not make the store unwritable.
  std::string text = m_values.dump(4, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  if (!write_all(tmp.fd(), text) || fsync(tmp.fd()) != 0) {
    log_errno("Could not write", tmp.path());
    return false;
  }
  if (rename(tmp.path().c_str(), m_path.c_str()) != 0) {
    log_errno("Could not replace", m_path);
    return false;
  }
  tmp.keep();
  return true;
}

}  // namespace vel::ui
