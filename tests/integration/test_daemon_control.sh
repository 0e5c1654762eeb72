#!/usr/bin/env bash
# The control socket: owner from -u, the exact log line of a received command,
# unknown commands and types, and malformed datagrams (empty, unknown type,
# over 1024 bytes, embedded zero byte), none of which may stop the daemon.
# Usage: test_daemon_control.sh BUILD_DIR
set -uo pipefail
. "$(dirname "$0")/lib.sh"
zt_init "$1"

zt_ns_create ctl
var=$(zt_var ctl)
zt_daemon_start ctl -r -u nobody
pid=$ZT_PID
zt_expect_eq "$(stat -c %U "$var/velzark.sock")" nobody "-u makes the user owner of the socket"
zt_expect_eq "$(stat -c %G "$var/velzark.sock")" root "the group stays"

send() { zt_ctl ctl "$@" || zt_fail "zark_ctl $*"; }
hex() { printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }

send 1 client_stop
zt_wait_log ctl "$(zt_log_line ipc "[INFO] " 'zark_ctl client_stop')"

send 1 client_start,KR
zt_wait_log ctl "$(zt_log_line ipc "[INFO] " 'zark_ctl client_start,KR')"
zt_wait_log ctl "$(zt_log_line zark "[INFO] " 'Starting the client mode\.')"

send 1 "reboot now"
zt_wait_log ctl "$(zt_log_line zark "[ERROR]" 'VELEC_00064: Unknown message reboot now')"

send 1 'client_start "KR'
zt_wait_log ctl "$(zt_log_line zark "[ERROR]" "VELEC_00063: Missing '\"'")"

send 3
zt_wait_log ctl "$(zt_log_line ipc "[INFO] " 'ping ')"
zt_wait_log ctl "$(zt_log_line zark "[ERROR]" 'VELEC_00065: Unknown message 3')"

# Malformed datagrams.
send -x ''
zt_wait_log ctl "$(zt_log_line ipc "[WARN] " 'VELEC_00301: Empty datagram without a message type dropped\.')"

send 9 hello
zt_wait_log ctl "$(zt_log_line ipc "[WARN] " 'VELEC_00302: Message of unknown type 9: hello')"
zt_wait_log ctl "$(zt_log_line zark "[ERROR]" 'VELEC_00065: Unknown message 9')"

send -x ff
zt_wait_log ctl "$(zt_log_line ipc "[WARN] " 'VELEC_00302: Message of unknown type -1: ')"
zt_wait_log ctl "$(zt_log_line zark "[ERROR]" 'VELEC_00065: Unknown message -1')"

send -n 2000 1 server_start
zt_wait_log ctl "$(zt_log_line ipc "[WARN] " 'VELEC_00303: Datagram of 2000 bytes cut to its first 1024 bytes\.')"
zt_wait_log ctl "$(zt_log_line ipc "[INFO] " 'zark_ctl server_starta{1011}')"
zt_wait_log ctl "$(zt_log_line zark "[ERROR]" 'VELEC_00064: Unknown message server_starta{1011}')"

send -x "01$(hex client_stop)00$(hex junk)"
zt_wait_log ctl "$(zt_log_line ipc "[WARN] " 'VELEC_00304: Message text ends at a zero byte after 11 bytes; .*')"
zt_check "text after the zero byte is never logged" \
  bash -c "! grep -q junk '$var/velzark_stdout.txt'"

# Still alive and still listening after all of that.
zt_check "daemon still runs" kill -0 "$pid"
send 1 client_stop
zt_wait_for 5 test "$(grep -c 'ipc  \[INFO\]  zark_ctl client_stop$' "$var/velzark_stdout.txt")" -eq 3 ||
  zt_fail "third client_stop not logged"
zt_check "no assertion report" bash -c "! grep -q 'assert fail' '$var/velzark_stdout.txt'"
zt_check "nothing on stderr" test ! -s "$var/velzark_stderr.txt"

# An owner that does not exist: logged, and the socket stays root's.
zt_daemon_kill "$pid"
zt_daemon_start ctl -r -u no_such_user_zq
pid=$ZT_PID
zt_expect_eq "$(stat -c %U "$var/velzark.sock")" root "unknown user leaves the socket to root"
zt_wait_log ctl "$(zt_log_line os "[ERROR]" 'VELEC_00316: No such user no_such_user_zq; velzark.sock stays owned by root\.')"
send 1 client_stop
zt_wait_log ctl 'zark_ctl client_stop'

zt_pass
