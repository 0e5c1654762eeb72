#!/usr/bin/env bash
# The daemon's life: working directory, pid file, status file at start, the
# single-instance guard, a restart after SIGKILL, and rotation of the output
# files with -r.
# Usage: test_daemon_lifecycle.sh BUILD_DIR
set -uo pipefail
. "$(dirname "$0")/lib.sh"
zt_init "$1"

zt_ns_create life
var=$(zt_var life)
zt_check "no working directory before the first start" test ! -e "$var"

zt_daemon_start life -r
first=$ZT_PID

zt_check "working directory created" test -d "$var"
zt_expect_eq "$(stat -c %a "$var")" 755 "working directory mode"
zt_expect_eq "$(cat "$var/velzark.pid")" "$first" "pid file holds the pid"
zt_expect_eq "$(stat -c %s "$var/velzark.pid")" "${#first}" "pid file has no newline"

printf '%s\n' '{' \
  '    "client_connected": false,' \
  '    "client_encrypted": false,' \
  '    "client_error": 0,' \
  '    "client_local_ip": "",' \
  '    "client_peer_ip": "",' \
  '    "client_reconnecting": false,' \
  '    "client_running": false,' \
  '    "server_listening": false,' \
  '    "server_running": false' \
  '}' >"$ZT_TMP/status.initial"
# Server mode starts right after the first write and shows within a second,
# so the file is caught either before or after that.
sed -e '/server_/s/false/true/' "$ZT_TMP/status.initial" >"$ZT_TMP/status.want"
status_is() { cmp -s "$ZT_TMP/status.$1" "$var/velzark_status.json"; }
# The two server flags may each have turned true already.
sed -e '/server_/s/false/\\(true\\|false\\)/' -e 's/^/^/' -e 's/$/$/' \
  "$ZT_TMP/status.initial" >"$ZT_TMP/status.pattern"
initial_lines() {
  [ "$(wc -l <"$var/velzark_status.json")" -eq 11 ] &&
    paste -d '\n' "$ZT_TMP/status.pattern" "$var/velzark_status.json" |
    while IFS= read -r re && IFS= read -r line; do
      printf '%s\n' "$line" | grep -q "$re" || exit 1
    done
}
zt_check "status file right after start is the initial lines" initial_lines
zt_check "status file shows server mode within five seconds" zt_wait_for 5 status_is want
zt_check "first start rotates nothing" \
  bash -c "! ls '$var' | grep -q -- '-[0-9]\{8\}-[0-9]\{6\}\.txt'"
zt_check "stdout file is written" test -s "$var/velzark_stdout.txt"
zt_check "stderr file exists" test -e "$var/velzark_stderr.txt"

# A marker in the first run's log tells the runs apart later.
zt_ctl life 1 "client_stop first_run_marker" || zt_fail "send"
zt_wait_log life 'zark_ctl client_stop first_run_marker'

# Second instance: refused, exit status 1, nothing of the first one touched.
cp "$var/velzark_stdout.txt" "$ZT_TMP/stdout.before"
zt_ns_exec life "$ZT_VELZARK" -r >"$ZT_TMP/second.out" 2>&1
rc=$?
zt_expect_eq "$rc" 1 "second instance exits with status 1"
zt_check "second instance says so" grep -qE \
  "$(zt_log_line os "[WARN] " 'velzark is already running\.  Exit\.')" "$ZT_TMP/second.out"
zt_expect_eq "$(cat "$var/velzark.pid")" "$first" "pid file untouched by the second instance"
zt_check "first instance still runs" kill -0 "$first"
zt_check "first instance's output not rotated" \
  grep -q first_run_marker "$var/velzark_stdout.txt"

# SIGKILL leaves the pid file and socket behind; a new start takes over at once.
zt_daemon_kill "$first"
zt_expect_eq "$(cat "$var/velzark.pid")" "$first" "killed daemon leaves its pid file"
stamp_before=$(date -u +%Y%m%d-%H%M%S)
zt_daemon_start life -r
second=$ZT_PID
stamp_after=$(date -u +%Y%m%d-%H%M%S)
zt_expect_eq "$(cat "$var/velzark.pid")" "$second" "restart rewrites the pid file"
zt_expect_eq "$(stat -c %s "$var/velzark.pid")" "${#second}" "rewritten pid file has no newline"

# Rotation: the first run's files moved to UTC-stamped names.
rotated_out=$(ls "$var" | grep -E '^velzark_stdout-[0-9]{8}-[0-9]{6}\.txt$')
rotated_err=$(ls "$var" | grep -E '^velzark_stderr-[0-9]{8}-[0-9]{6}\.txt$')
zt_expect_eq "$(echo "$rotated_out" | wc -l)" 1 "one rotated stdout file"
zt_expect_eq "${rotated_err#velzark_stderr-}" "${rotated_out#velzark_stdout-}" \
  "stdout and stderr rotated with the same stamp"
stamp=${rotated_out#velzark_stdout-}
stamp=${stamp%.txt}
in_range() { [[ ! "$1" < "$2" && ! "$1" > "$3" ]]; }
zt_check "stamp $stamp is the UTC start time ($stamp_before..$stamp_after)" \
  in_range "$stamp" "$stamp_before" "$stamp_after"
zt_check "rotated file holds the first run" grep -q first_run_marker "$var/$rotated_out"
zt_check "new stdout file starts afresh" \
  bash -c "! grep -q first_run_marker '$var/velzark_stdout.txt'"

# The stale socket was replaced: the new daemon hears commands.
zt_ctl life 1 "client_stop second_run_marker" || zt_fail "send to the new socket"
zt_wait_log life 'zark_ctl client_stop second_run_marker'
zt_check "status file rewritten by the new run" zt_wait_for 5 status_is want

zt_pass
