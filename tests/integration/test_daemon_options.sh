#!/usr/bin/env bash
# The daemon's command line: usage text, unknown letters and missing
# arguments (texts, streams, exit statuses), the -c toggle with -C, and -v.
# Usage: test_daemon_options.sh BUILD_DIR
set -uo pipefail
. "$(dirname "$0")/lib.sh"
zt_init "$1"

usage='Usage: velzark [options]
Options:
  -c              Enable the peer client.
  -C <cc>         Specify the country code.
  -h              Show this help message and exit.
  -r              Redirect stdout and stderr to log file.
  -u <username>   Specify the owner for unix-domain socket.
  -v              Increase verbosity.'

zt_ns_create opt

# run_cli WORDS...: the daemon in the foreground; sets out, err and rc.
run_cli() {
  zt_ns_exec opt "$ZT_VELZARK" "$@" >"$ZT_TMP/out" 2>"$ZT_TMP/err"
  rc=$?
  out=$(cat "$ZT_TMP/out")
  err=$(cat "$ZT_TMP/err")
}

run_cli -h
zt_expect_eq "$rc" 0 "-h exits with status 0"
zt_expect_eq "$out" "$usage" "-h prints the usage text on stdout"
zt_expect_eq "$err" "" "-h writes nothing on stderr"

run_cli -c -x
zt_expect_eq "$rc" 0 "unknown option exits with status 0"
zt_expect_eq "$err" "illegal option -- x" "unknown option is named on stderr"
zt_expect_eq "$out" "$usage" "unknown option prints the usage text"

run_cli -C
zt_expect_eq "$rc" 0 "missing argument exits with status 0"
zt_expect_eq "$err" "option requires an argument -- C" "missing argument is named on stderr"
zt_expect_eq "$out" "$usage" "missing argument prints the usage text"

run_cli -r -u
zt_expect_eq "$err" "option requires an argument -- u" "missing -u argument"

# None of these may have started anything.
zt_check "no working directory made by the command-line errors" \
  test ! -e "$(zt_var opt)"

# Start mode: the start-up command reaches the command handler. (Which
# country it carries shows only at the signalling server: test_client_kill.sh
# starts a client daemon with -c -C KR and sees it ask for KR.)
start_mode_case() {
  local want=$1
  shift
  zt_daemon_start opt -r "$@"
  local pid=$ZT_PID
  zt_wait_log opt "$(zt_log_line zark "[INFO] " "$want")"
  zt_daemon_kill "$pid"
  # A killed client daemon leaves client mode on for the next start to
  # resume; each case here starts as on a machine where none was on.
  rm -f "$(zt_var opt)/velzark_client.json"
}
start_mode_case 'Starting the server mode\.'
start_mode_case 'Starting the client mode\.' -c
start_mode_case 'Starting the client mode\.' -c -C KR
start_mode_case 'Starting the client mode\.' -C KR -c -C US
start_mode_case 'Starting the server mode\.' -c -c

# -cvv: client mode and verbosity 4, so the raw dump of each datagram shows.
zt_daemon_start opt -cvvr
pid=$ZT_PID
zt_wait_log opt "$(zt_log_line zark "[INFO] " 'Starting the client mode\.')"
zt_ctl opt 1 client_stop || zt_fail "send"
zt_wait_log opt "$(zt_log_line ipc "[DEBUG]" 'rx\| .x01client_stop')"
zt_daemon_kill "$pid"

# Default verbosity: no debug lines at all.
zt_daemon_start opt -r
pid=$ZT_PID
zt_ctl opt 1 client_stop || zt_fail "send"
zt_wait_log opt "$(zt_log_line zark "[INFO] " 'Starting the server mode\.')"
zt_wait_log opt 'zark_ctl client_stop'
zt_check "no debug lines at verbosity 2" \
  bash -c "! grep -q 'DEBUG' '$(zt_var opt)/velzark_stdout.txt'"
zt_daemon_kill "$pid"

zt_pass
