#!/usr/bin/env bash
# Throughput and round trip through the exit node's user-space stack, beside
# two references measured in the same run on the same topology:
#   kernel     plain kernel forwarding with NAT in the exit namespace;
#   slirp      slirp4netns, a user-space stack relaying to host sockets;
#   exitnode   the stack glue with its TCP and UDP proxies (zark_tun_harness).
# Measures, from the client namespace to 203.0.113.5 in the 'internet' one:
#   TCP throughput both ways (iperf3, receiver goodput), the TCP
#   request/response round trip (sockperf ping-pong, 64-byte messages, one
#   outstanding; bench/rr_pingpong.py when sockperf is missing) and new
#   connections per second (sequential HTTP/1.0 GETs of a 3-byte file).
# Prints one table of medians over REPS and whether the targets are met.
#
# Usage (as root): bench/exit_node.sh [BUILD_DIR]    (default ./build)
# Settings (environment): REPS (3), DUR (TCP seconds, 10), RR_DUR (5),
#   HTTP_N (200), PATHS ("kernel slirp exitnode"), KERNEL_MTU (1500),
#   RR_TOOL (sockperf or python; default sockperf when installed),
#   OUT (a directory to keep the raw outputs in), QUICK=1 (1 rep, short tests).
set -u -o pipefail
# shellcheck source-path=SCRIPTDIR
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

REPS=${REPS:-3}
DUR=${DUR:-10}
RR_DUR=${RR_DUR:-5}
HTTP_N=${HTTP_N:-200}
PATHS=${PATHS:-"kernel slirp exitnode"}
if [ "${QUICK:-0}" = 1 ]; then
  REPS=1 DUR=3 RR_DUR=2 HTTP_N=50
fi
if [ -z "${RR_TOOL:-}" ]; then
  if command -v sockperf >/dev/null; then RR_TOOL=sockperf; else RR_TOOL=python; fi
fi
IPERF_PORT=5201
RR_PORT=11111
HTTP_PORT=8080
SERVER_LIMIT=$((DUR * 2 + RR_DUR + 120)) # one path's servers, seconds

tools=(iperf3 curl nft slirp4netns ss)
[ "$RR_TOOL" = sockperf ] && tools+=(sockperf)
bench_init "${1:-./build}" "${tools[@]}"
for p in $PATHS; do
  declare -F "path_up_$p" >/dev/null || die "unknown path: $p"
done
RAW=$WORK/raw
mkdir -p "$RAW" "$WORK/www"
printf 'ok\n' >"$WORK/www/t.txt"

declare -A RES=() # "path metric" -> space-separated values, one per rep
emit() { RES["$PATH_NAME $1"]+="$2 "; }

# ---- servers and tests ------------------------------------------------------

servers_up() {
  if [ "$RR_TOOL" = sockperf ]; then
    bg_ns "$NS_I" "$SERVER_LIMIT" sockperf server --tcp -i "$SRV" -p "$RR_PORT" >/dev/null 2>&1
    wait_for "sockperf server" 10 listening t "$RR_PORT" || return 1
  fi
  bg_ns "$NS_I" "$SERVER_LIMIT" "$PY" -m http.server "$HTTP_PORT" --bind "$SRV" \
    --directory "$WORK/www" >/dev/null 2>&1
  wait_for "http.server" 10 listening t "$HTTP_PORT"
}

