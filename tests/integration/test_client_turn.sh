#!/usr/bin/env bash
# The daemon's client mode through a TURN relay: the topology of
# test_client_mode.sh (zt_tunnel_world in lib.sh), but the router drops every
# packet between the client's and the exit node's networks, so the only path
# between the two daemons is coturn's relay.
# Checks: "client_start KR" connects over a relayed pair, with the
# half-default routes into the TUN device and the /32 routes through the
# original gateway for the signalling server, the exit node and the TURN host;
# the web host sees the exit node, a 2 MiB page crosses intact and passes the
# TURN server; the exit node's access log names the client's origin;
# "client_stop" removes every route and the device and serves again; the TURN
# password shows in no log.
# Usage: test_client_turn.sh BUILD_DIR
# Not pipefail: the namespace helpers of lib.sh are not written for it.
set -eu

. "$(dirname "$0")/lib.sh"
zt_init "$1"

zt_tunnel_world

# The router forwards nothing between the peers' links.
ip -n "$ZT_HUB" rule add from 198.51.100.0/24 to 192.0.2.0/24 blackhole priority 100
ip -n "$ZT_HUB" rule add from 192.0.2.0/24 to 198.51.100.0/24 blackhole priority 101
zt_check "no direct path between the peers" \
  bash -c "! nsenter --target ${ZT_HOLDER[cli]} --net ping -c 1 -W 1 $ZT_EXIT_IP >/dev/null"

# Bytes that reached the TURN server's interface so far.
turn_rx_bytes() { ip netns exec "${ZT_NETNS[turn]}" cat /sys/class/net/eth0/statistics/rx_bytes; }
turn_rx_0=$(turn_rx_bytes)

zt_start_client KR
zt_check "the selected pair is relayed" \
  bash -c "grep 'Selected local candidate:' '$(zt_var cli)/velzark_stdout.txt' | tail -n 1 | grep -q 'typ relay'"
zt_check "client_running true" zt_status_is cli client_running true
zt_check "server_running false" zt_status_is cli server_running false
zt_wait_log exit "Client $(zt_re "$ZT_LOCAL_IP") \\(origin $(zt_re "$ZT_CLI_IP")\\) assigned\\." 5

zt_expect_eq "$(zt_fetch)" "hello $ZT_EXIT_IP" "the web host sees the exit node as the source"
zt_web_big_file "$ZT_TMP/big.expected"
zt_curl cli -o "$ZT_TMP/big.got" "http://$ZT_WEB_IP:8080/big" || zt_fail "no 2 MiB page"
zt_check "2 MiB page through the relay intact" cmp -s "$ZT_TMP/big.expected" "$ZT_TMP/big.got"
turn_rx=$(($(turn_rx_bytes) - turn_rx_0))
zt_log "TURN server received $turn_rx bytes"
# The page reached the TURN server once from the exit node's side.
zt_check "the page went through the TURN server" test "$turn_rx" -ge "$ZT_WEB_BIG_SIZE"
zt_check "access log of the exit node: the client's origin" zt_wait_for 20 zt_access_has \
  " TCP $(zt_re "$ZT_CLI_IP") $(zt_re "$ZT_LOCAL_IP"):[0-9]+ -> $(zt_re "$ZT_WEB_IP"):8080\$"

zt_stop_client "client_stop"
zt_check "signalling server still pinned" zt_gw_route "$ZT_SIG_IP"
zt_expect_direct "after client_stop"

zt_check "TURN password not logged" bash -c "! grep -qrF -- '$ZT_TURN_PASSWORD' \
  '$(zt_var cli)' '$(zt_var exit)' '$ZT_TMP/signal.log'"
zt_expect_clean_logs exit cli
zt_pass
