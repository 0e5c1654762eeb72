/*
 * ui_start: language, library start-up and output redirection, in this order
 * so that the language is there before any text and the library's log handle
 * exists before its output moves into the files.
 * Thread: the UI thread.
 */
#include "ui_start.h"

#include "ui_prefs.h"

namespace vel::ui {

bool ui_start(ui_prefs &prefs, const std::string &locale_dir, const std::string &library) {
  i18n_apply_saved(prefs, locale_dir);
  libzark lib(library);
  // The empty path keeps the library's default working directory, which the
  // shell has already made current.
  lib.ODR_libinit("");
  lib.ODR_freopen_stdout_stderr();
  return lib.valid();
}

}  // namespace vel::ui
