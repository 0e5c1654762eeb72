#!/usr/bin/env bash
# A connection that lasts, in the topology of test_client_mode.sh
# (zt_tunnel_world in lib.sh) with a second exit node in KR ("exit2"):
#   - the exit node in use is killed while the client fetches pages in a
#     loop: the client notices, reconnects through the other exit node with
#     the same TUN device and address, and the status file says
#     "client_reconnecting" meanwhile; the loop's longest gap is printed;
#     nothing from the client's uplink reaches any host but the signalling
#     server, the TURN host and the exit nodes during the outage;
#   - the client's gateway changes while connected (the old one goes away):
#     the routes around the tunnel follow the new gateway and traffic flows;
#   - the client daemon is stopped (SIGSTOP) and continued, as after a
#     sleep: traffic flows again;
#   - "client_stop" during it all brings the direct path back.
# Usage: test_client_reconnect.sh BUILD_DIR
# SLEEP_SECS (default 20) is how long the daemon stays stopped; 120 stands
# for a laptop's lid closed for two minutes (run by hand; too long for CI).
# Not pipefail: the namespace helpers of lib.sh are not written for it.
set -eu

. "$(dirname "$0")/lib.sh"
zt_init "$1"
command -v nft >/dev/null || zt_fail "nft is missing"

zt_tunnel_world

EXIT2_IP=192.0.2.140
EXIT2_GW=192.0.2.129
CLI_GW2=198.51.100.2
cli_ip=$ZT_CLI_IP

# ---- the second exit node in KR, on a link of its own --------------------------
zt_ns_create exit2
zt_router_link exit2 "$EXIT2_IP" "$EXIT2_GW" "" 25
zt_ns_exec exit2 mount --bind "$ZT_TMP/hosts" /etc/hosts
zt_daemon_start exit2 -r
EXIT2_PID=$ZT_PID
zt_check "the second exit node listens in KR" \
  zt_wait_for 20 zt_exit_listens_at_least "$EXIT2_IP" KR 1

# Every packet the client's uplink sends past the hub to anyone but the
# tunnel's own peers counts.
zt_ns_exec hub nft -f - <<EOF
table ip zt_leak {
  chain forward {
    type filter hook forward priority 0;
    ip saddr $cli_ip ip daddr != { $ZT_SIG_IP, $ZT_TURN_IP, 192.0.2.0/24 } counter
  }
}
EOF
leaked() { zt_ns_exec hub nft list table ip zt_leak | sed -n 's/.* counter packets \([0-9]*\) .*/\1/p'; }

# until SECONDS CMD...: CMD succeeds within SECONDS of wall time (each try of
# CMD is bounded itself).
until_secs() {
  local end=$(($(date +%s) + $1))
  shift
  while [ "$(date +%s)" -lt "$end" ]; do
    "$@" && return 0
    sleep 0.2
  done
  "$@"
}

# The exit node that carries the client's traffic: the web host sees its
# address.
exit_in_use() { zt_curl cli --max-time 5 "http://$ZT_WEB_IP:8080/" 2>/dev/null | sed -n 's/^hello //p'; }

# ==== the exit node in use dies ================================================
zt_start_client KR
local_ip=$ZT_LOCAL_IP
tun=$ZT_TUN
first=$(exit_in_use)
case $first in
  "$ZT_EXIT_IP") victim=$ZT_EXIT_PID other=$EXIT2_IP ;;
  "$EXIT2_IP") victim=$EXIT2_PID other=$ZT_EXIT_IP ;;
  *) zt_fail "traffic leaves through neither exit node: '$first'" ;;
esac
zt_log "connected through $first"
zt_expect_eq "$(leaked)" 0 "nothing left around the tunnel before the loss"

