#!/usr/bin/env bash
# How fast a client gets its traffic back when its exit node dies: the
# topology of the integration tests (tests/integration/lib.sh, zt_tunnel_world)
# with a second exit node in KR. KILLS times: the exit node in use is killed
# (SIGKILL) while a fetch runs every 0.2 s; the script measures the time from
# the kill until the client logs the loss (noticed), until it logs the new
# connection (reconnected), and until a fetch succeeds again (traffic), then
# starts the killed exit node again. Beside it, as the reference measured in
# the same run, the time a first connect takes from "client_start" to the
# first successful fetch.
# Usage: sudo bench/reconnect.sh BUILD_DIR [KILLS]   (KILLS: 10 by default)
set -eu

. "$(dirname "$0")/../tests/integration/lib.sh"
zt_init "$1"
kills=${2:-10}

zt_tunnel_world
EXIT2_IP=192.0.2.140
zt_ns_create exit2
zt_router_link exit2 "$EXIT2_IP" 192.0.2.129 "" 25
zt_ns_exec exit2 mount --bind "$ZT_TMP/hosts" /etc/hosts
zt_daemon_start exit2 -r
pid_exit=$ZT_EXIT_PID
pid_exit2=$ZT_PID
# The namespace of an exit node's address.
ns_of() { if [ "$1" = "$ZT_EXIT_IP" ]; then echo exit; else echo exit2; fi; }
zt_wait_for 20 zt_exit_listens_at_least "$EXIT2_IP" KR 1 || zt_fail "exit2 does not listen"

fetch_exit() { zt_curl cli --connect-timeout 1 --max-time 1 "http://$ZT_WEB_IP:8080/" 2>/dev/null | sed -n 's/^hello //p'; }
since_ms() { awk -v a="$1" -v b="$(zt_now)" 'BEGIN { printf "%d", (b - a) * 1000 }'; }
listening_again() {
  grep -E "Exit node $(zt_re "$1") (listening in|stopped listening|paired)" "$ZT_TMP/signal.log" |
    tail -n 1 | grep -q "listening in"
}
log_lines() { grep -cE -- "$1" "$(zt_var cli)/velzark_stdout.txt" || true; }

t0=$(zt_now)
zt_ctl cli 1 "client_start KR" || zt_fail "client_start"
through_exit() {
  local e
  e=$(fetch_exit)
  [ "$e" = "$ZT_EXIT_IP" ] || [ "$e" = "$EXIT2_IP" ]
}
for _ in $(seq 1 300); do through_exit && break; sleep 0.1; done
first_connect_ms=$(since_ms "$t0")

results=$ZT_TMP/results.txt
: >"$results"
for i in $(seq 1 "$kills"); do
  victim=$(fetch_exit)
  [ "$victim" = "$ZT_EXIT_IP" ] || [ "$victim" = "$EXIT2_IP" ] ||
    zt_fail "kill $i: no traffic through an exit node before the kill ('$victim')"
  lost=$(log_lines "stopped answering")
  back=$(log_lines "Reconnected through")
  ns=$(ns_of "$victim")
  pid_var=pid_$ns
  # Fetches every 0.1 s in the background ("TIME EXIT" per success); the log
  # is looked at every 50 ms meanwhile.
  fetches=$ZT_TMP/fetches.$i
  (
    for _ in $(seq 1 300); do
      e=$(fetch_exit)
      [ -n "$e" ] && echo "$(zt_now) $e"
      [ -e "$fetches.stop" ] && break
      sleep 0.1
    done
  ) >"$fetches" &
  fetch_pid=$!
  t0=$(zt_now)
  zt_daemon_kill "${!pid_var}"
  noticed= reconnected= traffic=
  for _ in $(seq 1 600); do
    [ -z "$noticed" ] && [ "$(log_lines "stopped answering")" -gt "$lost" ] && noticed=$(since_ms "$t0")
    [ -z "$reconnected" ] && [ "$(log_lines "Reconnected through")" -gt "$back" ] && reconnected=$(since_ms "$t0")
    first_ok=$(awk -v v="$victim" -v t="$t0" '$1 > t && $2 != v { print $1; exit }' "$fetches")
    if [ -n "$first_ok" ]; then
      traffic=$(awk -v a="$t0" -v b="$first_ok" 'BEGIN { printf "%d", (b - a) * 1000 }')
      break
    fi
    sleep 0.05
  done
  touch "$fetches.stop"
  wait "$fetch_pid" 2>/dev/null || true
  [ -n "$traffic" ] || zt_fail "kill $i: no traffic within the limit"
  echo "$noticed ${reconnected:-$traffic} $traffic" >>"$results"
  zt_log "kill $i ($victim): noticed ${noticed} ms, reconnected ${reconnected:-?} ms, traffic ${traffic} ms"
  # The killed exit node comes back, so the next kill has a second one.
  zt_daemon_start "$ns" -r
  printf -v "$pid_var" '%s' "$ZT_PID"
  zt_wait_for 30 listening_again "$victim" || zt_fail "the restarted exit node $victim does not listen"
done

python3 - "$results" "$first_connect_ms" <<'EOF'
import statistics, sys
rows = [list(map(int, l.split())) for l in open(sys.argv[1]) if l.strip()]
first = int(sys.argv[2])
def q(v, p):
    v = sorted(v)
    return v[min(len(v) - 1, int(round(p * (len(v) - 1))))]
print(f"\n{len(rows)} kills of the exit node in use (ms from the kill)")
print(f"{'':24}{'min':>8}{'median':>8}{'p90':>8}{'max':>8}")
for name, col in (("loss noticed", 0), ("reconnected", 1), ("traffic again", 2)):
    v = [r[col] for r in rows]
    print(f"{name:24}{min(v):>8}{int(statistics.median(v)):>8}{q(v, 0.9):>8}{max(v):>8}")
print(f"{'reference: first connect':24}{first:>8}   (client_start to the first fetch, same run)")
EOF
zt_pass
