#!/usr/bin/env bash
# The daemon's client mode end to end: one daemon as an exit node in KR, one
# as the client whose IPv4 traffic it carries, a 'public' web host reachable
# over IPv4 and IPv6, the reference signalling server and coturn, all in
# network namespaces joined by a router (zt_tunnel_world in lib.sh).
# Checks, in this order:
#   - before client mode the client reaches the web host directly on both
#     address families, with the signalling server pinned through its gateway;
#   - "client_start KR": connected in the status file with both tunnel
#     addresses, the TUN device, the half-default routes into it, the /32
#     routes through the original gateway for the signalling server, the exit
#     node and the TURN host, IPv6 routed into a TUN device; the web host sees
#     the exit node, a 2 MiB page crosses intact, the exit node's access log
#     names the client's origin; curl -6 fails at once with a connect error;
#   - a second "client_start" keeps the running client and its country;
#   - "client_stop" removes every route and the device and serves again;
#   - a country without exit nodes fails without routes, and the firewall
#     table keeps direct traffic in until "client_stop";
#   - "client_stop" during negotiation and during the connection wait takes
#     effect at once.
# test_client_kill.sh covers dying processes, test_client_turn.sh the relay.
# Usage: test_client_mode.sh BUILD_DIR
# Not pipefail: the namespace helpers of lib.sh are not written for it.
set -eu

. "$(dirname "$0")/lib.sh"
zt_init "$1"

zt_tunnel_world

sig_ip=$ZT_SIG_IP
turn_ip=$ZT_TURN_IP
web_ip=$ZT_WEB_IP
exit_ip=$ZT_EXIT_IP
cli_ip=$ZT_CLI_IP
cli_ip6=$ZT_CLI_IP6
cli_var=$(zt_var cli)
exit_var=$(zt_var exit)

# ==== before client mode =======================================================
zt_check "client daemon in server mode" zt_wait_for 3 zt_status_is cli server_running true
zt_check "client_running false at start" zt_status_is cli client_running false
zt_check "signalling server pinned through the gateway" zt_wait_for 10 zt_gw_route "$sig_ip"
zt_check "no tunnel routes yet" zt_tunnel_routes_gone
zt_expect_direct "before client mode"

# ==== client_start KR ==========================================================
zt_start_client KR
zt_check "client_running true" zt_status_is cli client_running true
zt_check "server_running false" zt_status_is cli server_running false
zt_check "server_listening false" zt_wait_for 3 zt_status_is cli server_listening false
zt_check "client_local_ip is 10.155.X.Y ($ZT_LOCAL_IP)" \
  grep -qE '^10\.155\.([0-9]|[1-9][0-9]|1[0-9]{2}|2[0-4][0-9]|25[0-5])\.([0-9]|[1-9][0-9]|1[01][0-9]|12[0-7])$' \
  <<<"$ZT_LOCAL_IP"
zt_check "client_local_ip is not the peer address" test "$ZT_LOCAL_IP" != "$ZT_TUN_PEER"
zt_expect_eq "$(zt_status_value cli client_peer_ip)" "$ZT_TUN_PEER" "client_peer_ip"
zt_check "$ZT_TUN has the tunnel address pair" \
  zt_ns_exec cli sh -c "ip -4 -o addr show dev $ZT_TUN | grep -q ' inet $ZT_LOCAL_IP peer $ZT_TUN_PEER/32 '"
zt_check "$ZT_TUN has MTU 1000" \
  zt_ns_exec cli sh -c "ip -o link show dev $ZT_TUN | grep -q ' mtu 1000 '"
zt_check "the cli daemon left the signalling server's listen" \
  zt_wait_for 10 grep -q "Exit node $cli_ip stopped listening" "$ZT_TMP/signal.log"
zt_wait_log exit "Client $(zt_re "$ZT_LOCAL_IP") \\(origin $(zt_re "$cli_ip")\\) assigned\\." 5
zt_check "a direct pair was selected" \
  bash -c "grep 'Selected local candidate:' '$cli_var/velzark_stdout.txt' | tail -n 1 | grep -v 'typ relay' | grep -q ."

zt_expect_eq "$(zt_fetch)" "hello $exit_ip" "the web host sees the exit node as the source"
zt_web_big_file "$ZT_TMP/big.expected"
zt_curl cli -o "$ZT_TMP/big.got" "http://$web_ip:8080/big" || zt_fail "no 2 MiB page"
zt_check "2 MiB page through the tunnel intact" cmp -s "$ZT_TMP/big.expected" "$ZT_TMP/big.got"
zt_check "access log of the exit node: the client's origin" zt_wait_for 20 zt_access_has \
  " TCP $(zt_re "$cli_ip") $(zt_re "$ZT_LOCAL_IP"):[0-9]+ -> $(zt_re "$web_ip"):8080\$"

# IPv6 is not carried: refused at once (curl: 7, could not connect), not left
# to time out (28), and nothing reaches the web host.
requests6=$(grep -c "^$cli_ip6 " "$ZT_TMP/web.log" || true)
rc=0
out=$(zt_fetch6 2>&1) || rc=$?
zt_expect_eq "$rc" 7 "curl -6 while connected fails with a connect error ($out)"
zt_expect_eq "$(grep -c "^$cli_ip6 " "$ZT_TMP/web.log" || true)" "$requests6" \
  "no IPv6 request reached the web host while connected"

