#!/usr/bin/env bash
# velzarkctl against running daemons: the client daemon "cli" of
# zt_tunnel_world (a real exit node in KR behind the reference signalling
# server) with a fake privileged service on its velzark_srv.sock that answers
# the status query from the daemon's pid file. Checks, in this order:
#   - status without a service says so and still shows the status file;
#   - status with the service: running, server mode, listening (text, JSON);
#   - connect KR --wait: progress, connected with the tunnel addresses of
#     the status file, routes in place; status shows them; disconnect --wait
#     serves again and leaves nothing behind;
#   - connect FR --wait: the daemon's client fails, velzarkctl learns it from
#     the status file's client_error, says so with status 5 and stops client
#     mode again;
#   - connect and disconnect without --wait send their datagrams;
#   - connect --wait to a daemon that does not act (stopped) times out with
#     status 4 and sends client_stop;
#   - another user: not permitted (status 3), and status says so;
#   - a bad country code (2); a dead daemon, with its socket left behind and
#     with no socket (1); status then says the daemon is not running;
#   - a daemon started with -u nobody takes commands from nobody only.
# Usage: test_velzarkctl.sh BUILD_DIR
# Not pipefail: the namespace helpers of lib.sh are not written for it.
set -eu

. "$(dirname "$0")/lib.sh"
zt_init "$1"

VELZARKCTL=${VELZARKCTL:-$ZT_BUILD/bin/velzarkctl}
[ -x "$VELZARKCTL" ] || zt_fail "velzarkctl is not built"
command -v setpriv >/dev/null || zt_fail "setpriv is missing"

zt_tunnel_world
cli_var=$(zt_var cli)

# ctl [--as USER] ARGS...: velzarkctl inside cli; its exit status in CTL_RC,
# its standard output in CTL_OUT and error in CTL_ERR.
ctl() {
  local as=()
  if [ "$1" = --as ]; then
    as=(setpriv --reuid="$2" --regid="$(id -g "$2")" --clear-groups)
    shift 2
  fi
  CTL_RC=0
  zt_ns_exec cli "${as[@]}" "$VELZARKCTL" "$@" >"$ZT_TMP/ctl.out" 2>"$ZT_TMP/ctl.err" || CTL_RC=$?
  CTL_OUT=$(cat "$ZT_TMP/ctl.out")
  CTL_ERR=$(cat "$ZT_TMP/ctl.err")
}

# expect_ctl WHAT RC OUT_REGEX ERR_REGEX: the last ctl run ended with RC and
# its outputs match (grep -E over the whole text; "" matches anything).
expect_ctl() {
  if [ "$CTL_RC" != "$2" ] || ! grep -qE -- "$3" <<<"$CTL_OUT" || ! grep -qE -- "$4" <<<"$CTL_ERR"; then
    zt_log "exit status $CTL_RC (expected $2)"
    zt_log "stdout: $CTL_OUT"
    zt_log "stderr: $CTL_ERR"
    zt_fail "$1"
  fi
  zt_log "ok: $1"
}

# json_fields NAME[.NAME]...: members of the JSON object in CTL_OUT as Python
# prints them (True, None, text), joined by "/".
json_fields() {
  python3 -c '
import json, sys
top = json.loads(sys.argv[1])
values = []
for path in sys.argv[2:]:
    v = top
    for k in path.split("."):
        v = v[k]
    values.append(str(v))
print("/".join(values))' "$CTL_OUT" "$@"
}

# ==== no service ===================================================================
# The status file follows the daemon within a second.
zt_check "cli serves" zt_wait_for 5 zt_status_is cli server_listening true
ctl status
expect_ctl "status without a service" 0 \
  '^service: +not running$' ''
expect_ctl "status without a service still shows the daemon's file" 0 \
  '^mode: +server$' ''

# ==== the fake service ===============================================================
cat >"$ZT_TMP/fake_srv.py" <<'PY'
# Answers the status query (code 0) and ping (3) as the privileged service
# does, judging the daemon by its pid file; other codes get no reply.
import os, socket, sys

path = sys.argv[1]
pid_file = os.path.join(os.path.dirname(path), "velzark.pid")
try:
    os.unlink(path)
except FileNotFoundError:
    pass
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(path)
server.listen(32)
server.settimeout(600)
print("service ready", flush=True)

def daemon_status():
    try:
        with open(pid_file) as f:
            os.kill(int(f.read()), 0)
        return 200
    except PermissionError:
        return 200
    except (OSError, ValueError):
        return 404

for _ in range(1000):
    conn, _ = server.accept()
    with conn:
        conn.settimeout(3)
        request = conn.recv(4096)
        print("request %r" % request, flush=True)
        if request[:1] == b"\0":
            conn.sendall(b"\0-s %d" % daemon_status())
        elif request[:1] == b"\3":
            conn.sendall(b"\3-s 200")
PY
zt_ns_spawn cli "$ZT_TMP/fake_srv.log" python3 -u "$ZT_TMP/fake_srv.py" \
  "$ZT_VERSION_ROOT/var/velzark_srv.sock"
srv_pid=$ZT_PID
zt_wait_for 10 grep -q "service ready" "$ZT_TMP/fake_srv.log" || zt_fail "fake service did not start"

ctl status
expect_ctl "status: service and daemon running" 0 '^service: +running$' ''
expect_ctl "status: daemon running" 0 '^daemon: +running$' ''
expect_ctl "status: server mode, listening" 0 '^listening: +yes$' ''
zt_check "the status query was the single byte 0" grep -qF "request b'\\x00'" "$ZT_TMP/fake_srv.log"
ctl status --json
expect_ctl "status --json" 0 '^\{.*\}$' ''
zt_expect_eq "$(json_fields service daemon mode connected)" \
  "running/running/server/False" "status --json: service, daemon, mode, connected"

