/*
 * velzarkctl's link to the service and the daemon. Requests go through
 * libzark.so; its log handle odr_vl is swapped for one whose lines are kept
 * here, so that a failed request is known (the datagram calls return
 * nothing) and its error number can name the cause. Whether the daemon runs
 * is the service's answer. Before each request the
 * socket file is looked at, which tells a missing peer and a refused user
 * apart without sending anything.
 * Threads: the main thread only.
 */
#include "ctl_link.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "odr.h"
#include "ui_ctl.h"
#include "vtc_log.h"
#include "zark_build.h"
#include "zark_ctl_proto.h"
#include "zark_srv_proto.h"

namespace velzarkctl::daemon_link {

namespace {

using vel::k_ctl_sock;
using vel::k_srv_sock;
using vel::k_status_file;
constexpr size_t k_status_max = 65536;  // bytes; the file holds a few short members

std::vector<std::string> g_library_lines;  // what the library logged during a request
std::string g_detail;

int keep_library_line(int level, const char *fmt, const char *text, double elapsed) {
  g_library_lines.emplace_back(text);
  return 0;
}

// The error number that ends the library's "...failed: %d %s" lines, 0 if
// none of the lines has one.
int library_errno() {
  for (const std::string &line : g_library_lines) {
    size_t at = line.find("failed: ");
    if (at != std::string::npos) return atoi(line.c_str() + at + sizeof "failed: " - 1);
  }
  return 0;
}

void start_request() {
  g_library_lines.clear();
  g_detail.clear();
}

void note_library_failure() {
  if (g_library_lines.empty()) return;
  g_detail = g_library_lines.front();
  while (!g_detail.empty() && g_detail.back() == '\n') g_detail.pop_back();
}

// Why a request did not get through: nobody at the socket, or this user
// refused at it.
enum class fault { none, missing, refused, other };

// What the socket file says before anything is sent: a missing file means no
// peer; one without write permission for this user refuses the connect.
fault look_at(const char *path) {
  struct stat sb;
  if (stat(path, &sb) != 0) {
    if (errno != ENOENT) return fault::none;  // let the request tell
    g_detail = std::string(path) + " does not exist";
    return fault::missing;
  }
  if (faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) != 0 && errno == EACCES) {
    g_detail = std::string(path) + " is owned by uid " + std::to_string(sb.st_uid) + " with mode " +
               std::to_string((sb.st_mode >> 6) & 7) + std::to_string((sb.st_mode >> 3) & 7) +
               std::to_string(sb.st_mode & 7);
    return fault::refused;
  }
  return fault::none;
}

// What the library logged during the request: nothing, or a failure named
// by its error number.
fault library_fault() {
  if (g_library_lines.empty()) return fault::none;
  note_library_failure();
  switch (library_errno()) {
    case ECONNREFUSED:
    case ENOENT:
      return fault::missing;
    case EACCES:
    case EPERM:
      return fault::refused;
    default:
      return fault::other;
  }
}

send_result send_checked(void (*send)(const char *), const char *arg) {
  start_request();
  fault f = look_at(k_ctl_sock);
  if (f == fault::none) {
    send(arg);
    f = library_fault();
  }
  switch (f) {
    case fault::none:
      return send_result::sent;
    case fault::missing:
      return send_result::no_daemon;
    case fault::refused:
      return send_result::not_permitted;
    case fault::other:
      break;
  }
  return send_result::failed;
}

void send_start(const char *country) { UI_zark_client_start(country); }
void send_start_encrypted(const char *country) { UI_zark_client_start_encrypted(country); }
void send_stop(const char *) { UI_zark_client_stop(); }

std::string read_at_most(const char *path, size_t max, std::string *error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = std::string(path) + ": " + strerror(errno);
    return "";
  }
  std::string text(max, '\0');
  in.read(text.data(), static_cast<std::streamsize>(max));
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

}  // namespace

bool init(const char *dir, std::string *error) {
  const char *work = dir != nullptr ? dir : ZARK_DIR_VAR;
  struct stat sb;
  if (stat(work, &sb) != 0 || !S_ISDIR(sb.st_mode)) {
    *error = std::string(work) + " does not exist: the service has never run on this machine";
    return false;
  }
  ODR_libinit(work);
  vtc_logclose(odr_vl);
  odr_vl = vtc_logopen("odr", keep_library_line);
  return odr_vl != nullptr;
}

const std::string &detail() { return g_detail; }

service_answer ask_service() {
  start_request();
  fault f = look_at(k_srv_sock);
  if (f == fault::none) {
    int32_t r = UI_zark_check();
    if (r == 1) return service_answer::daemon_running;
    if (r == 0) return service_answer::daemon_not_running;
    f = library_fault();
  }
  switch (f) {
    case fault::missing:
      return service_answer::not_running;
    case fault::refused:
      return service_answer::not_permitted;
    case fault::none:
    case fault::other:
      break;
  }
  return service_answer::no_answer;
}

send_result send_client_start(const std::string &country, bool require_encryption) {
  return send_checked(require_encryption ? send_start_encrypted : send_start, country.c_str());
}

send_result send_client_stop() { return send_checked(send_stop, nullptr); }

std::optional<status_file> read_status(std::string *error) {
  error->clear();
  std::string text = read_at_most(k_status_file, k_status_max, error);
  if (!error->empty()) return std::nullopt;
  return parse_status_file(text, error);
}

bool daemon_gone() {
  // The pid file is root's alone, and the pid in it may belong to another
  // process by now; the service knows by the file's lock.
  return ask_service() == service_answer::daemon_not_running;
}

}  // namespace velzarkctl::daemon_link
