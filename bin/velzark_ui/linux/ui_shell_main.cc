/*
 * velzark_ui: the desktop program's entry. Enters the working directory,
 * takes the single-instance pid file and runs the application; every argument
 * after the program name goes to the screens unchanged.
 * Thread: the main thread, which becomes the UI thread.
 */
#include "odr.h"
#include "ui_shell_app.h"
#include "ui_shell_instance.h"

int main(int argc, char **argv) {
  ODR_libinit(nullptr);
  vel::ui::instance_outcome instance = vel::ui::take_instance_lock(vel::ui::k_ui_pid_file);
  if (!instance.lock) return instance.exit_status;
  int status;
  {
    Glib::RefPtr<vel::ui::shell_app> app = vel::ui::shell_app::create();
    status = app->run(argc, argv);
  }
  return status;
}
