#!/usr/bin/env bash
# Client mode's firewall table, in the topology of test_client_mode.sh
# (zt_tunnel_world in lib.sh):
#   - a hostile exit node (tools/zark_tunnel_client --exit, whose TUN device
#     zt0 writes whatever is sent into it toward the client): its SYNs to
#     the client's tunnel address, to its uplink address and, with
#     forwarding on, to a host behind the client are dropped; a reply to a
#     flow the client started passes; without the table the same SYN gets
#     an answer (the path is real);
#   - no on-link IPv6 host answers while connected;
#   - the client daemon run by the service, killed with SIGKILL while
#     connected: a capture on the client's uplink sees nothing but
#     signalling, TURN and ICE traffic until the restarted daemon has
#     resumed client mode and is connected again; "client_stop" then brings
#     direct traffic back and removes the table.
# Usage: test_client_block.sh BUILD_DIR
# Not pipefail: the namespace helpers of lib.sh are not written for it.
set -eu

. "$(dirname "$0")/lib.sh"
zt_init "$1"
for tool in nft tcpdump; do command -v "$tool" >/dev/null || zt_fail "$tool is missing"; done
[ -x "$ZT_BUILD/bin/zark_tunnel_client" ] || zt_fail "zark_tunnel_client is not built"

zt_tunnel_world
table_up() { zt_ns_exec cli nft list table inet velzark >/dev/null 2>&1; }

# ---- services to attack on the client and on a host behind it ----------------
lan_ip=198.18.0.2
zt_ns_create lan
ip -n "${ZT_NETNS[cli]}" link add lan0 type veth peer name eth0 netns "${ZT_NETNS[lan]}"
ip -n "${ZT_NETNS[cli]}" addr add 198.18.0.1/24 dev lan0
ip -n "${ZT_NETNS[cli]}" link set lan0 up
ip -n "${ZT_NETNS[lan]}" addr add "$lan_ip/24" dev eth0
ip -n "${ZT_NETNS[lan]}" link set eth0 up
ip -n "${ZT_NETNS[lan]}" route add default via 198.18.0.1
ip netns exec "${ZT_NETNS[cli]}" sysctl -qw net.ipv4.ip_forward=1
serve() {  # serve NAME ADDRESS PORT: "hi" over HTTP
  zt_ns_spawn "$1" "$ZT_TMP/serve-$1-$3.log" python3 -m http.server "$3" --bind "$2" \
    --directory "$ZT_TMP/www"
  zt_wait_for 10 eval "[ -n \"\$(zt_ns_exec $1 ss -Hltn 'sport = :$3')\" ]" ||
    zt_fail "no HTTP server on $2:$3 in $1"
}
mkdir -p "$ZT_TMP/www" && echo hi >"$ZT_TMP/www/index.html"
serve cli 0.0.0.0 7070
serve lan 0.0.0.0 7070

# ==== a hostile exit node ======================================================
zt_daemon_kill "$ZT_EXIT_PID"
zt_check "the killed exit node no longer listens" zt_wait_for 10 zt_exit_not_listening
zt_ns_spawn exit "$ZT_TMP/hostile.log" "$ZT_BUILD/bin/zark_tunnel_client" --exit --tun zt0 \
  --timeout 120
hostile_pid=$ZT_PID
zt_check "the hostile exit node opened zt0" zt_wait_for 10 grep -q '^tun zt0$' "$ZT_TMP/hostile.log"
zt_ns_exec exit ip addr add 10.155.0.1/32 dev zt0
zt_ns_exec exit ip link set zt0 mtu 1000 up
# Its own sockets bound to zt0 send into the tunnel; everything else keeps
# the uplink (the ICE traffic among it).
zt_ns_exec exit ip route add default dev zt0 table 100
zt_ns_exec exit ip rule add oif zt0 lookup 100
serve exit 10.155.0.1 7071
zt_check "the hostile exit node listens" zt_wait_for 20 zt_exit_listening

