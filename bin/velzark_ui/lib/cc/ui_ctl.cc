/*
 * UI control library entry points: the status query to the privileged
 * service and its reply evaluation, and the daemon's two control commands.
 * The sockets are in linux/ui_ctl.cc; this file only builds requests and reads
 * replies. All messages go to odr_vl at level 0.
 * Threads: any; no state of its own.
 */
#include "ui_ctl.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "odr.h"
#include "ui_ctl_os.h"
#include "vas.h"
#include "vav.h"
#include "vtc_log.h"

namespace {

constexpr long k_status_running = vel::k_srv_status_ok;  // the service's "-s" when the daemon runs

struct word_list_deleter {
  void operator()(char **words) const { VAV_Free(words); }
};
using word_list = std::unique_ptr<char *, word_list_deleter>;

// Scans the reply's words for "-s 200". 1 found, 0 not found, -1 when a "-s"
// is the last word.
int32_t scan_status(char *const *words) {
  for (char *const *w = words + 1; *w != nullptr; w++) {
    if (strcmp(*w, vel::k_srv_status_tag) != 0) continue;
    if (w[1] == nullptr) {
      vtc_log(odr_vl, 0, "VELEC_09503: Service reply ends in -s without a status.");
      return -1;
    }
    w++;
    if (strtol(*w, nullptr, 10) == k_status_running) return 1;
  }
  return 0;
}

// Builds command byte + formatted text in the request buffer; the text is cut
// to what fits. Returns the request's length.
__attribute__((format(printf, 3, 4))) size_t build_request(char (&buf)[ui_ctl::k_request_size],
                                                           char code, const char *fmt, ...) {
  buf[0] = code;
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf + 1, sizeof buf - 1, fmt, ap);
  va_end(ap);
  if (n < 0) n = 0;
  size_t text_len =
      static_cast<size_t>(n) < sizeof buf - 1 ? static_cast<size_t>(n) : sizeof buf - 2;
  return 1 + text_len;
}

// "client_start CC", or "client_start CC encrypted" when encrypted; caller
// names the exported function in the log lines.
void send_client_start(const char *caller, const char *country, bool encrypted) {
  AN(odr_vl);
  if (country == nullptr) {
    vtc_log(odr_vl, 0, "VELEC_09506: %s: no country code given.", caller);
    return;
  }
  const char *word = encrypted ? vel::k_cmd_word_encrypted : "";
  char datagram[ui_ctl::k_request_size];
  size_t len = build_request(datagram, ui_ctl::k_msg_zark_ctl, "%s %s%s%s", vel::k_cmd_client_start,
                             country, encrypted ? " " : "", word);
  // A cut request would lose its last word, and with it the requirement:
  // the daemon would then connect through a plain exit node too.
  const size_t whole =
      strlen(vel::k_cmd_client_start) + 1 + strlen(country) + (encrypted ? 1 + strlen(word) : 0);
  if (encrypted && len != 1 + whole) {
    vtc_log(odr_vl, 0, "VELEC_09507: %s: country code too long.", caller);
    return;
  }
  ui_ctl::ctl_send(datagram, len);
}

}  // namespace

extern "C" {

int32_t UI_zark_check(void) {
  AN(odr_vl);
  char request[ui_ctl::k_request_size];
  size_t len = build_request(request, ui_ctl::k_cmd_zark_check, "%s", "");
  std::string reply;
  bool answered = ui_ctl::srv_request(request, len, &reply);
  if (answered && reply.size() < 2) {
    vtc_log(odr_vl, 0, "VELEC_09504: Service reply too short: %zu bytes.", reply.size());
    answered = false;
  } else if (answered && reply[0] != request[0]) {
    vtc_log(odr_vl, 0, "VELEC_09505: Service reply to command %d starts with %d.", request[0],
            reply[0]);
    answered = false;
  }
  if (!answered) {
    vtc_log(odr_vl, 0, "VELEC_00061: ui_cmd() failed.");
    return -1;
  }
  // c_str() ends the text at a zero byte inside the reply, as the reply text
  // is a terminated string.
  word_list words(VAV_Parse(reply.c_str() + 1, nullptr, 0));
  if (!words) {
    vtc_log(odr_vl, 0, "VELEC_00076: VAV_Parse() failed: %s", strerror(ENOMEM));
    return -1;
  }
  if (words.get()[0] != nullptr) {
    vtc_log(odr_vl, 0, "VELEC_00076: VAV_Parse() failed: %s", words.get()[0]);
    return -1;
  }
  return scan_status(words.get());
}

void UI_zark_client_start(const char *country) { send_client_start(__func__, country, false); }

void UI_zark_client_start_encrypted(const char *country) {
  send_client_start(__func__, country, true);
}

void UI_zark_client_stop(void) {
  AN(odr_vl);
  char datagram[ui_ctl::k_request_size];
  size_t len = build_request(datagram, ui_ctl::k_msg_zark_ctl, "%s", vel::k_cmd_client_stop);
  ui_ctl::ctl_send(datagram, len);
}

}  // extern "C"