# ==== a second client_start keeps the client and its country =====================
asked=$(grep -c "Client $cli_ip asked for" "$ZT_TMP/signal.log" || true)
zt_mark_log cli
zt_ctl cli 1 "client_start JP" || zt_fail "zark_ctl client_start JP"
zt_expect_logged cli "Stopping the server mode." 5
zt_expect_logged cli "Already in the client mode." 5
sleep 2
zt_expect_not_logged cli "Starting the client mode."
zt_expect_eq "$(grep -c "Client $cli_ip asked for" "$ZT_TMP/signal.log" || true)" "$asked" \
  "no new exit node was asked for"
zt_check "still connected" zt_status_is cli client_connected true
zt_check "still client_running" zt_status_is cli client_running true
zt_expect_eq "$(zt_tun_with_address cli "$ZT_LOCAL_IP")" "$ZT_TUN" "the same TUN device"
zt_expect_eq "$(zt_status_value cli client_local_ip)" "$ZT_LOCAL_IP" "the same tunnel address"
zt_check "routes unchanged" zt_connected_routes "$ZT_TUN"
zt_expect_eq "$(zt_fetch)" "hello $exit_ip" "traffic still leaves through the exit node in KR"

# ==== client_stop ==================================================================
zt_stop_client "client_stop"
zt_check "signalling server still pinned" zt_gw_route "$sig_ip"
zt_check "the cli daemon listens as an exit node again" \
  zt_wait_for 20 zt_exit_listens_at_least "$cli_ip" US 2
zt_expect_direct "after client_stop"

# ==== a country without exit nodes =================================================
zt_mark_log cli
zt_ctl cli 1 "client_start FR" || zt_fail "zark_ctl client_start FR"
zt_expect_logged cli "Starting the client mode." 5
zt_expect_logged cli "Peer client failed to connect to the peer server." 20
zt_check "the signalling server had no exit node in FR" \
  grep -q "no exit node is listening in FR" "$ZT_TMP/signal.log"
zt_check "client_running true after the failure" zt_wait_for 3 zt_status_is cli client_running true
zt_check "client_connected false after the failure" zt_status_is cli client_connected false
zt_expect_left_client_mode "failed connection"
# The user still asked to be connected: nothing goes out directly.
if out=$(zt_curl cli --connect-timeout 2 --max-time 3 "http://$ZT_WEB_IP:8080/" 2>&1); then
  zt_fail "failed connection: a direct fetch succeeded: $out"
fi
zt_log "ok: failed connection: no direct fetch until client_stop"
zt_stop_client "client_stop after the failure"
zt_expect_direct "client_stop after the failure"

# ==== client_stop while the client negotiates or waits for the connection ======
# The hub drops everything between the client and both the exit node and the
# TURN server: the exchange through the signalling server works, no ICE check
# does. Each case restarts the exit node, so it listens.
block_peers() {
  local action=$1 prio=200 from to
  for from in 198.51.100.0/24 192.0.2.0/24 "$turn_ip/32"; do
    for to in 198.51.100.0/24 192.0.2.0/24 "$turn_ip/32"; do
      [ "$from" = "$to" ] && continue
      case "$from $to" in *198.51.100.0/24*) ;; *) continue ;; esac
      ip -n "$ZT_HUB" rule "$action" from "$from" to "$to" blackhole priority "$prio"
      prio=$((prio + 1))
    done
  done
}
block_peers add
# Each case sends "client_stop" once the client has reached that step; the
# stop must take effect within about two seconds.
# The client's candidate exchange has ended this often.
exchanges_ended() { grep -c ' Completed to gather the candidates\. (' "$cli_var/velzark_stdout.txt" || true; }
exchanges_ended_above() { [ "$(exchanges_ended)" -gt "$1" ]; }
signal_count() { grep -cF -- "$1" "$ZT_TMP/signal.log" || true; }
signal_count_above() { [ "$(signal_count "$1")" -gt "$2" ]; }
for case in negotiating connection-wait; do
  zt_restart_exit
  zt_mark_log cli
  connected_lines=$(signal_count "Client $cli_ip connected in KR")
  exchanges=$(exchanges_ended)
  zt_ctl cli 1 "client_start KR" || zt_fail "zark_ctl client_start"
  zt_expect_logged cli "Starting the client mode." 5
  if [ "$case" = connection-wait ]; then
    # The description is posted and the candidates are exchanged; the ICE
    # checks run into the blackhole.
    zt_wait_for 20 signal_count_above "Client $cli_ip connected in KR" "$connected_lines" ||
      zt_fail "$case: the client did not post its description"
    zt_wait_for 30 exchanges_ended_above "$exchanges" ||
      zt_fail "$case: the candidate exchange did not end"
    sleep 1
  fi
  t0=$(zt_now)
  zt_ctl cli 1 client_stop || zt_fail "zark_ctl client_stop"
  zt_expect_logged cli "Starting the server mode." 3
  zt_log "$case: client_stop took effect after $(zt_since "$t0") s"
  zt_expect_logged cli "Stopping the client mode." 0
  zt_expect_not_logged cli "Peer client failed to connect to the peer server."
  zt_check "$case: server_running" zt_wait_for 3 zt_status_is cli server_running true
  zt_check "$case: not connected" zt_status_is cli client_connected false
  zt_expect_left_client_mode "$case"
done
block_peers del

zt_check "exit node still runs" kill -0 "$ZT_EXIT_PID"
zt_expect_clean_logs exit cli
zt_pass