# A fetch every 0.2 s, each line "TIME ok|fail", for about 25 s at most.
loop_out=$ZT_TMP/loop.txt
(
  for _ in $(seq 1 125); do
    if zt_curl cli --connect-timeout 1 --max-time 1 "http://$ZT_WEB_IP:8080/" >/dev/null 2>&1; then
      echo "$(zt_now) ok"
    else
      echo "$(zt_now) fail"
    fi
    [ -e "$ZT_TMP/loop.stop" ] && break
    sleep 0.2
  done
) >"$loop_out" &
loop_pid=$!
ZT_CLEANUP+=("kill $loop_pid 2>/dev/null || true")
sleep 1
t0=$(zt_now)
zt_daemon_kill "$victim"
# The reconnect may take a tenth of a second: the status file's
# "client_reconnecting" is too brief to poll for, the log line is not.
zt_wait_log cli "The exit node $(zt_re "$first") stopped answering; looking for another" 10 ||
  zt_fail "the loss was not noticed"
zt_log "loss to notice: $(zt_since "$t0") s"
zt_wait_log cli "Reconnected through the exit node $(zt_re "$other")" 30 || zt_fail "no reconnect"
zt_log "loss to reconnected: $(zt_since "$t0") s"
zt_check "client_connected" zt_wait_for 5 zt_status_is cli client_connected true
zt_log "loss to connected again: $(zt_since "$t0") s"
zt_check "reconnecting over" zt_status_is cli client_reconnecting false
zt_expect_eq "$(exit_in_use)" "$other" "traffic leaves through the other exit node"
zt_expect_eq "$(zt_status_value cli client_local_ip)" "$local_ip" "the same tunnel address"
zt_check "the same device carries the half-default routes" zt_half_defaults_via "$tun"
zt_check "the new exit node is routed around the tunnel" zt_wait_for 5 zt_gw_route "$other"
zt_check "the lost exit node's route is gone" zt_wait_for 5 zt_no_route_to "$first"
loop_ok_last() { [ "$(tail -n 1 "$loop_out" | cut -d' ' -f2)" = ok ]; }
zt_check "the fetch loop succeeds after the loss" zt_wait_for 10 loop_ok_last
touch "$ZT_TMP/loop.stop"
wait "$loop_pid" || true
gap=$(awk '$2 == "ok" { if (last != "" && $1 - last > max) max = $1 - last; last = $1 }
           END { printf "%.1f", max }' "$loop_out")
zt_log "longest gap between successful fetches: $gap s"
zt_expect_eq "$(leaked)" 0 "nothing left around the tunnel during the outage"

# ==== the client's gateway changes ================================================
# The hub keeps the new address when the old one (the subnet's first) goes.
ip netns exec "$ZT_HUB" sysctl -qw net.ipv4.conf.vcli.promote_secondaries=1
ip -n "$ZT_HUB" addr add "$CLI_GW2/24" dev vcli
zt_ns_exec cli ip route replace default via "$CLI_GW2"
ip -n "$ZT_HUB" addr del "$ZT_CLI_GW/24" dev vcli
ZT_CLI_GW=$CLI_GW2
zt_check "the signalling server's route follows the gateway" zt_wait_for 10 zt_gw_route "$ZT_SIG_IP"
zt_check "the exit node's route follows the gateway" zt_wait_for 10 zt_gw_route "$other"
traffic_through() { [ "$(exit_in_use)" = "$1" ]; }
zt_check "traffic flows after the gateway change" until_secs 20 traffic_through "$other"
zt_expect_eq "$(leaked)" 0 "nothing left around the tunnel during the gateway change"

# ==== sleep =========================================================================
kill -STOP "$ZT_CLI_PID"
sleep "${SLEEP_SECS:-20}"
t0=$(zt_now)
kill -CONT "$ZT_CLI_PID"
some_traffic() { [ -n "$(exit_in_use)" ]; }
zt_check "traffic flows again after the sleep" until_secs 30 some_traffic
zt_log "continued to traffic: $(zt_since "$t0") s"
zt_expect_eq "$(leaked)" 0 "nothing left around the tunnel after the sleep"

zt_stop_client "client_stop after the reconnects"
zt_expect_direct "client_stop after the reconnects"
zt_ns_exec hub nft delete table ip zt_leak
zt_expect_clean_logs exit exit2 cli
zt_pass
