# Helpers for the desktop program's window tests (bash); source after lib.sh
# and call zt_init first.
#
#   zt_ui_require                 # status 77 unless the program and the tools are here
#   zt_ns_create ui
#   zt_ui_install ui              # data files (icon, logo, texts) into its /opt
#   zt_ui_session ui              # a virtual display and a session bus inside it
#   zt_ui_start ui                # velzark_ui there; its pid in ZT_UI_PID
#   zt_ui ui wait "Username" text # ui_driver.py with the program's pid
#
# The display server and the bus run inside the namespaces, so the clean-up
# of lib.sh ends them with everything else; the display's lock file in /tmp is
# removed by ZT_CLEANUP. Everything the program saves goes below ZT_TMP
# (HOME, XDG_CONFIG_HOME, XDG_RUNTIME_DIR).

ZT_UI=${ZT_UI:-}             # the program; default $ZT_BUILD/bin/velzark_ui
ZT_UI_PID=
ZT_UI_DISPLAY=
ZT_UI_DRIVER=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/ui_driver.py
ZT_UI_MESSAGE_BUSY="VELEC_00174: velzark_ui is already running.  Exit."

# Python with the distribution's accessibility and X modules.
ZT_UI_PYTHON=/usr/bin/python3

zt_ui_require() {
  ZT_UI=${ZT_UI:-$ZT_BUILD/bin/velzark_ui}
  # In a sanitizer build the toolkit's own memory, kept until exit by design,
  # is no leak of ours: the program runs without the leak check.
  ZT_UI_RUN=(env "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" "$ZT_UI")
  local missing=
  [ -x "$ZT_UI" ] || missing+=" $ZT_UI"
  command -v Xvfb >/dev/null || missing+=" Xvfb"
  command -v dbus-daemon >/dev/null || missing+=" dbus-daemon"
  "$ZT_UI_PYTHON" -c 'import pyatspi, Xlib' 2>/dev/null || missing+=" python3-pyatspi/python3-xlib"
  if [ -n "$missing" ]; then
    zt_log "SKIP: ${0##*/}: no display server can be made (missing:$missing)"
    exit 77
  fi
}