zt_start_client KR
zt_check "the hostile exit node is connected" zt_wait_for 10 grep -q '^connected$' "$ZT_TMP/hostile.log"
zt_expect_eq "$(sed -n 's/^client //p' "$ZT_TMP/hostile.log")" "$ZT_LOCAL_IP" \
  "the hostile exit node knows the client's tunnel address"
zt_check "the table stands while connected" table_up
# Replies of the exit node's own services go back into the tunnel.
zt_ns_exec exit ip route add "$ZT_LOCAL_IP/32" dev zt0
from_exit() { zt_curl exit --interface zt0 --connect-timeout 1 --max-time 2 "http://$1:7070/"; }

# Unsolicited connections from the exit node: none may get an answer.
for target in "$ZT_LOCAL_IP" "$ZT_CLI_IP" "$lan_ip"; do
  if out=$(from_exit "$target" 2>&1); then
    zt_fail "the exit node reached $target:7070 through the tunnel: $out"
  fi
  zt_log "ok: unsolicited SYN from the exit node to $target dropped"
done
# A flow the client started: its replies come back.
zt_expect_eq "$(zt_curl cli --max-time 5 http://10.155.0.1:7071/)" hi \
  "the reply to a flow the client started passes"
# The same SYN without the table: the path itself is open.
zt_ns_exec cli nft delete table inet velzark
zt_expect_eq "$(from_exit "$ZT_LOCAL_IP")" hi "without the table the exit node reaches the client"

zt_stop_client "client_stop from the hostile exit node"
zt_check "client_stop: no table" eval '! table_up'
zt_expect_direct "client_stop from the hostile exit node"
kill -TERM "$hostile_pid" 2>/dev/null || true
wait "$hostile_pid" 2>/dev/null || true

# ==== SIGKILL while connected: the service brings the daemon back ===============
cli_var=$(zt_var cli)
# pid_ended PID: no process, or only a zombie its parent has not reaped yet.
pid_ended() { ! [ -e "/proc/$1" ] || grep -qE '^[0-9]+ \(.*\) Z' "/proc/$1/stat" 2>/dev/null; }
# srv_daemon_up OLD_PID SOCKET_INODE STATUS_INODE: the service's daemon is a
# new one, with its own socket and status file (the old status file would
# still say connected).
srv_daemon_up() {
  local p
  p=$(zt_srv_daemon_pid cli) && [ "$p" != "$1" ] && zt_daemon_running "$cli_var" "$p" "$2" "$3"
}
inodes() { echo "$(zt_inode "$cli_var/velzark.sock") $(zt_inode "$cli_var/velzark_status.json")"; }

zt_restart_exit
kill -TERM "$ZT_CLI_PID"
wait "$ZT_CLI_PID" 2>/dev/null || true
# shellcheck disable=SC2046
set -- $(inodes)
zt_srv_start cli -r -u nobody
zt_check "the service started the daemon" zt_wait_for 15 srv_daemon_up "$ZT_CLI_PID" "$1" "$2"
ZT_CLI_PID=$(zt_srv_daemon_pid cli)
zt_start_client KR
zt_expect_eq "$(zt_fetch)" "hello $ZT_EXIT_IP" "traffic leaves through the exit node"
# The hub's end of the client's link: an on-link IPv6 host.
on_link6=2001:db8:20::1
ping6_on_link() { zt_ns_exec cli ping -6 -c 1 -W 1 "$on_link6" >/dev/null 2>&1; }
if ping6_on_link; then zt_fail "an on-link IPv6 host answered while connected"; fi
zt_log "ok: no on-link IPv6 host answers while connected"
zt_check "the record is root's alone" test "$(stat -c %a "$cli_var/velzark_client.json")" = 600

