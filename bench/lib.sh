# shellcheck shell=bash disable=SC2034  # its variables are used by the scripts that source it
# Shared helpers of the exit-node benchmarks (bench/exit_node.sh,
# bench/idle_sessions.sh): three network namespaces, the three paths from
# the client namespace to the 'internet' one, bounded background processes
# and a tear-down that always runs.
#
#   vzb-cli                     vzb-exit                        vzb-inet
#   client tools ── path ──►  kernel NAT / slirp4netns /  xi0 ─ ix0  servers
#                             zark_tun_harness (-p -u)
#                             203.0.113.1/24                  203.0.113.5/24
#   kernel:      veth cx0 198.51.100.2/24 <-> xc0 198.51.100.1/24, MTU 1500
#   slirp:       tap0 192.0.2.100/24 (gw 192.0.2.2), MTU 1000
#   exit node:   TUN vzb0 10.155.37.201/16, MTU 1000, default route through it
#
# Every address is a documentation range that exists only inside these
# namespaces. Every background process runs under `timeout` and is killed by
# pid at tear-down; whatever still lives in our namespaces is killed by pid
# (ip netns pids) before they are deleted. A lock keeps two runs apart.

NS_C=vzb-cli
NS_X=vzb-exit
NS_I=vzb-inet
ALL_NS=("$NS_C" "$NS_X" "$NS_I")

SRV=203.0.113.5     # the 'internet' host with every server
EXIT_I=203.0.113.1  # the exit's address towards it
CX_X=198.51.100.1   # kernel path: exit end of the client<->exit veth
CX_C=198.51.100.2   # kernel path: client end
USN_CIDR=192.0.2.0/24
TUN_DEV=vzb0
TUN_CLIENT=10.155.37.201 # the client device's tunnel address
MTU=1000                 # the product's MTU; slirp4netns gets the same
KERNEL_MTU=${KERNEL_MTU:-1500}
PATH_LIMIT=${PATH_LIMIT:-900} # upper bound (s) on the life of any process we start

PY=/usr/bin/python3
[ -x "$PY" ] || PY=$(command -v python3)
BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# The procedures shared with the integration tests and the demonstration.
# shellcheck source=scripts/lib/netns.sh
. "$BENCH_DIR/../scripts/lib/netns.sh"

BG_PIDS=()   # every background process we started
BG_CHILD=    # pid of the command itself under the last bg_ns (for CPU, RSS)
TUN_PID=     # the tunnel process of the current path (CPU accounting)
WORK=        # scratch directory, removed at exit

nsx() {
  local ns=$1
  shift
  ip netns exec "$ns" "$@"
}

log() { printf '[%(%H:%M:%S)T] %s\n' -1 "$*" >&2; }

die() {
  log "error: $*"
  exit 1
}

# wait_for DESC SECONDS CMD...: polls CMD every 0.1 s; says what it gave up on.
wait_for() {
  local desc=$1 seconds=$2
  shift 2
  netns_wait_for "$seconds" "$@" >/dev/null 2>&1 && return 0
  log "timeout waiting for: $desc"
  return 1
}

# bg_track PID: keeps PID (a timeout wrapper) for the clean-up and sets
# BG_CHILD to the pid of the command it runs.
bg_track() {
  local p=$1 i
  BG_PIDS+=("$p")
  BG_CHILD=
  for ((i = 0; i < 50; i++)); do
    BG_CHILD=$(awk '{print $1}' "/proc/$p/task/$p/children" 2>/dev/null)
    [ -n "$BG_CHILD" ] && break
    sleep 0.1
  done
}

# bg_ns NS LIMIT CMD...: CMD in namespace NS in the background, bounded by
# `timeout LIMIT`; sets BG_CHILD to the pid of CMD itself.
bg_ns() {
  local ns=$1 lim=$2
  shift 2
  ip netns exec "$ns" timeout --kill-after=5 "$lim" "$@" &
  bg_track $!
}

