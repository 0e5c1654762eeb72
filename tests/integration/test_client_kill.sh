#!/usr/bin/env bash
# The daemon's client mode when a process dies, in the topology of
# test_client_mode.sh (zt_tunnel_world in lib.sh):
#   - the exit node is killed (SIGKILL) while the client is connected: the
#     client's traffic stays in the tunnel, so fetches from the web host fail
#     and not one packet from the client's own address reaches it, until
#     "client_stop" brings the direct path back;
#   - SIGTERM of a connected client daemon: exit status 0 within seconds,
#     velzark.pid removed, no tunnel route, no host route for the exit node
#     or the TURN host, no TUN device, no firewall table, no client record;
#   - SIGKILL of a client daemon started in client mode (-c -C KR, which
#     asks for KR): the TUN devices, and with them the half-default and IPv6
#     routes, are gone, but the firewall table stays and lets no direct
#     traffic out (test_client_block.sh follows the restart).
# Usage: test_client_kill.sh BUILD_DIR
# Not pipefail: the namespace helpers of lib.sh are not written for it.
set -eu

. "$(dirname "$0")/lib.sh"
zt_init "$1"
command -v nft >/dev/null || zt_fail "nft is missing"

zt_tunnel_world

web_ip=$ZT_WEB_IP
exit_ip=$ZT_EXIT_IP
cli_ip=$ZT_CLI_IP
cli_var=$(zt_var cli)
exit_var=$(zt_var exit)

# ==== the exit node dies while the client is connected ========================
zt_start_client KR
zt_expect_eq "$(zt_fetch)" "hello $exit_ip" "traffic leaves through the exit node"
# Every packet from the client's own address that reaches the web host counts.
zt_ns_exec web nft -f - <<EOF
table ip zt_leak {
  chain input {
    type filter hook input priority 0;
    ip saddr $cli_ip counter
  }
}
EOF
leaked() { zt_ns_exec web nft list table ip zt_leak | sed -n 's/.* counter packets \([0-9]*\) .*/\1/p'; }
requests=$(grep -c "^$cli_ip " "$ZT_TMP/web.log" || true)
zt_daemon_kill "$ZT_EXIT_PID"
# Fetches over about ten seconds: the ICE agent notices the silence and
# changes state meanwhile, and the traffic must stay in the tunnel all the same.
for attempt in 1 2 3; do
  if out=$(zt_curl cli --connect-timeout 3 --max-time 3 "http://$web_ip:8080/" 2>&1); then
    zt_fail "attempt $attempt: a fetch succeeded without the exit node: $out"
  fi
  sleep 1
done
zt_log "ok: no fetch succeeded for 3 attempts without the exit node"
zt_expect_eq "$(leaked)" 0 "no packet from the client's own address reached the web host"
zt_expect_eq "$(grep -c "^$cli_ip " "$ZT_TMP/web.log" || true)" "$requests" \
  "no request from the client's own address"
zt_check "half-default routes still lead into the tunnel" zt_half_defaults_via "$ZT_TUN"
zt_check "still client_running" zt_status_is cli client_running true
zt_stop_client "client_stop without the exit node"
zt_expect_direct "client_stop without the exit node"
zt_check "the leak counter counts direct traffic" test "$(leaked)" -gt 0
zt_ns_exec web nft delete table ip zt_leak

# ==== SIGTERM of a connected client ===============================================
zt_restart_exit
zt_start_client KR
# pid_ended PID: no process, or only its zombie (our child, not yet reaped).
pid_ended() { ! [ -e "/proc/$1" ] || grep -qE '^[0-9]+ \(.*\) Z' "/proc/$1/stat" 2>/dev/null; }
t0=$(zt_now)
kill -TERM "$ZT_CLI_PID"
zt_check "SIGTERM: the daemon ends" zt_wait_for 10 pid_ended "$ZT_CLI_PID"
zt_log "SIGTERM to the end of the process: $(zt_since "$t0") s"
rc=0
wait "$ZT_CLI_PID" || rc=$?
zt_expect_eq "$rc" 0 "SIGTERM: exit status"
zt_check "SIGTERM: velzark.pid removed" test ! -e "$cli_var/velzark.pid"
zt_expect_left_client_mode "SIGTERM"
zt_check "SIGTERM: no firewall table" eval '! zt_ns_exec cli nft list table inet velzark >/dev/null 2>&1'
zt_check "SIGTERM: no client record" test ! -e "$cli_var/velzark_client.json"
zt_expect_clean_logs cli

# ==== SIGKILL of a connected client =================================================
# This time the start-up command asks for client mode: the last -C counts.
zt_check "the exit node listens" zt_wait_for 20 zt_exit_listening
asked() { grep -c "Client $cli_ip asked for $1" "$ZT_TMP/signal.log" || true; }
asked_kr=$(asked KR)
asked_any=$(asked '')
t0=$(zt_now)
zt_daemon_start cli -r -C US -c -C KR
ZT_CLI_PID=$ZT_PID
zt_await_client "$t0"
zt_expect_eq "$(($(asked KR) - asked_kr)) $(($(asked '') - asked_any))" "1 1" \
  "the start-up command asked the signalling server once, for KR"
zt_expect_eq "$(zt_fetch)" "hello $exit_ip" "the start-up client carries traffic"
zt_daemon_kill "$ZT_CLI_PID"
zt_check "SIGKILL: no TUN device" zt_wait_for 5 zt_no_tun_device
zt_check "SIGKILL: no half-default or IPv6 tunnel route" zt_wait_for 5 zt_tunnel_routes_gone
zt_check "SIGKILL: the firewall table stays" zt_ns_exec cli nft list table inet velzark
zt_check "SIGKILL: the client record stays" test -s "$cli_var/velzark_client.json"
if out=$(zt_curl cli --connect-timeout 2 --max-time 3 "http://$web_ip:8080/" 2>&1); then
  zt_fail "SIGKILL of the client: a direct fetch succeeded: $out"
fi
zt_log "ok: SIGKILL of the client: no direct fetch"

zt_check "exit node still runs" kill -0 "$ZT_EXIT_PID"
zt_expect_clean_logs exit cli
zt_pass
