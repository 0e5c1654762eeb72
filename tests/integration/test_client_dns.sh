#!/usr/bin/env bash
# Names are looked up through the tunnel while client mode is connected, in
# the topology of test_client_mode.sh (zt_tunnel_world in lib.sh). The
# client's resolver file is a test file bind-mounted over /etc/resolv.conf
# inside its own mount namespace (the machine's own is never touched); it
# names the on-link resolver on the client's gateway. A resolver stand-in
# (dns_stub.py) answers on the gateway and on the 'public' web host, which
# the daemons are given as their resolver (VELZARK_DNS_SERVERS).
#   - connected: the resolver file names the web host's resolver; a lookup
#     is answered, and the web host sees the question come from the exit
#     node, the on-link resolver sees none;
#   - "client_stop": the original resolver file is back, byte for byte;
#   - SIGKILL of the connected daemon, then a new start, which resumes the
#     client mode left on: the file stays ours until "client_stop" brings the
#     original back; at no moment is it anything but the original or ours.
# Usage: test_client_dns.sh BUILD_DIR
# Not pipefail: the namespace helpers of lib.sh are not written for it.
set -eu

. "$(dirname "$0")/lib.sh"
zt_init "$1"

export VELZARK_DNS_SERVERS=$ZT_WEB_IP
zt_tunnel_world
# shellcheck disable=SC2016 # expanded by the clean-up
ZT_CLEANUP+=('[ "$rc" -eq 0 ] || tail -n 5 "$ZT_TMP"/dns_*.log "$ZT_TMP"/dns_*.out >&2')

stub=$(cd "$(dirname "$0")" && pwd)/dns_stub.py
answer=192.0.2.99
zt_ns_spawn web "$ZT_TMP/dns_web.out" python3 "$stub" "$ZT_WEB_IP" "$answer" "$ZT_TMP/dns_web.log"
zt_ns_spawn hub "$ZT_TMP/dns_lan.out" python3 "$stub" "$ZT_CLI_GW" "$answer" "$ZT_TMP/dns_lan.log"
zt_wait_for 10 grep -q '^ready$' "$ZT_TMP/dns_web.log" || zt_fail "web resolver did not come up"
zt_wait_for 10 grep -q '^ready$' "$ZT_TMP/dns_lan.log" || zt_fail "on-link resolver did not come up"

original="# the client's own resolver file
nameserver $ZT_CLI_GW
options timeout:1 attempts:1"
printf '%s\n' "$original" >"$ZT_TMP/resolv.conf"
zt_ns_exec cli mount --bind "$ZT_TMP/resolv.conf" /etc/resolv.conf
# The daemon writes only where this test can see it, or the test stops.
zt_expect_eq "$(zt_ns_exec cli cat /etc/resolv.conf)" "$original" \
  "the client's /etc/resolv.conf is the test's file"
cli_var=$(zt_var cli)

# LOOKUP NAME: the first address getent finds (three tries at most, each
# bounded: a tunnel that just came up may lose a first answer).
lookup() {
  local got
  for _ in 1 2 3; do
    got=$(zt_ns_exec cli timeout 6 getent ahostsv4 "$1" | awk 'NR == 1 { print $1 }')
    [ -z "$got" ] || break
  done
  echo "$got"
}
asked() { grep -c " $1\$" "$2" || true; }
ours_or_original() {
  local now
  now=$(cat "$ZT_TMP/resolv.conf")
  [ "$now" = "$original" ] || [ "$now" = "$ours" ]
}

zt_expect_eq "$(lookup before.velzark.test)" "$answer" "before: a lookup is answered"
zt_expect_eq "$(asked before.velzark.test "$ZT_TMP/dns_lan.log")" 1 \
  "before: the on-link resolver answers"

# ==== connected ===============================================================
zt_start_client KR
zt_wait_log cli "Resolver: $(zt_re "$ZT_WEB_IP") in /etc/resolv.conf" 5 ||
  zt_fail "the resolver was not set"
ours=$(cat "$ZT_TMP/resolv.conf")
zt_check "the resolver file names only the tunnel's resolver" \
  test "$(grep '^nameserver' <<<"$ours")" = "nameserver $ZT_WEB_IP"
zt_check "the original is kept, root's alone" \
  test "$(stat -c %a "$cli_var/velzark_resolv.conf.kept")" = 600
zt_expect_eq "$(lookup during.velzark.test)" "$answer" "connected: a lookup is answered"
zt_expect_eq "$(grep " during.velzark.test\$" "$ZT_TMP/dns_web.log" | cut -d' ' -f1 | sort -u)" \
  "$ZT_EXIT_IP" "connected: the question reached the resolver from the exit node"
zt_expect_eq "$(asked during.velzark.test "$ZT_TMP/dns_lan.log")" 0 \
  "connected: the on-link resolver saw no question"

# ==== client_stop ===============================================================
zt_stop_client "client_stop"
zt_expect_eq "$(cat "$ZT_TMP/resolv.conf")" "$original" "client_stop: the original is back"
zt_check "client_stop: nothing kept" test ! -e "$cli_var/velzark_resolv.conf.kept"

# ==== SIGKILL and a new start ======================================================
zt_start_client KR
zt_wait_log cli "Resolver: $(zt_re "$ZT_WEB_IP") in /etc/resolv.conf" 5 ||
  zt_fail "the resolver was not set again"
zt_daemon_kill "$ZT_CLI_PID"
zt_check "killed: the resolver file is ours or the original" ours_or_original
zt_daemon_start cli -r
ZT_CLI_PID=$ZT_PID
# The new start resumes the client mode the user left on: the resolver
# stays the tunnel's meanwhile, never half-changed, until client_stop.
zt_wait_log cli "Client mode for KR was left on by an earlier run; resuming it." 5 ||
  zt_fail "the new start did not resume client mode"
zt_check "new start: the resolver file is ours or the original" ours_or_original
zt_stop_client "client_stop after the new start"
zt_wait_log cli "Resolver: the original /etc/resolv.conf is back" 5 ||
  zt_fail "client_stop after the new start did not put the original back"
zt_expect_eq "$(cat "$ZT_TMP/resolv.conf")" "$original" "after the new start: the original is back"
zt_check "after the new start: nothing kept" test ! -e "$cli_var/velzark_resolv.conf.kept"
zt_expect_eq "$(lookup after.velzark.test)" "$answer" "new start: a lookup is answered"
zt_expect_eq "$(asked after.velzark.test "$ZT_TMP/dns_lan.log")" 1 \
  "new start: the on-link resolver answers again"

zt_expect_clean_logs cli exit
zt_pass
