/*
 * ui_start: the part of the program's start that draws nothing: the saved
 * language, the control library's own start-up and the redirection of the
 * program's output into "velzark_ui_stdout.txt" and "velzark_ui_stderr.txt"
 * in the working directory (both emptied at every start).
 * Thread: the UI thread, before the first screen.
 */
#ifndef VELZARK_UI_START_H
#define VELZARK_UI_START_H

#include <string>

#include "libzark.h"
#include "ui_i18n.h"

namespace vel::ui {

class ui_prefs;

// Returns false when the control library could not be loaded (logged, on the
// output not redirected); the screens still start and their daemon requests
// then do nothing.
bool ui_start(ui_prefs &prefs, const std::string &locale_dir = i18n_default_locale_dir(),
              const std::string &library = libzark::k_library);

}  // namespace vel::ui

#endif