# zt_ui_install NAME: the built data files where the program looks for them.
zt_ui_install() {
  local data
  data=$(zt_ns_path "$1" "$ZT_VERSION_ROOT/data")
  cp "$ZT_BUILD"/data/*.png "$data"/ || zt_fail "no built images in $ZT_BUILD/data"
  if [ -d "$ZT_BUILD/locale" ]; then cp -r "$ZT_BUILD/locale" "$data"/; fi
}

zt_ui_display_up() { [ -s "$ZT_TMP/ui-display" ]; }
zt_ui_bus_up() { [ -S "$ZT_TMP/ui-bus" ]; }

# zt_ui_session NAME: Xvfb (on a display number it picks itself) and a session
# bus inside the namespaces, and the environment that reaches them.
zt_ui_session() {
  local name=$1
  mkdir -p "$ZT_TMP/home" "$ZT_TMP/run"
  chmod 0700 "$ZT_TMP/run"
  zt_ns_spawn "$name" "$ZT_TMP/xvfb.log" Xvfb -displayfd 9 -nolisten tcp -screen 0 1024x768x24 \
    9>"$ZT_TMP/ui-display"
  local xvfb=$ZT_PID
  zt_wait_for 20 zt_ui_display_up || zt_fail "Xvfb did not start: $(cat "$ZT_TMP/xvfb.log")"
  ZT_UI_DISPLAY=$(tr -dc 0-9 <"$ZT_TMP/ui-display")
  # Ended before the namespaces go, so that it removes its lock file itself.
  ZT_CLEANUP+=("kill -TERM $xvfb 2>/dev/null; sleep 0.3; rm -f /tmp/.X$ZT_UI_DISPLAY-lock")
  zt_ns_spawn "$name" "$ZT_TMP/bus.log" dbus-daemon --session --nofork --nopidfile \
    --address="unix:path=$ZT_TMP/ui-bus"
  zt_wait_for 10 zt_ui_bus_up || zt_fail "session bus did not start: $(cat "$ZT_TMP/bus.log")"
  export DISPLAY=":$ZT_UI_DISPLAY"
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$ZT_TMP/ui-bus"
  export HOME="$ZT_TMP/home" XDG_CONFIG_HOME="$ZT_TMP/home/.config"
  export XDG_RUNTIME_DIR="$ZT_TMP/run" GSETTINGS_BACKEND=memory
  export LD_LIBRARY_PATH="$ZT_BUILD/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
  unset NO_AT_BRIDGE
  zt_log "display :$ZT_UI_DISPLAY and session bus up"
}

# zt_ui_start NAME [ARGS...]: the program in the background; waits for its pid
# file and leaves its pid in ZT_UI_PID.
zt_ui_start() {
  local name=$1
  shift
  zt_ns_spawn "$name" "$ZT_TMP/ui-start.log" "${ZT_UI_RUN[@]}" "$@"
  ZT_UI_PID=$ZT_PID
  zt_wait_for 20 zt_ui_holds_pid_file "$name" ||
    zt_fail "velzark_ui did not take its pid file: $(cat "$ZT_TMP/ui-start.log")"
}

zt_ui_holds_pid_file() {
  [ "$(cat "$(zt_var "$1")/velzark_ui.pid" 2>/dev/null)" == "$ZT_UI_PID" ]
}

zt_ui_alive() { kill -0 "$ZT_UI_PID" 2>/dev/null; }

# zt_ui NAME DRIVER-ARGS...: ui_driver.py against the running program.
zt_ui() {
  local name=$1
  shift
  zt_ns_exec "$name" "$ZT_UI_PYTHON" "$ZT_UI_DRIVER" --pid "$ZT_UI_PID" "$@"
}

# zt_ui_build_host SETTING: "HOST:PORT" of one of the build's server settings
# (ZARK_ACCOUNT_SITE, ZARK_SIGNAL_SERVER, ZARK_REPORT_SERVER).
zt_ui_build_host() {
  local build_h=$ZT_BUILD/generated/zark_build.h h
  h=$(sed -n "s/^#define $1 \"\\(.*\\)\"\$/\\1/p" "$build_h")
  [ -n "$h" ] || zt_fail "no $1 in $build_h"
  echo "$h"
}

# zt_ui_trust_ca NAME: the program in NAME trusts only the test CA
# ($ZT_TMP/ca.pem): GLib's TLS reads the system bundle, which is replaced in
# NAME's mount namespace only.
zt_ui_trust_ca() {
  zt_ns_exec "$1" mount --bind "$ZT_TMP/ca.pem" /etc/ssl/certs/ca-certificates.crt ||
    zt_fail "test CA bundle"
}

# zt_ui_web NAME: ui_web_fixture.py inside NAME's namespaces as the account
# site, the signalling server's country list and the report server: the
# three built-in host names point at its loopback there, and the program
# trusts a throwaway CA that signed its certificate (the bundle is replaced
# in NAME's mount namespace only). Its request log is $ZT_TMP/web.log.
zt_ui_web() {
  local name=$1 setting hosts=() ports=() h port
  for setting in ZARK_ACCOUNT_SITE ZARK_SIGNAL_SERVER ZARK_REPORT_SERVER; do
    h=$(zt_ui_build_host "$setting") || exit 1
    hosts+=("${h%:*}")
    ports+=("${h##*:}")
  done
  zt_test_ca "velzark ui test CA" "${hosts[@]}"
  # GLib resolves with AI_ADDRCONFIG, which finds no IPv4 address while the
  # namespace has nothing but loopback: a TEST-NET address on a veth pair
  # whose both ends stay inside the namespace counts, and nothing is sent to it.
  ip -n "${ZT_NETNS[$name]}" link add ui-a type veth peer name ui-b || zt_fail "veth pair"
  ip -n "${ZT_NETNS[$name]}" addr add 198.51.100.2/24 dev ui-a
  ip -n "${ZT_NETNS[$name]}" link set ui-a up
  ip -n "${ZT_NETNS[$name]}" link set ui-b up
  zt_hosts_point "$(printf '127.0.0.1 %s\n' "${hosts[@]}")" "$name"
  zt_ui_trust_ca "$name"
  local fixture
  fixture=$(dirname "$ZT_UI_DRIVER")/ui_web_fixture.py
  for port in $(printf '%s\n' "${ports[@]}" | sort -u); do
    rm -f "$ZT_TMP/web-ready-$port"
    zt_ns_spawn "$name" "$ZT_TMP/web-$port.log" "$ZT_UI_PYTHON" "$fixture" 127.0.0.1 "$port" \
      "$ZT_TMP/server.pem" "$ZT_TMP/server.key" "$ZT_TMP/web-ready-$port"
    zt_wait_for 10 test -e "$ZT_TMP/web-ready-$port" ||
      zt_fail "web fixture on port $port: $(cat "$ZT_TMP/web-$port.log")"
  done
}

# zt_ui_web_log: every request the web fixture has had.
zt_ui_web_log() { cat "$ZT_TMP"/web-*.log 2>/dev/null; }
