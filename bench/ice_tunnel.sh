#!/usr/bin/env bash
# The whole ICE tunnel, one build against another in the same run: the daemon
# as an exit node and tools/zark_tunnel_client as its client, between network
# namespaces joined by a router (tests/integration/lib.sh builds them):
#   sig  203.0.113.10   the signalling server (velzark_signal of the build)
#   web  203.0.113.30   iperf3 and sockperf servers
#   exit 192.0.2.10     the daemon, server mode
#   cli  198.51.100.20  zark_tunnel_client, TUN zt0 10.155.7.9, MTU 1000,
#                       a host route for 203.0.113.30 through it
# For each repetition and each build (builds alternate, so drift on the
# machine spreads over all of them) a fresh daemon and client connect, then:
#   RR      sockperf ping-pong --tcp, 64-byte messages, p50 and mean (us)
#   up/down iperf3 -t DUR, then -R; receiver goodput (Mbit/s) and the CPU of
#           daemon + client together, as % of one core per Gbit/s
# Prints the medians side by side. Needs root; every process is bounded
# (client --timeout, servers under timeout) and the namespaces go at exit.
#
# Usage: bench/ice_tunnel.sh [LABEL=]BUILD_DIR...
#   e.g. bench/ice_tunnel.sh before=/tmp/base after=build
# A build directory needs bin/velzark, bin/zark_tunnel_client,
# bin/velzark_signal, bin/zark_ctl and generated/zark_build.h.
# Environment: REPS (3), DUR (10 s per iperf3 test), RR_DUR (5 s); QUICK=1
# means REPS=1 DUR=5 RR_DUR=3.
set -eu

if [ "${QUICK:-0}" = 1 ]; then
  REPS=${REPS:-1} DUR=${DUR:-5} RR_DUR=${RR_DUR:-3}
fi
REPS=${REPS:-3}
DUR=${DUR:-10}
RR_DUR=${RR_DUR:-5}

