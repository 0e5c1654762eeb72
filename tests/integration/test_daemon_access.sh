#!/usr/bin/env bash
# Who may steer the daemon, whatever the umask it was started with. Under
# umask 000 the control socket is 0600 and the status file 0644. A user who
# is neither root nor the socket's owner is kept out by the socket's mode;
# where that mode was loosened by hand, the sender's credentials still get
# the datagram logged and dropped, and the status file shows no change. The
# same datagram from root, or from the owner named with -u, is obeyed.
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
zt_pass