t_rr() {
  local f=$RAW/$REP-$PATH_NAME-rr.txt out
  if [ "$RR_TOOL" = sockperf ]; then
    nsx "$NS_C" timeout $((RR_DUR + 20)) sockperf ping-pong --tcp -i "$SRV" -p "$RR_PORT" \
      -t "$RR_DUR" -m 64 --full-rtt >"$f" 2>&1
    out=$(sed 's/\x1b\[[0-9;]*m//g' "$f")
    emit rr_p50 "$(sed -n 's/.*percentile 50.000 = *\([0-9.]*\).*/\1/p' <<<"$out" | head -n1)"
    emit rr_avg "$(sed -n 's/.*avg-rtt=\([0-9.]*\).*/\1/p' <<<"$out" | head -n1)"
  else
    bg_ns "$NS_I" $((RR_DUR + 30)) "$PY" "$BENCH_DIR/rr_pingpong.py" server "$SRV" "$RR_PORT" \
      $((RR_DUR + 25))
    wait_for "ping-pong server" 10 listening t "$RR_PORT" || return 1
    nsx "$NS_C" timeout $((RR_DUR + 20)) "$PY" "$BENCH_DIR/rr_pingpong.py" client "$SRV" \
      "$RR_PORT" "$RR_DUR" >"$f" 2>&1
    emit rr_p50 "$(sed -n 's/.* p50_us \([0-9.]*\).*/\1/p' "$f")"
    emit rr_avg "$(sed -n 's/.* avg_us \([0-9.]*\).*/\1/p' "$f")"
    kill_pid "${BG_PIDS[-1]}"
  fi
}

t_http() {
  local url="http://$SRV:$HTTP_PORT/t.txt" urls=() i t0 t1 ok f=$RAW/$REP-$PATH_NAME-http.txt
  for ((i = 0; i < HTTP_N; i++)); do urls+=("$url"); done
  nsx "$NS_C" timeout 20 curl -s --max-time 5 "$url" "$url" >/dev/null 2>&1 # warm-up
  t0=$(date +%s.%N)
  nsx "$NS_C" timeout 120 curl -s --max-time 5 -w '%{stderr}%{http_code}\n' "${urls[@]}" \
    >/dev/null 2>"$f"
  t1=$(date +%s.%N)
  ok=$(grep -c '^200$' "$f")
  [ "$ok" -eq "$HTTP_N" ] || log "  only $ok of $HTTP_N GETs succeeded"
  emit gets "$(awk -v a="$t0" -v b="$t1" -v n="$ok" 'BEGIN { printf "%.0f", n / (b - a) }')"
}

# t_iperf NAME IPERF3-ARGS...: one TCP test of DUR seconds against a fresh
# one-shot server; receiver goodput in Gbit/s and the tunnel's CPU.
t_iperf() {
  local name=$1 j=$RAW/$REP-$PATH_NAME-$1.json c0=0 c1=0 t0 t1 srv
  shift
  bg_ns "$NS_I" $((DUR + 40)) iperf3 -s -1 -B "$SRV" -p "$IPERF_PORT" >/dev/null 2>&1
  srv=${BG_PIDS[-1]}
  wait_for "iperf3 server" 10 listening t "$IPERF_PORT" || return 1
  [ -n "$TUN_PID" ] && c0=$(cpu_ticks "$TUN_PID")
  t0=$(date +%s.%N)
  nsx "$NS_C" timeout $((DUR + 30)) iperf3 -c "$SRV" -p "$IPERF_PORT" --connect-timeout 3000 \
    -J -t "$DUR" "$@" >"$j" 2>"$j.err"
  t1=$(date +%s.%N)
  [ -n "$TUN_PID" ] && c1=$(cpu_ticks "$TUN_PID")
  kill_pid "$srv"
  emit "$name" "$("$PY" - "$j" <<'EOF'
import json, sys
try:
    print("%.3f" % (json.load(open(sys.argv[1]))["end"]["sum_received"]["bits_per_second"] / 1e9))
except Exception:
    print("NA")
EOF
)"
  if [ -n "$TUN_PID" ]; then
    emit "${name}_cpu" "$(awk -v a="$c0" -v b="$c1" -v t0="$t0" -v t1="$t1" -v hz="$(getconf CLK_TCK)" \
      'BEGIN { printf "%.0f", (b - a) / hz / (t1 - t0) * 100 }')"
  fi
  sleep 1
}

run_tests() {
  servers_up || {
    log "  servers did not start"
    return 1
  }
  t_rr
  t_http
  t_iperf tcp_up
  t_iperf tcp_down -R
}

# ---- the run ----------------------------------------------------------------