[ $# -ge 1 ] || {
  echo "usage: $0 [LABEL=]BUILD_DIR..." >&2
  exit 2
}
LABELS=()
declare -A DIRS=()
for arg in "$@"; do
  if [[ $arg == *=* ]]; then label=${arg%%=*} dir=${arg#*=}; else label=$(basename "$arg") dir=$arg; fi
  dir=$(cd "$dir" && pwd) || exit 2
  for f in bin/velzark bin/zark_tunnel_client bin/velzark_signal bin/zark_ctl generated/zark_build.h; do
    [ -e "$dir/$f" ] || {
      echo "$dir/$f is missing" >&2
      exit 2
    }
  done
  LABELS+=("$label")
  DIRS[$label]=$dir
done
for tool in iperf3 sockperf openssl python3 timeout; do
  command -v "$tool" >/dev/null || {
    echo "$tool is missing (scripts/setup installs it)" >&2
    exit 2
  }
done

. "$(dirname "$0")/../tests/integration/lib.sh"
zt_init "${DIRS[${LABELS[0]}]}"
netns_lock /run/velzark-bench.lock "${LOCK_WAIT:-900}" || zt_fail "another benchmark is still running"

zt_signal_server_name
sig_ip=203.0.113.10
web_ip=203.0.113.30
exit_ip=192.0.2.10
cli_ip=198.51.100.20
tunnel_ip=10.155.7.9
iperf_port=5201
rr_port=11111

zt_peer_world "velzark tunnel bench CA" sig web

run_limit=$(((2 * DUR + RR_DUR + 120) * REPS * ${#LABELS[@]} + 60))
zt_ns_spawn sig "$ZT_TMP/signal.log" timeout -k 5 "$run_limit" \
  "${DIRS[${LABELS[0]}]}/bin/velzark_signal" --listen "$sig_ip:$ZT_SIGNAL_PORT" \
  --cert "$ZT_TMP/server.pem" --key "$ZT_TMP/server.key" --country DE --poll-limit 120
zt_ns_spawn web /dev/null timeout -k 5 "$run_limit" sockperf server --tcp -i "$web_ip" -p "$rr_port"
zt_wait_for 20 grep -q "Listening on $sig_ip:$ZT_SIGNAL_PORT" "$ZT_TMP/signal.log" ||
  zt_fail "signalling server did not come up"

cpu_ticks() { awk '{sub(/^.*\) /, ""); print $12 + $13}' "/proc/$1/stat" 2>/dev/null || echo 0; }
listening() { zt_ns_exec web ss -Hlnt "sport = :$1" | grep -q .; }

declare -A RES=() # "label metric" -> values, one per rep
emit() { RES["$LABEL $1"]+="$2 "; }

dump_logs() {
  echo "--- signal.log ---" >&2
  tail -n 20 "$ZT_TMP/signal.log" >&2
  echo "--- client log ---" >&2
  tail -n 20 "$CLIENT_LOG" >&2 2>/dev/null || true
  echo "--- daemon log ---" >&2
  tail -n 40 "$(zt_var exit)/velzark_stdout.txt" >&2 2>/dev/null || true
}
ZT_CLEANUP+=('[ "$rc" -eq 0 ] || dump_logs')

DAEMON_PID= CLIENT_PID= CLIENT_LOG=/dev/null
tunnel_up() {
  local dir=${DIRS[$LABEL]} n
  ZT_VELZARK=$dir/bin/velzark
  ZT_CTL=$dir/bin/zark_ctl
  n=$(grep -c "Exit node $exit_ip listening" "$ZT_TMP/signal.log" || true)
  zt_daemon_start exit -r
  DAEMON_PID=$ZT_PID
  zt_wait_for 20 eval '[ "$(grep -c "Exit node $exit_ip listening" "$ZT_TMP/signal.log")" -gt "$n" ]' ||
    zt_fail "$LABEL: the exit node does not listen"
  # A fresh file per run: the spawn truncates its output only after it forked,
  # so a reused file could still show the last client's "connected".
  CLIENT_LOG=$ZT_TMP/client-$rep-$LABEL.log
  zt_ns_spawn cli "$CLIENT_LOG" "$dir/bin/zark_tunnel_client" --tun zt0 \
    --local-ip "$tunnel_ip" --country DE --timeout $((2 * DUR + RR_DUR + 90))
  CLIENT_PID=$ZT_PID
  zt_wait_for 90 grep -q '^connected$' "$CLIENT_LOG" || zt_fail "$LABEL: client did not connect"
  zt_client_tun_up "$tunnel_ip" "$web_ip"
}

tunnel_down() {
  local p
  for p in $CLIENT_PID $DAEMON_PID; do
    netns_kill_pid "$p" 5
    wait "$p" 2>/dev/null || true
  done
  CLIENT_PID= DAEMON_PID=
}

t_rr() {
  local out
  out=$(zt_ns_exec cli timeout $((RR_DUR + 20)) sockperf ping-pong --tcp -i "$web_ip" \
    -p "$rr_port" -t "$RR_DUR" -m 64 --full-rtt 2>&1 | sed 's/\x1b\[[0-9;]*m//g') || true
  emit rr_p50 "$(sed -n 's/.*percentile 50.000 = *\([0-9.]*\).*/\1/p' <<<"$out" | head -n1)"
  emit rr_avg "$(sed -n 's/.*avg-rtt=\([0-9.]*\).*/\1/p' <<<"$out" | head -n1)"
}

# t_iperf NAME IPERF3-ARGS...
t_iperf() {
  local name=$1 j=$ZT_TMP/$1.json c0 c1 t0 t1 mbit
  shift
  zt_ns_spawn web /dev/null timeout -k 5 $((DUR + 40)) iperf3 -s -1 -B "$web_ip" -p "$iperf_port"
  zt_wait_for 10 listening "$iperf_port" || zt_fail "iperf3 server did not come up"
  c0=$(($(cpu_ticks "$DAEMON_PID") + $(cpu_ticks "$CLIENT_PID")))
  t0=$(date +%s.%N)
  zt_ns_exec cli timeout $((DUR + 30)) iperf3 -c "$web_ip" -p "$iperf_port" \
    --connect-timeout 3000 -J -t "$DUR" "$@" >"$j" 2>/dev/null || true
  t1=$(date +%s.%N)
  c1=$(($(cpu_ticks "$DAEMON_PID") + $(cpu_ticks "$CLIENT_PID")))
  mbit=$(python3 -c 'import json,sys
try: print("%.0f" % (json.load(open(sys.argv[1]))["end"]["sum_received"]["bits_per_second"] / 1e6))
except Exception: print("NA")' "$j")
  emit "$name" "$mbit"
  emit "${name}_cpu" "$(awk -v a="$c0" -v b="$c1" -v t0="$t0" -v t1="$t1" -v hz="$(getconf CLK_TCK)" \
    -v m="$mbit" 'BEGIN { if (m == "NA" || m == 0) print "NA"; else printf "%.0f", (b - a) / hz / (t1 - t0) * 100 / (m / 1000) }')"
  sleep 1
}

median() { tr ' ' '\n' <<<"$1" | grep -E '^[0-9.]+$' | sort -n | awk '{v[NR]=$1} END {
  if (NR == 0) print "NA"; else if (NR % 2) print v[(NR+1)/2]; else printf "%.1f\n", (v[NR/2]+v[NR/2+1])/2 }'; }

zt_log "load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((rep = 1; rep <= REPS; rep++)); do
  for LABEL in "${LABELS[@]}"; do
    zt_log "rep $rep/$REPS: $LABEL"
    tunnel_up
    t_rr
    t_iperf up
    t_iperf down -R
    tunnel_down
  done
done
zt_log "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"

printf '\nICE tunnel, medians of %d reps (iperf3 %d s, RR %d s)\n' "$REPS" "$DUR" "$RR_DUR"
printf '%-22s' metric
for LABEL in "${LABELS[@]}"; do printf '%14s' "$LABEL"; done
printf '\n'
for m in up down up_cpu down_cpu rr_p50 rr_avg; do
  case $m in
  up | down) unit="TCP $m Mbit/s" ;;
  *_cpu) unit="CPU ${m%_cpu} %/Gbit/s" ;;
  rr_p50) unit="RR p50 us" ;;
  rr_avg) unit="RR mean us" ;;
  esac
  printf '%-22s' "$unit"
  for LABEL in "${LABELS[@]}"; do printf '%14s' "$(median "${RES["$LABEL $m"]:-}")"; done
  printf '\n'
done
zt_pass