# ==== connect KR --wait, disconnect --wait ===============================================
zt_wait_for 20 zt_exit_listening || zt_fail "the exit node does not listen"
ctl connect KR --wait
expect_ctl "connect KR --wait" 0 \
  '^connected through an exit node in KR: tunnel 10\.155\.[0-9]+\.[0-9]+ -> 10\.155\.0\.1$' \
  '\] client_start KR sent, waiting up to 90 s$'
local_ip=$(zt_status_value cli client_local_ip)
expect_ctl "connect names the status file's tunnel address" 0 "tunnel $(zt_re "$local_ip") -> " \
  '\] connected: tunnel'
zt_check "client_connected in the status file" zt_status_is cli client_connected true
tun=$(zt_tun_with_address cli "$local_ip")
zt_check "routes of the connected client" zt_wait_for 10 zt_connected_routes "$tun"

ctl status
expect_ctl "status: client mode" 0 '^mode: +client$' ''
expect_ctl "status: connected with its tunnel" 0 \
  "^tunnel: +$(zt_re "$local_ip") -> 10\\.155\\.0\\.1\$" '^$'
expect_ctl "status: the tunnel between our daemons is encrypted" 0 '^encrypted: +yes$' '^$'
ctl --json status
zt_expect_eq "$(json_fields mode connected encrypted reconnecting client_error tunnel.local tunnel.peer)" \
  "client/True/True/False/0/$local_ip/10.155.0.1" "status --json while connected"

ctl disconnect --wait --json
expect_ctl "disconnect --wait --json" 0 '"serving":true' 'serving as an exit node again'
zt_check "disconnect --json: ok" test "$(json_fields ok)" = True
zt_expect_left_client_mode "disconnect --wait"
zt_check "server_listening after disconnect --wait" zt_status_is cli server_listening true

# ==== a country without exit nodes ======================================================
zt_mark_log cli
ctl connect FR --wait --timeout 60
expect_ctl "connect FR --wait fails" 5 '^$' \
  '^velzarkctl: connect to FR failed: the daemon reports that its client failed to connect to an exit node: .+; client_stop sent$'
zt_expect_logged cli "Peer client failed to connect to the peer server." 1
zt_expect_logged cli "Stopping the client mode." 5
zt_check "serving again after the failed connect" zt_wait_for 10 zt_status_is cli server_running true

# ==== without --wait ==================================================================
starts=$(zt_log_count cli "zark_ctl client_start JP")
stops=$(zt_log_count cli "zark_ctl client_stop")
ctl connect jp
expect_ctl "connect jp without --wait" 0 '^client_start JP sent to the daemon$' '^$'
zt_wait_log_count cli "zark_ctl client_start JP" $((starts + 1)) 5
ctl disconnect
expect_ctl "disconnect without --wait" 0 '^client_stop sent to the daemon$' '^$'
zt_wait_log_count cli "zark_ctl client_stop" $((stops + 1)) 5
zt_check "serving again after disconnect" zt_wait_for 10 zt_status_is cli client_running false

# ==== a daemon that does not act: time-out ================================================
kill -STOP "$ZT_CLI_PID"
ZT_CLEANUP+=("kill -CONT $ZT_CLI_PID 2>/dev/null")
stops=$(zt_log_count cli "zark_ctl client_stop")
ctl connect KR --wait --timeout 2
kill -CONT "$ZT_CLI_PID"
expect_ctl "connect --wait to a stopped daemon times out" 4 '' \
  '^velzarkctl: connect to KR timed out after 2 s; client_stop sent$'
zt_wait_log_count cli "zark_ctl client_stop" $((stops + 1)) 10
zt_check "serving again after the time-out" zt_wait_for 20 zt_status_is cli server_listening true

# ==== another user ======================================================================
ctl --as daemon disconnect
expect_ctl "another user may not send" 3 '' \
  '^velzarkctl: not permitted to control the daemon \(velzark\.sock is owned by uid 0 with mode 600\)$'
ctl --as daemon --json status
zt_expect_eq "$(json_fields service)" "not_permitted" "status as another user: service not permitted"

# ==== bad input and a dead daemon =========================================================
ctl connect K1
expect_ctl "bad country code" 2 '' "^velzarkctl: bad country code 'K1': two letters"

zt_daemon_kill "$ZT_CLI_PID"
ctl status
expect_ctl "status: dead daemon" 0 '^daemon: +not running$' ''
expect_ctl "status: no mode for a dead daemon" 0 '^mode: +none$' ''
ctl connect KR --wait
expect_ctl "connect to a dead daemon (socket left behind)" 1 '' \
  '^velzarkctl: the daemon is not running \(VELEC_00132: connect\(2\) failed: 111 Connection refused\)$'
rm -f "$cli_var/velzark.sock"
ctl disconnect
expect_ctl "disconnect without a control socket" 1 '' \
  '^velzarkctl: the daemon is not running \(velzark\.sock does not exist\)$'

# ==== the daemon's -u user may send ==========================================================
zt_daemon_start cli -r -u nobody
stops=$(zt_log_count cli "zark_ctl client_stop")
ctl --as nobody disconnect
expect_ctl "the -u user may send" 0 '^client_stop sent to the daemon$' '^$'
zt_wait_log_count cli "zark_ctl client_stop" $((stops + 1)) 5
ctl --as daemon disconnect
expect_ctl "a user other than the -u user may not" 3 '' \
  '^velzarkctl: not permitted to control the daemon \(velzark\.sock is owned by uid 65534 with mode 600\)$'

kill -KILL "$srv_pid" 2>/dev/null || true
wait "$srv_pid" 2>/dev/null || true
zt_expect_clean_logs exit
zt_pass
