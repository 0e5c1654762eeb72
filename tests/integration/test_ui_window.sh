#!/usr/bin/env bash
# The desktop program in a real window on a virtual display, driven through
# the accessibility tree: with nothing saved it comes up on the login screen
# with every control reachable by name; a second start is refused with
# VELEC_00174 and status 1 while the first goes on; closing the window hides
# it and keeps the process and its pid file; the tray menu ("Velzark UI",
# separator, "Exit") brings the window back and ends the program; a sign-in that cannot reach the
# account site is told in a snack bar and leaves the login button usable; the
# title follows the window-manager rule (plain title, or a header bar with a
# close button under GNOME Shell); the desktop knows the program as "Velzark"
# by its window class.
# Skips (77) when no display server can be made here.
set -u
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/ui_lib.sh"
zt_init "$1"
zt_ui_require

zt_ns_create ui
zt_ui_install ui
zt_ui_session ui

# A tray on the session bus, for the indicator to register with.
zt_ns_spawn ui "$ZT_TMP/tray.log" "$ZT_UI_PYTHON" "$ZT_UI_DRIVER" tray-host "$ZT_TMP/tray-items"
zt_wait_for 10 grep -q ready "$ZT_TMP/tray.log" || zt_fail "tray host: $(cat "$ZT_TMP/tray.log")"

# --- a plain X11 window manager: the window has a plain title -------------
zt_ui_start ui
zt_check "the login screen comes up with nothing saved" zt_ui ui wait "Login" "push button"
for control in "Username:text" "Password:password text" "Remember me:check box" \
  "Login:push button" "Forgot Password:push button" "Sign Up:push button"; do
  zt_check "login control ${control%%:*} is reachable" zt_ui ui wait "${control%%:*}" "${control#*:}"
done
read -r shown width height title <<<"$(zt_ui ui frame)"
zt_expect_eq "$shown $width x $height" "visible 320 x 568" "window shown at 320 by 568"
zt_expect_eq "$title" "Velzark UI" "plain window title without GNOME Shell"
zt_expect_eq "$(zt_ui ui wm-class)" "velzark_ui Velzark" "the window's class names the program Velzark"

second_out=$ZT_TMP/second.out
zt_ns_exec ui "${ZT_UI_RUN[@]}" >"$second_out" 2>"$ZT_TMP/second.err"
zt_expect_eq "$?" 1 "a second start ends with status 1"
zt_expect_eq "$(cat "$second_out")" "$ZT_UI_MESSAGE_BUSY" "a second start says the program runs"
zt_check "the first instance keeps running" zt_ui_alive
zt_check "the first instance keeps its pid file" zt_ui_holds_pid_file ui
zt_check "the first instance keeps its window" zt_ui ui wait "Login" "push button"

# A sign-in that cannot reach the account site (the namespace has no route
# out): the failure is told and the button comes back.
zt_check "user name typed" zt_ui ui type "Username" "alice"
zt_check "password typed" zt_ui ui type "Password" "secret"
zt_check "login pressed" zt_ui ui click "Login" "push button"
snack=$(zt_ui ui texts "Snack bar") || zt_fail "no snack bar after a failed sign-in"
zt_log "snack bar: $snack"
zt_check "the login button is usable again" zt_ui ui enabled "Login" "push button"

zt_check "window closed" zt_ui ui close
zt_check "the closed window is hidden" zt_ui ui gone "Login" "push button"
zt_check "the closed window is unmapped" zt_ui ui unmapped
sleep 1
zt_check "closing the window keeps the process" zt_ui_alive
zt_check "closing the window keeps the pid file" zt_ui_holds_pid_file ui
zt_expect_eq "$(zt_ui ui windows | cut -d' ' -f2 | sort -u)" unmapped "the window is hidden, not destroyed"

zt_check "the indicator registered with the tray" zt_wait_for 10 test -s "$ZT_TMP/tray-items"
zt_expect_eq "$(zt_ui ui tray-menu "$ZT_TMP/tray-items" | tr '\n' '|')" "Velzark UI|-|Exit|" \
  "the tray menu"
zt_check "Velzark UI picked in the tray" zt_ui ui tray-click "$ZT_TMP/tray-items" "Velzark UI"
zt_check "the window is back" zt_ui ui wait "Login" "push button"
zt_expect_eq "$(zt_ui ui value "Username")" alice "the window comes back as it was"
zt_check "Exit picked in the tray" zt_ui ui tray-click "$ZT_TMP/tray-items" "Exit"
zt_check "Exit ends the program" zt_wait_for 10 eval '! zt_ui_alive'
wait "$ZT_UI_PID"
zt_expect_eq "$?" 0 "Exit ends with status 0"
zt_check "Exit leaves the pid file behind" test -e "$(zt_var ui)/velzark_ui.pid"

# --- GNOME Shell: the program draws a header bar with a close button -------
zt_ns_spawn ui "$ZT_TMP/wm.log" "$ZT_UI_PYTHON" "$ZT_UI_DRIVER" fake-wm "GNOME Shell"
wm=$ZT_PID
zt_wait_for 30 grep -q ready "$ZT_TMP/wm.log" || zt_fail "fake window manager: $(cat "$ZT_TMP/wm.log")"
zt_ui_start ui
zt_check "a header bar titled Velzark UI" zt_ui ui wait "Velzark UI" "label"
zt_check "the header bar has a close button" zt_ui ui wait "Close" "push button"
zt_check "close button pressed" zt_ui ui click "Close" "push button"
zt_check "the window is hidden" zt_ui ui gone "Close" "push button"
sleep 1
zt_check "the close button keeps the process" zt_ui_alive
kill -TERM "$wm" 2>/dev/null

zt_pass
