#!/usr/bin/env bash
# Memory of the exit node per idle TCP session: opens SESSIONS (5000)
# concurrent TCP connections from the client namespace through one exit node
# (zark_tun_harness with the real proxies) to a listener in the 'internet'
# namespace, holds them idle, and prints the harness's resident set size
# (VmRSS from /proc) before, while they are held, and after they are closed,
# with the growth per session and the harness's CPU while it holds them.
#
# Usage (as root): bench/idle_sessions.sh [BUILD_DIR]    (default ./build)
# Settings (environment): SESSIONS (5000), HOLD (seconds the client holds
#   them, 20), CLOSE_BATCH (the client closes them this many at a time, 20 ms
#   apart, 100; 0 closes all at once), NOFILE (RLIMIT_NOFILE for every process, 65536, or
#   the hard limit when that is lower).
set -u -o pipefail
# shellcheck source-path=SCRIPTDIR
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

SESSIONS=${SESSIONS:-5000}
HOLD=${HOLD:-20}
CLOSE_BATCH=${CLOSE_BATCH:-100}
NOFILE=${NOFILE:-65536}
PORT=9000
LIMIT=$((HOLD + 400)) # life of every process we start, seconds

# Every process started below inherits the limit: the client and the
# listener hold one descriptor per connection, the harness one per session.
# Without CAP_SYS_RESOURCE the soft limit can only go up to the hard one.
hard=$(ulimit -Hn)
if [ "$hard" = unlimited ] || [ "$hard" -ge "$NOFILE" ]; then
  ulimit -Sn "$NOFILE"
else
  ulimit -Sn "$hard"
fi
if [ "$(ulimit -Sn)" -lt $((SESSIONS + 100)) ]; then
  echo "RLIMIT_NOFILE is $(ulimit -Sn) (hard $hard): too low for $SESSIONS sessions" >&2
  exit 1
fi
bench_init "${1:-./build}" ss
PATH_LIMIT=$LIMIT

topo_up || die "namespaces"
path_up_exitnode >>"$WORK/setup.log" 2>&1 || {
  cat "$WORK/setup.log" >&2
  die "exit node did not come up"
}
harness=$TUN_PID
status=$WORK/listener.count
bg_ns "$NS_I" "$LIMIT" "$PY" "$BENCH_DIR/idle_sessions.py" listen "$SRV" "$PORT" "$LIMIT" "$status"
wait_for "listener" 10 listening t "$PORT" || die "listener did not start"

held() { cat "$status" 2>/dev/null || echo 0; }
# shellcheck disable=SC2317 # called through wait_for
held_is() { [ "$(held)" = "$1" ]; }
client_says() { grep -q "$1" "$WORK/client.log"; }
exit_established() { nsx "$NS_X" ss -Htn state established "( dport = :$PORT )" | wc -l; }
hwm_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status" 2>/dev/null; }

# One session made and released first, so that what the first session
# allocates once (allocator arenas and the like) is not counted per session.
# The exit node releases a session whose client closed (closing its host
# socket) about 60 s after the session's last remote data.
nsx "$NS_C" timeout 20 "$PY" "$BENCH_DIR/idle_sessions.py" connect "$SRV" "$PORT" 1 0.5 >/dev/null ||
  die "warm-up connection failed"
wait_for "warm-up reached the listener" 10 held_is 1 || die "warm-up connection not relayed"
log "waiting for the warm-up session's release (about 60 s)"
wait_for "warm-up released" 100 held_is 0 || die "warm-up session not released"
# The exit node holds at most 512 sessions per client address: the sessions
# come from as many addresses of the client device as they need.
sources=
for ((i = 1; i <= (SESSIONS + 499) / 500; i++)); do
  nsx "$NS_C" ip addr add "10.155.38.$i/16" dev "$TUN_DEV" || die "client address 10.155.38.$i"
  sources+="${sources:+,}10.155.38.$i"
done
sleep 2
rss_before=$(rss_kib "$harness")
log "harness pid $harness, RSS $rss_before KiB; opening $SESSIONS connections"

t0=$(date +%s.%N)
bg_ns "$NS_C" "$LIMIT" "$PY" "$BENCH_DIR/idle_sessions.py" connect "$SRV" "$PORT" "$SESSIONS" "$HOLD" \
  "$CLOSE_BATCH" "$sources" >"$WORK/client.log" 2>&1
wait_for "client open" 120 client_says '^open\|^failed' || die "client did not finish connecting"
client_says '^open' || die "client: $(cat "$WORK/client.log")"
t1=$(date +%s.%N)
wait_for "listener holds $SESSIONS" 60 held_is "$SESSIONS" ||
  die "the listener holds $(held) of $SESSIONS connections"
t2=$(date +%s.%N)
sleep 2
rss_held=$(rss_kib "$harness")
n_exit=$(exit_established)
c0=$(cpu_ticks "$harness")
sleep 5
c1=$(cpu_ticks "$harness")
log "all held; waiting for the client to close them"

wait_for "client closed" $((HOLD + 30)) client_says '^closed' || die "client did not close"
t3=$(date +%s.%N)
# These sessions had no remote data after their creation: their release
# comes about 60 s after it.
log "client closed them; waiting for the exit node to release them (about 60 s)"
wait_for "listener holds none" 150 held_is 0 || log "the listener still holds $(held)"
t4=$(date +%s.%N)
sleep 2
rss_after=$(rss_kib "$harness")
hwm=$(hwm_kib "$harness")
limits=$(awk '/^Max open files/ {print $4}' "/proc/$harness/limits")

awk -v n="$SESSIONS" -v b="$rss_before" -v h="$rss_held" -v a="$rss_after" -v hwm="$hwm" \
  -v nx="$n_exit" -v t0="$t0" -v t1="$t1" -v t2="$t2" -v t3="$t3" -v t4="$t4" -v c0="$c0" -v c1="$c1" \
  -v hz="$(getconf CLK_TCK)" -v hold="$HOLD" -v lim="$limits" 'BEGIN {
  printf "\nIdle TCP sessions through one exit node (zark_tun_harness -p -u, RLIMIT_NOFILE %s)\n\n", lim
  printf "| %-44s | %14s |\n", "figure", "value"
  printf "|----------------------------------------------|----------------|\n"
  printf "| %-44s | %14d |\n", "sessions held (listener side)", n
  printf "| %-44s | %14d |\n", "exit host sockets established", nx
  printf "| %-44s | %14.1f |\n", "seconds to open them (client side)", t1 - t0
  printf "| %-44s | %14.1f |\n", "seconds until all reached the listener", t2 - t0
  printf "| %-44s | %14d |\n", "harness RSS before, KiB", b
  printf "| %-44s | %14d |\n", "harness RSS with the sessions held, KiB", h
  printf "| %-44s | %14.1f |\n", "seconds from client close to release", t4 - t3
  printf "| %-44s | %14d |\n", "harness RSS after their release, KiB", a
  printf "| %-44s | %14d |\n", "harness peak RSS (VmHWM), KiB", hwm
  printf "| %-44s | %14.2f |\n", "RSS growth per idle session, KiB", (h - b) / n
  printf "| %-44s | %14.1f |\n", "harness CPU while holding them, % of a core", (c1 - c0) / hz / 5 * 100
}'
exit 0
