/*
 * ui_log: the desktop program's log handle.
 * Thread: any; the handle is opened once (static initialisation is thread-safe).
 */
#include "ui_log.h"

#include "vtc_log.h"

namespace vel::ui {

vtc_handle *ui_log() {
  static vtc_handle *handle = vtc_logopen("ui", nullptr);
  return handle;
}

}  // namespace vel::ui
