#!/usr/bin/env bash
# Who may steer the daemon, whatever the umask it was started with. Under
# umask 000 the control socket is 0600 and the status file 0644. A user who
# is neither root nor the socket's owner is kept out by the socket's mode;
# where that mode was loosened by hand, the sender's credentials still get
# the datagram logged and dropped, and the status file shows no change. The
# same datagram from root, or from the owner named with -u, is obeyed.
# Then the service (and the daemon it starts) under umask 000 and 077, for a
# desktop user with a private group (ztdesk, known only inside those
# namespaces, whose /etc/passwd and /etc/group are bind-mounted test copies):
# the working directory 0755, the pid files and sockets 0600, the status
# file 0644, the daemon's and the service's logs 0640 with the user's group
# (they hold other people's addresses), the desktop program's files the
# user's alone, nothing else open to others; the desktop user reads the
# daemon's log and velzarkctl works for it, another user reads no log.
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
# No desktop user named (-u): nobody but root reads the logs.
for f in velzark_stdout.txt velzark_stderr.txt; do
  zt_expect_eq "$(stat -c %a "$var/$f")" 600 "$f 0600"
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
desk=ztdesk
{ cat /etc/passwd; echo "$desk:x:4242:4242::/nonexistent:/usr/sbin/nologin"; } >"$ZT_TMP/passwd"
{ cat /etc/group; echo "$desk:x:4242:"; } >"$ZT_TMP/group"
daemon_up() {
  [ -S "$1/velzark.sock" ] && [ "$(stat -c %u "$1/velzark.sock")" = 4242 ] &&
    [ -s "$1/velzark_status.json" ] && [ -e "$1/velzark_stdout.txt" ]
}
for mask in 000 077; do
  ns=m$mask
  zt_ns_create "$ns"
  zt_ns_exec "$ns" mount --bind "$ZT_TMP/passwd" /etc/passwd
  zt_ns_exec "$ns" mount --bind "$ZT_TMP/group" /etc/group
  v=$(zt_var "$ns")
  umask "$mask"
  zt_srv_start "$ns" -r -u "$desk"
  umask 022
  zt_expect_eq "$(awk '/^Umask:/ { print $2 }' "/proc/$ZT_PID/status")" "0$mask" \
    "the service runs under umask $mask"
  zt_check "umask $mask: the daemon is up" zt_wait_for 10 daemon_up "$v"
  daemon=$(zt_srv_daemon_pid "$ns")
  zt_expect_eq "$(awk '/^Umask:/ { print $2 }' "/proc/$daemon/status")" "0$mask" \
    "the daemon runs under umask $mask"
  # Names and groups as numbers: the ztdesk entries exist only inside.
  while read -r f want; do
    zt_expect_eq "$(stat -c '%a %u %g' "$v/$f")" "$want" "umask $mask: $f"
  done <<TABLE
. 755 0 0
velzark_srv.sock 600 4242 0
velzark_srv.pid 600 0 0
velzark_srv_stdout.txt 640 0 4242
velzark_srv_stderr.txt 640 0 4242
velzark.sock 600 4242 0
velzark.pid 600 0 0
velzark_status.json 644 0 0
velzark_stdout.txt 640 0 4242
velzark_stderr.txt 640 0 4242
velzark_ui.pid 600 4242 4242
velzark_ui_stdout.txt 600 4242 4242
velzark_ui_stderr.txt 600 4242 4242
TABLE
  zt_expect_eq "$(find "$v" -perm /022 -printf '%P ')" "" "umask $mask: nothing writable by others"
  zt_expect_eq "$(find "$v" -mindepth 1 -perm /004 -printf '%P ')" "velzark_status.json " \
    "umask $mask: nothing but the status file readable by others"
  zt_check "umask $mask: the desktop user reads the daemon's log" \
    zt_ns_exec "$ns" setpriv --reuid=4242 --regid=4242 --clear-groups -- \
    head -c 1 "$ZT_VERSION_ROOT/var/velzark_stdout.txt"
  if zt_ns_exec "$ns" setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups -- \
    head -c 1 "$ZT_VERSION_ROOT/var/velzark_stdout.txt" >/dev/null 2>&1; then
    zt_fail "umask $mask: another user read the daemon's log"
  fi
  zt_log "ok: umask $mask: another user reads no log"
  zt_check "umask $mask: server mode" zt_wait_for 10 zt_status_is "$ns" server_running true
  zt_ns_exec "$ns" setpriv --reuid=4242 --regid=4242 --clear-groups -- \
    "$velzarkctl" status >"$ZT_TMP/status.out" 2>&1 || true
  zt_check "umask $mask: velzarkctl as the desktop user sees the service" \
    grep -qE '^service: +running$' "$ZT_TMP/status.out"
  zt_check "umask $mask: ... and the daemon" grep -qE '^daemon: +running$' "$ZT_TMP/status.out"
  zt_check "umask $mask: ... and its mode" grep -qE '^mode: +server$' "$ZT_TMP/status.out"
done
zt_pass