# Other work on the machine shows in every figure: say how busy it was.
load_before=$(cut -d' ' -f1 /proc/loadavg)
log "paths: $PATHS; $REPS rep(s), TCP ${DUR}s, RR ${RR_DUR}s ($RR_TOOL), $HTTP_N GETs"
for ((REP = 1; REP <= REPS; REP++)); do
  for PATH_NAME in $PATHS; do
    log "rep $REP/$REPS: $PATH_NAME"
    if ! path_up "$PATH_NAME" >>"$WORK/setup.log" 2>&1; then
      log "  set-up of $PATH_NAME failed:"
      tail -n 20 "$WORK/setup.log" >&2
      topo_down
      continue
    fi
    run_tests
    [ "$PATH_NAME" = exitnode ] && cp "$WORK/harness.log" "$RAW/$REP-harness.log"
    topo_down
  done
done
if [ -n "${OUT:-}" ]; then
  mkdir -p "$OUT" && cp -r "$RAW/." "$OUT/" && log "raw outputs in $OUT"
fi

# ---- the table --------------------------------------------------------------


declare -A LABEL=([kernel]="kernel forwarding" [slirp]="slirp4netns" [exitnode]="exit node (ours)")
echo
echo "Medians of $REPS rep(s). TCP: iperf3 receiver goodput, ${DUR} s, one stream; up = client -> internet."
echo "RR: TCP request/response round trip, 64-byte messages ($RR_TOOL); GETs/s: $HTTP_N sequential new connections."
echo "CPU: the tunnel process during the TCP test, % of one core."
echo "Machine: $(nproc) CPUs, load average $load_before at the start, $(cut -d' ' -f1 /proc/loadavg) at the end."
echo
# (printf pads by bytes: the two-byte µs needs one more)
printf '| %-18s | %13s | %15s | %11s | %11s | %7s | %16s |\n' path "TCP up Gbit/s" "TCP down Gbit/s" \
  "RR p50 µs" "RR avg µs" "GETs/s" "CPU % up / down"
printf '|%s|%s|%s|%s|%s|%s|%s|\n' "$(printf -- '-%.0s' {1..20})" "$(printf -- '-%.0s' {1..15})" \
  "$(printf -- '-%.0s' {1..17})" "$(printf -- '-%.0s' {1..12})" "$(printf -- '-%.0s' {1..12})" \
  "$(printf -- '-%.0s' {1..9})" "$(printf -- '-%.0s' {1..18})"
for p in $PATHS; do
  cpu="-"
  [ "$p" != kernel ] && cpu="$(fmt "$(get "$p" tcp_up_cpu)" 0) / $(fmt "$(get "$p" tcp_down_cpu)" 0)"
  printf '| %-18s | %13s | %15s | %10s | %10s | %7s | %16s |\n' "${LABEL[$p]:-$p}" \
    "$(fmt "$(get "$p" tcp_up)" 2)" "$(fmt "$(get "$p" tcp_down)" 2)" \
    "$(fmt "$(get "$p" rr_p50)" 0)" "$(fmt "$(get "$p" rr_avg)" 0)" "$(fmt "$(get "$p" gets)" 0)" "$cpu"
done

# ---- the targets --------------------------------------------------------------

MISSED=0
if [[ " $PATHS " == *" exitnode "* && " $PATHS " == *" slirp "* ]]; then
  echo
  echo "Targets (exit node against slirp4netns):"
  target "TCP up: $(fmt "$(get exitnode tcp_up)" 2) >= $(fmt "$(get slirp tcp_up)" 2) Gbit/s" \
    "$(get exitnode tcp_up)" ">=" "$(get slirp tcp_up)" 1
  target "TCP down: $(fmt "$(get exitnode tcp_down)" 2) >= $(fmt "$(get slirp tcp_down)" 2) Gbit/s" \
    "$(get exitnode tcp_down)" ">=" "$(get slirp tcp_down)" 1
  ref=$(get slirp rr_p50)
  [ "$ref" != n/a ] && ref15=$(awk -v r="$ref" 'BEGIN { printf "%.0f", r * 1.5 }') || ref15=n/a
  target "RR p50: $(fmt "$(get exitnode rr_p50)" 0) <= 1.5 x $(fmt "$ref" 0) = $ref15 µs" \
    "$(get exitnode rr_p50)" "<=" "$ref" 1.5
  [ "$MISSED" = 0 ] && echo "All targets met." || echo "Some targets not met."
fi
exit 0