zt_ns_spawn cli "$ZT_TMP/uplink.txt" tcpdump -i eth0 -Q out -n -l -tt
capture_pid=$ZT_PID
ZT_CLEANUP+=('kill -TERM "$capture_pid" 2>/dev/null')
zt_check "the capture runs" zt_wait_for 10 grep -q 'listening on eth0' "$ZT_TMP/uplink.txt"
old_pid=$ZT_CLI_PID
# shellcheck disable=SC2046
set -- $(inodes)
t0=$(zt_now)
kill -KILL "$old_pid"
zt_check "SIGKILL: the daemon ends" zt_wait_for 5 pid_ended "$old_pid"
zt_check "the table outlives the daemon" table_up
# The service may start the next daemon within seconds, and its resumed
# client mode opens a device of its own: the dead one's device is what goes.
dead_tun_gone() { [ -z "$(zt_tun_with_address cli "$ZT_LOCAL_IP")" ]; }
zt_check "the dead daemon's TUN device is gone" zt_wait_for 5 dead_tun_gone
# Direct traffic while nobody runs the tunnel: nothing may leave. A fetch
# may go through the resumed tunnel already; the web host then sees the
# exit node, never the client's own address.
if out=$(zt_curl cli --connect-timeout 1 --max-time 2 "http://$ZT_WEB_IP:8080/" 2>&1) &&
  [ "$out" = "hello $ZT_CLI_IP" ]; then
  zt_fail "a direct fetch succeeded while the daemon was dead: $out"
fi
# The service may have brought the daemon back and the tunnel up by now:
# the exit node's stack answers any echo itself (TTL 255), the web host
# through the hub would answer with a lower TTL.
if out=$(zt_ns_exec cli ping -c 1 -W 1 "$ZT_WEB_IP" 2>&1) && ! grep -q 'ttl=255' <<<"$out"; then
  zt_fail "a direct ping got through: $out"
fi
zt_log "ok: no direct fetch or ping while the daemon was dead"

zt_check "the service restarts the daemon" zt_wait_for 15 srv_daemon_up "$old_pid" "$1" "$2"
ZT_CLI_PID=$(zt_srv_daemon_pid cli)
zt_wait_log cli "Client mode for KR was left on by an earlier run; resuming it\\." 10
zt_wait_log cli "Removing the host route to $(zt_re "$ZT_EXIT_IP") left by an earlier run\\." 5
zt_await_client "$t0"
zt_log "SIGKILL to connected again: $(zt_since "$t0") s"
zt_expect_eq "$(zt_fetch)" "hello $ZT_EXIT_IP" "the resumed client carries traffic"
kill -TERM "$capture_pid"
wait "$capture_pid" 2>/dev/null || true

# Every packet out of the uplink from the kill to the reconnection: to the
# signalling server's port, the TURN server's port or the exit node.
leaks=$(awk -v sig="$ZT_SIG_IP.$ZT_SIGNAL_PORT" -v turn="$ZT_TURN_IP.3478" -v exit_ip="$ZT_EXIT_IP" '
  $2 == "ARP," { next }
  $2 == "IP6" { print; next }
  $2 == "IP" {
    dst = $5; sub(/:$/, "", dst)
    host = dst; sub(/\.[0-9]+$/, "", host)
    if (dst == sig || dst == turn || host == exit_ip || dst == exit_ip) next
    print; next
  }' "$ZT_TMP/uplink.txt")
[ -z "$leaks" ] || zt_fail "packets outside the tunnel's own traffic left the uplink: $leaks"
zt_log "ok: $(grep -c ' IP ' "$ZT_TMP/uplink.txt" || true) packets captured, all signalling, TURN or ICE"

zt_stop_client "client_stop after the resume"
zt_check "client_stop: no table" eval '! table_up'
zt_check "client_stop: no record" test ! -e "$cli_var/velzark_client.json"
zt_expect_direct "client_stop after the resume"
zt_check "the on-link IPv6 host answers again" zt_wait_for 5 ping6_on_link
zt_expect_clean_logs exit cli
zt_pass
