/*
 * ui_log: the desktop program's own log handle "ui". Lines go to standard
 * output, which the start-up redirects into "velzark_ui_stdout.txt".
 * Thread: any (the handle has its own mutex).
 */
#ifndef VELZARK_UI_LOG_H
#define VELZARK_UI_LOG_H

struct vtc_handle;

namespace vel::ui {

// Opened on first use and kept for the life of the process.
vtc_handle *ui_log();

}  // namespace vel::ui

#endif