# kill_pid PID: TERM, up to 3 s, then KILL.
kill_pid() { netns_kill_pid "$1" 3; }

topo_down() {
  local p ns
  for p in "${BG_PIDS[@]}"; do kill_pid "$p"; done
  BG_PIDS=()
  TUN_PID=
  for ns in "${ALL_NS[@]}"; do
    [ -e "/run/netns/$ns" ] || continue
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill_pid "$p"; done
    ip netns del "$ns" 2>/dev/null
  done
  return 0
}

# At exit (netns_on_exit).
bench_cleanup() {
  topo_down
  [ -n "$WORK" ] && rm -rf "$WORK"
}

# bench_init BUILD_DIR TOOL...: root, tools present, lock, scratch
# directory, clean-up trap. Sets BUILD and HARNESS. The programs of the build
# that the script needs are named in BENCH_BINS (unset: zark_tun_harness).
bench_init() {
  local build=$1 t b missing=()
  shift
  [ "$(id -u)" -eq 0 ] || die "run as root"
  build=$(cd "$build" 2>/dev/null && pwd) || die "no build directory $1"
  BUILD=$build
  HARNESS=$build/bin/zark_tun_harness
  for b in ${BENCH_BINS-zark_tun_harness}; do
    [ -x "$build/bin/$b" ] || die "no $b in $build/bin (build the target $b)"
  done
  for t in ip timeout "$PY" "$@"; do command -v "$t" >/dev/null || missing+=("$t"); done
  [ ${#missing[@]} -eq 0 ] || die "missing: ${missing[*]} (scripts/setup installs them)"
  netns_lock /run/velzark-bench.lock "${LOCK_WAIT:-0}" ||
    die "another benchmark is running (LOCK_WAIT=SECONDS waits for it)"
  WORK=$(mktemp -d /tmp/vzb.XXXXXX)
  netns_on_exit bench_cleanup
}

# The common part of every path: three namespaces and the exit<->inet link.
topo_up() {
  local ns
  topo_down
  for ns in "${ALL_NS[@]}"; do
    ip netns add "$ns" || return 1
    nsx "$ns" ip link set lo up
  done
  ip link add xi0 netns "$NS_X" type veth peer name ix0 netns "$NS_I" || return 1
  nsx "$NS_X" ip addr add "$EXIT_I/24" dev xi0
  nsx "$NS_X" ip link set xi0 up
  nsx "$NS_I" ip addr add "$SRV/24" dev ix0
  nsx "$NS_I" ip link set ix0 up
}

# (a) kernel forwarding with NAT in the exit (path_up_kernel_nat also for
# scripts whose own kernel path builds on it).
path_up_kernel() { path_up_kernel_nat; }
path_up_kernel_nat() {
  ip link add cx0 netns "$NS_C" mtu "$KERNEL_MTU" type veth peer name xc0 netns "$NS_X" \
    mtu "$KERNEL_MTU" || return 1
  nsx "$NS_C" ip addr add "$CX_C/24" dev cx0
  nsx "$NS_X" ip addr add "$CX_X/24" dev xc0
  nsx "$NS_C" ip link set cx0 up
  nsx "$NS_X" ip link set xc0 up
  nsx "$NS_X" sysctl -qw net.ipv4.ip_forward=1
  nsx "$NS_X" nft -f - <<'NFT' || return 1
table ip vzb_nat {
  chain post { type nat hook postrouting priority srcnat; policy accept; oifname "xi0" masquerade; }
}
NFT
  nsx "$NS_C" ip route add default via "$CX_X" dev cx0
}

# (b) slirp4netns in the exit, its tap device in the client namespace.
path_up_slirp() {
  bg_ns "$NS_X" "$PATH_LIMIT" slirp4netns --configure --mtu="$MTU" --cidr="$USN_CIDR" \
    --disable-host-loopback --netns-type=path "/run/netns/$NS_C" tap0 \
    >"$WORK/slirp4netns.log" 2>&1
  TUN_PID=$BG_CHILD
  wait_for "slirp4netns tap0" 15 nsx "$NS_C" ip -4 route show default dev tap0 || return 1
  nsx "$NS_C" ip -4 route show default | grep -q tap0
}

harness_ready() { grep -q '^ready$' "$WORK/harness.log"; }

# (c) the exit node's stack: the harness with the real TCP and UDP proxies
# in the exit namespace (its host sockets leave there), its TUN device moved
# into the client namespace, whose kernel plays the client's device.
path_up_exitnode() {
  mkdir -p "$WORK/exitnode" # the harness's working directory (access log)
  # shellcheck disable=SC2016 # expanded by the inner shell
  bg_ns "$NS_X" "$PATH_LIMIT" bash -c 'cd "$1" && exec "$2" -i "$3" -p -u -t "$4"' harness \
    "$WORK/exitnode" "$HARNESS" "$TUN_DEV" "$PATH_LIMIT" >"$WORK/harness.log" 2>&1
  TUN_PID=$BG_CHILD
  wait_for "harness ready" 15 harness_ready || {
    cat "$WORK/harness.log" >&2
    return 1
  }
  nsx "$NS_X" ip link set "$TUN_DEV" netns "$NS_C" || return 1
  nsx "$NS_C" ip addr add "$TUN_CLIENT/16" dev "$TUN_DEV"
  nsx "$NS_C" ip link set "$TUN_DEV" mtu "$MTU" up
  nsx "$NS_C" ip route add default dev "$TUN_DEV"
}

# path_up NAME: a fresh topology with that path.
path_up() {
  topo_up || return 1
  "path_up_$1"
}

listening() { nsx "$NS_I" ss -Hln"$1" "sport = :$2" | grep -q .; } # t|u PORT

# CPU seconds (utime + stime, in clock ticks) of a process.
cpu_ticks() { awk '{sub(/^.*\) /, ""); print $12 + $13}' "/proc/$1/stat" 2>/dev/null || echo 0; }

# Resident set size of a process in KiB.
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null; }

# target_verdict OURS OP REF FACTOR: "met" when OURS OP REF * FACTOR holds
# (OP is >=, < or <=), else "NOT met", or "not measured" for n/a.
target_verdict() {
  local ours=$1 op=$2 ref=$3 factor=$4
  if [ "$ours" = n/a ] || [ "$ref" = n/a ]; then
    echo "not measured"
  elif awk -v o="$ours" -v r="$ref" -v f="$factor" -v op="$op" \
    'BEGIN { exit !(op == ">=" ? o >= r * f : (op == "<" ? o < r * f : o <= r * f)) }'; then
    echo "met"
  else
    echo "NOT met"
  fi
}

# target DESC OURS OP REF FACTOR: prints DESC and the verdict; sets MISSED=1
# unless the target is met. DESC is padded to TARGET_WIDTH characters.
MISSED=0
TARGET_WIDTH=44
target() {
  local desc=$1 width=$TARGET_WIDTH verdict
  verdict=$(target_verdict "$2" "$3" "$4" "$5")
  [ "$verdict" = met ] || MISSED=1
  printf '  %s%*s %s\n' "$desc" $((width - ${#desc})) "" "$verdict" # pads by characters (µs)
}

# Figures: medians of the RES table ("PATH TEST" -> values), formatted.
# med "VALUES ...": the median of the numeric values, or "n/a".
med() {
  tr ' ' '\n' <<<"$1" | grep -E '^[0-9.]+$' | sort -g |
    awk '{ v[NR] = $1 } END { if (!NR) print "n/a"; else if (NR % 2) print v[(NR + 1) / 2];
          else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
get() { med "${RES["$1 $2"]:-}"; }
fmt() { if [ "$1" = n/a ]; then echo n/a; else printf "%.${2}f" "$1"; fi; }
