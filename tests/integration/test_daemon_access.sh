#!/usr/bin/env bash
# Who may steer the daemon, whatever the umask it was started with. Under
# umask 000 the control socket is 0600 and the status file 0644. A user who
# is neither root nor the socket's owner is kept out by the socket's mode;
# where that mode was loosened by hand, the sender's credentials still get
# the datagram logged and dropped, and the status file shows no change. The
# same datagram from root, or from the owner named with -u, is obeyed.
# Then the service (and the daemon it starts) under umask 000 and 077: the
# working directory 0755, the pid files and sockets 0600, the logs and the
# status file 0644, nothing writable by others, and velzarkctl works for the
# desktop user.
# Usage: test_daemon_access.sh BUILD_DIR
set -uo pipefail
. "$(dirname "$0")/lib.sh"
zt_init "$1"
command -v setpriv >/dev/null || zt_fail "setpriv is missing"

zt_ns_create acc
var=$(zt_var acc)
# zark_ctl where an unprivileged user may run it (the scratch directory is
# root's alone).
ctl=/opt/velzark/1.0.7/bin/zark_ctl
install -m 0755 "$ZT_CTL" "$(zt_ns_path acc "$ctl")" || zt_fail "copy zark_ctl"

# as_user USER CMD...: CMD inside the namespaces as USER, without root's
# groups.
as_user() {
  local user=$1
  shift
  zt_ns_exec acc setpriv --reuid="$user" --regid="$(id -g "$user")" --clear-groups -- "$@"
}
start_daemon() {
  umask 000
  zt_daemon_start acc -r "$@"
  umask 022
  pid=$ZT_PID
  zt_expect_eq "$(awk '/^Umask:/ { print $2 }' "/proc/$pid/status")" 0000 \
    "the daemon runs under umask 000"
}
client_started() { grep -c 'zark_ctl client_start,KR' "$var/velzark_stdout.txt"; }
# unchanged_after_a_write_period: the status file is still the one of a
# daemon doing nothing, after longer than it takes to show a change.
unchanged_after_a_write_period() {
  sleep 2
  zt_check "status file: client not running" zt_status_is acc client_running false
  zt_expect_eq "$(client_started)" 0 "no client_start reached the commands"
}

# --- modes under umask 000 ----------------------------------------------------
start_daemon
zt_expect_eq "$(stat -c '%a %U' "$var/velzark.sock")" "600 root" "control socket 0600, root's"
zt_expect_eq "$(stat -c %a "$var/velzark_status.json")" 644 "status file 0644"
zt_expect_eq "$(stat -c %a "$var")" 755 "its directory is not writable by others"
for f in velzark_stdout.txt velzark_stderr.txt; do
  zt_expect_eq "$(stat -c %a "$var/$f")" 644 "$f 0644"
done

# --- nobody is kept out by the socket's mode ---------------------------------
if as_user nobody "$ctl" 1 client_start,KR 2>"$ZT_TMP/ctl.err"; then
  zt_fail "nobody could send to a 0600 socket of root"
fi
zt_check "the sender is told why" grep -q "Permission denied" "$ZT_TMP/ctl.err"
unchanged_after_a_write_period

# --- with the mode loosened by hand, the credentials still keep nobody out ---
chmod 0666 "$var/velzark.sock"
as_user nobody "$ctl" 1 client_start,KR || zt_fail "nobody's datagram was not sent"
zt_wait_log acc "$(zt_log_line os "[WARN] " \
  "VELEC_00313: Datagram of 16 bytes from uid $(id -u nobody) \(pid [0-9]+\) dropped: only root and the socket's owner may steer the daemon\.")"
unchanged_after_a_write_period
zt_check "daemon still runs" kill -0 "$pid"

# The same datagram from root is obeyed: the check above would have seen it.
zt_ctl acc 1 client_start,KR || zt_fail "root's datagram was not sent"
zt_wait_log acc 'zark_ctl client_start,KR'
zt_check "root's client_start shows in the status file" \
  zt_wait_for 5 zt_status_is acc client_running true

# --- the owner named with -u is heard; others are not --------------------------
zt_daemon_kill "$pid"
start_daemon -u nobody
zt_expect_eq "$(stat -c '%a %U' "$var/velzark.sock")" "600 nobody" "control socket 0600, nobody's"
if as_user daemon "$ctl" 1 client_start,KR 2>/dev/null; then
  zt_fail "another user could send to nobody's 0600 socket"
fi
seen=$(client_started)
as_user nobody "$ctl" 1 client_start,KR || zt_fail "the owner's datagram was not sent"
zt_check "the owner's datagram is logged" \
  zt_wait_for 5 eval "[ \$(client_started) -gt $seen ]"
zt_check "the owner's client_start shows in the status file" \
  zt_wait_for 5 zt_status_is acc client_running true

# --- the service under umask 000 and 077: every file and socket --------------
# The working directory and everything in it get the same modes whatever the
# umask the service (and so the daemon it starts) was given; nothing is
# writable by others, the pid files and sockets are closed to them, and the
# desktop user can use velzarkctl.
velzarkctl=${VELZARKCTL:-$ZT_BUILD/bin/velzarkctl}
[ -x "$velzarkctl" ] || zt_fail "velzarkctl is not built"
daemon_up() {
  [ -S "$1/velzark.sock" ] && [ "$(stat -c %U "$1/velzark.sock")" = nobody ] &&
    [ -s "$1/velzark_status.json" ] && [ -e "$1/velzark_stdout.txt" ]
}
for mask in 000 077; do
  ns=m$mask
  zt_ns_create "$ns"
  v=$(zt_var "$ns")
  umask "$mask"
  zt_srv_start "$ns" -r -u nobody
  umask 022
  zt_expect_eq "$(awk '/^Umask:/ { print $2 }' "/proc/$ZT_PID/status")" "0$mask" \
    "the service runs under umask $mask"
  zt_check "umask $mask: the daemon is up" zt_wait_for 10 daemon_up "$v"
  daemon=$(zt_srv_daemon_pid "$ns")
  zt_expect_eq "$(awk '/^Umask:/ { print $2 }' "/proc/$daemon/status")" "0$mask" \
    "the daemon runs under umask $mask"
  while read -r f want; do
    zt_expect_eq "$(stat -c '%a %U' "$v/$f")" "$want" "umask $mask: $f"
  done <<'EOF'
. 755 root
velzark_srv.sock 600 nobody
velzark_srv.pid 600 root
velzark_srv_stdout.txt 644 root
velzark_srv_stderr.txt 644 root
velzark.sock 600 nobody
velzark.pid 600 root
velzark_status.json 644 root
velzark_stdout.txt 644 root
velzark_stderr.txt 644 root
velzark_ui.pid 600 nobody
velzark_ui_stdout.txt 644 nobody
velzark_ui_stderr.txt 644 nobody
EOF
  zt_expect_eq "$(find "$v" -perm /022 -printf '%P ')" "" "umask $mask: nothing writable by others"
  zt_check "umask $mask: server mode" zt_wait_for 10 zt_status_is "$ns" server_running true
  zt_ns_exec "$ns" setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups -- \
    "$velzarkctl" status >"$ZT_TMP/status.out" 2>&1 || true
  zt_check "umask $mask: velzarkctl as the desktop user sees the service" \
    grep -qE '^service: +running$' "$ZT_TMP/status.out"
  zt_check "umask $mask: ... and the daemon" grep -qE '^daemon: +running$' "$ZT_TMP/status.out"
  zt_check "umask $mask: ... and its mode" grep -qE '^mode: +server$' "$ZT_TMP/status.out"
done
zt_pass
