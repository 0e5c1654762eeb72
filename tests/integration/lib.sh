# Shared helpers for the integration tests (bash). Source it, then call
# zt_init with the build directory:
#
#   . "$(dirname "$0")/lib.sh"
#   zt_init "$1"                  # needs root; installs the clean-up trap
#   zt_ns_create a                # throwaway namespaces named "a"
#   zt_daemon_start a -r          # the daemon inside them, waits until it is up
#   zt_ctl a 1 client_stop        # one control datagram
#   zt_wait_log a 'zark_ctl client_stop'
#   zt_pass
#
# Namespaces. zt_ns_create NAME makes
#   - a network namespace (registered with ip netns as "zt-NAME-PID", so
#     `ip netns exec` and `ip link set DEV netns` work with ZT_NETNS[NAME]),
#     with its loopback up and nothing else;
#   - a private mount namespace in which a tmpfs covers /opt, holding an empty
#     /opt/velzark/1.0.7 with bin/ and data/ (var/ is left for the daemon to
#     create). The rest of the file system is the host's.
# Both are held open by a small holder process (ZT_HOLDER[NAME]).
# zt_ns_exec NAME CMD... runs a command inside both; file inside can be read
# from outside through zt_ns_path NAME /abs/path (the holder's /proc root).
# Commands inside start with / as their working directory: pass absolute paths.
#
# The helpers work with and without `set -e` in the calling script.
#
# Clean-up. The EXIT trap kills (by pid) every process whose network or mount
# namespace is one of ours, deletes the network namespaces and removes the
# scratch directory, whatever way the test ends. Tests that need their own
# trap work should append to ZT_CLEANUP (a list of commands run first).
#
# Results. zt_fail MSG ends the test with status 1; zt_check prints a failed
# check and ends the test; zt_pass prints PASS. Without root the test ends
# with status 77 (skipped).
#
# Every wait is bounded: zt_wait_for SECONDS CMD... polls every 0.1 s.
#
# Programs: ZT_VELZARK and ZT_CTL (the daemon and tools/zark_ctl) default to
# BUILD_DIR/bin/velzark and BUILD_DIR/bin/zark_ctl; set them in the
# environment to test binaries from elsewhere.

ZT_BUILD=
ZT_VELZARK=${ZT_VELZARK:-}  # the daemon; default $ZT_BUILD/bin/velzark
ZT_CTL=${ZT_CTL:-}          # the datagram sender; default $ZT_BUILD/bin/zark_ctl
ZT_TMP=
declare -A ZT_NETNS=()
declare -A ZT_HOLDER=()
ZT_CLEANUP=()
ZT_PID=
ZT_VERSION_ROOT=/opt/velzark/1.0.7

zt_log() { echo "[$(date -u +%T)] $*" >&2; }

zt_fail() {
  zt_log "FAIL: $*"
  exit 1
}

zt_pass() { zt_log "PASS: ${0##*/}"; }

# zt_check DESCRIPTION CMD...: CMD must succeed.
zt_check() {
  local what=$1
  shift
  if "$@"; then
    zt_log "ok: $what"
  else
    zt_fail "$what"
  fi
}

# zt_expect_eq ACTUAL EXPECTED DESCRIPTION
zt_expect_eq() {
  if [ "$1" == "$2" ]; then
    zt_log "ok: $3"
  else
    zt_log "expected: $(printf %q "$2")"
    zt_log "actual:   $(printf %q "$1")"
    zt_fail "$3"
  fi
}

# zt_wait_for SECONDS CMD...: true as soon as CMD succeeds, false after SECONDS.
zt_wait_for() {
  local limit=$(($1 * 10))
  shift
  local i
  for ((i = 0; i < limit; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  "$@"
}

zt_init() {
  ZT_BUILD=${1:?usage: $0 BUILD_DIR}
  ZT_BUILD=$(cd "$ZT_BUILD" && pwd) || zt_fail "no build directory $1"
  ZT_VELZARK=${ZT_VELZARK:-$ZT_BUILD/bin/velzark}
  ZT_CTL=${ZT_CTL:-$ZT_BUILD/bin/zark_ctl}
  if [ "$(id -u)" -ne 0 ]; then
    zt_log "SKIP: ${0##*/} needs root"
    exit 77
  fi
  ZT_TMP=$(mktemp -d /tmp/zt.XXXXXX)
  trap zt_cleanup EXIT
  trap 'exit 130' INT TERM
}

# Pids of every process in the network or mount namespace of the holder
# (namespaces compared by their inode numbers; one stat for all processes).
zt_ns_pids() {
  local holder=$1 net mnt
  net=$(stat -L -c %i "/proc/$holder/ns/net" 2>/dev/null) || return 0
  mnt=$(stat -L -c %i "/proc/$holder/ns/mnt" 2>/dev/null) || return 0
  # Processes may vanish between the glob and stat: ignore its status, so the
  # pipeline also holds under `set -o pipefail`.
  { stat -L -c '%i %n' /proc/[0-9]*/ns/net /proc/[0-9]*/ns/mnt 2>/dev/null || true; } |
    awk -v net="$net" -v mnt="$mnt" -v self="$$" '
      ($2 ~ /\/ns\/net$/ && $1 == net) || ($2 ~ /\/ns\/mnt$/ && $1 == mnt) {
        split($2, part, "/")
        if (part[3] != self) print part[3]
      }' | sort -u
}

zt_ns_destroy() {
  local name=$1 holder=${ZT_HOLDER[$1]:-} netns=${ZT_NETNS[$1]:-} pids p i
  if [ -n "$holder" ]; then
    for ((i = 0; i < 50; i++)); do
      pids=$(zt_ns_pids "$holder")
      [ -z "$pids" ] && break
      for p in $pids; do kill -KILL "$p" 2>/dev/null || true; done
      sleep 0.1
    done
  fi
  if [ -n "$netns" ]; then ip netns del "$netns" 2>/dev/null || true; fi
  unset "ZT_HOLDER[$name]" "ZT_NETNS[$name]"
  return 0
}

zt_cleanup() {
  local rc=$? c name
  trap - EXIT
  # Processes about to be killed need no job reports.
  disown -a 2>/dev/null || true
  for c in "${ZT_CLEANUP[@]}"; do eval "$c" || true; done
  for name in "${!ZT_HOLDER[@]}"; do zt_ns_destroy "$name"; done
  for name in "${!ZT_NETNS[@]}"; do zt_ns_destroy "$name"; done
  if [ -n "$ZT_TMP" ]; then rm -rf "$ZT_TMP" || true; fi
  exit "$rc"
}

zt_ns_create() {
  local name=$1 netns="zt-$1-$$"
  ip netns add "$netns" || zt_fail "ip netns add $netns"
  ZT_NETNS[$name]=$netns
  local ready=$ZT_TMP/ready-$name
  # ip netns exec and unshare both exec (no fork), so $! is the holder.
  ip netns exec "$netns" unshare --mount --propagation private -- bash -c '
    set -e
    mount -t tmpfs -o mode=0755 zt-opt /opt
    mkdir -p "$1/bin" "$1/data"
    ip link set lo up
    touch "$2"
    exec sleep infinity' zt-holder "$ZT_VERSION_ROOT" "$ready" </dev/null >/dev/null 2>&1 &
  ZT_HOLDER[$name]=$!
  # Its end is the clean-up's business; no job report for it.
  disown "$!"
  zt_wait_for 10 test -e "$ready" || zt_fail "namespaces $name did not come up"
}

# zt_ns_exec NAME CMD...
zt_ns_exec() {
  local holder=${ZT_HOLDER[$1]:?no namespaces named $1}
  shift
  nsenter --target "$holder" --mount --net -- "$@"
}

# zt_ns_spawn NAME OUTFILE CMD...: starts CMD in the background inside the
# namespaces with stdout and stderr to OUTFILE; its pid is left in ZT_PID.
zt_ns_spawn() {
  local holder=${ZT_HOLDER[$1]:?no namespaces named $1} out=$2
  shift 2
  nsenter --target "$holder" --mount --net -- "$@" </dev/null >"$out" 2>&1 &
  ZT_PID=$!
}

# zt_ns_path NAME /abs/path: the same file seen from outside.
zt_ns_path() { echo "/proc/${ZT_HOLDER[$1]:?no namespaces named $1}/root$2"; }

# ---- the daemon -------------------------------------------------------------

# The daemon's working directory inside the namespaces, seen from outside.
zt_var() { zt_ns_path "$1" "$ZT_VERSION_ROOT/var"; }

zt_inode() { stat -c %i "$1" 2>/dev/null || echo none; }

# zt_daemon_running VAR PID OLD_SOCKET_INODE OLD_STATUS_INODE: the daemon PID
# holds the pid file, and the socket and status file are its own, not the
# ones a killed predecessor left behind.
zt_daemon_running() {
  local var=$1 pid=$2
  [ "$(cat "$var/velzark.pid" 2>/dev/null)" = "$pid" ] &&
    [ -S "$var/velzark.sock" ] && [ "$(zt_inode "$var/velzark.sock")" != "$3" ] &&
    [ -s "$var/velzark_status.json" ] && [ "$(zt_inode "$var/velzark_status.json")" != "$4" ]
}

# zt_daemon_start NAME [OPTIONS...]: starts the daemon inside NAME and waits
# until it holds its pid file, has made its control socket and has written
# its status file. Its pid is left in ZT_PID; its own stdout and stderr
# (before any -r redirection) go to $ZT_TMP/NAME.out.
zt_daemon_start() {
  local name=$1
  shift
  [ -f "$ZT_VELZARK" ] && [ -x "$ZT_VELZARK" ] || zt_fail "no daemon at $ZT_VELZARK"
  local var
  var=$(zt_var "$name")
  local old_sock old_status
  old_sock=$(zt_inode "$var/velzark.sock")
  old_status=$(zt_inode "$var/velzark_status.json")
  zt_ns_spawn "$name" "$ZT_TMP/$name.out" "$ZT_VELZARK" "$@"
  local pid=$ZT_PID
  if ! zt_wait_for 10 zt_daemon_running "$var" "$pid" "$old_sock" "$old_status"; then
    cat "$ZT_TMP/$name.out" >&2
    zt_fail "daemon in $name did not come up"
  fi
  ZT_PID=$pid
}

# zt_daemon_kill PID: SIGKILL, then waits until the process is gone.
zt_daemon_kill() {
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  zt_wait_for 5 eval "! kill -0 $1 2>/dev/null" || zt_fail "process $1 did not die"
}

# zt_ctl NAME ARGS...: runs tools/zark_ctl inside NAME (see its usage).
zt_ctl() {
  local name=$1
  shift
  zt_ns_exec "$name" "$ZT_CTL" "$@"
}

# zt_daemon_log NAME: the daemon's log as far as written (needs -r).
zt_daemon_log() { cat "$(zt_var "$1")/velzark_stdout.txt" 2>/dev/null; }

# zt_wait_log NAME REGEX [SECONDS]: waits until a log line matches (grep -E).
zt_wait_log() {
  local name=$1 re=$2 secs=${3:-5}
  zt_wait_for "$secs" grep -qE -- "$re" "$(zt_var "$name")/velzark_stdout.txt" && return 0
  zt_log "log of $name:"
  zt_daemon_log "$name" >&2
  zt_fail "no log line matching: $re"
}

# The prefix of every log line: date, elapsed seconds, padded handle name.
# zt_log_line HANDLE MARK TEXT-REGEX builds the regex of one whole line.
zt_log_line() {
  local handle mark=$2
  handle=$(printf '%-4s' "$1")
  mark=${mark//\[/\\[}
  mark=${mark//\]/\\]}
  echo "^[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT \[[0-9]+\.[0-9]{6}\] $handle $mark $3\$"
}

# ---- a 'public' test network with the signalling server ---------------------
#
# Tests that put peers on TEST-NET addresses and let them reach the reference
# signalling server under the daemon's built-in host name use these:
#
#   zt_signal_server_name               # ZT_SIGNAL_HOST, ZT_SIGNAL_PORT
#   zt_test_ca "velzark X test CA"      # $ZT_TMP/ca.pem, server.pem, server.key
#   zt_router_create sig exit cli       # namespaces "hub" (ZT_HUB) and these
#   zt_router_link sig 203.0.113.10 203.0.113.1 br0
#   zt_router_link exit 192.0.2.10 192.0.2.1
#   zt_hosts_point "203.0.113.10 $ZT_SIGNAL_HOST" exit cli

# zt_signal_server_name: the host name and port of the daemon's built-in
# signalling server (ZARK_SIGNAL_SERVER of the build) in ZT_SIGNAL_HOST and
# ZT_SIGNAL_PORT.
zt_signal_server_name() {
  local build_h=$ZT_BUILD/generated/zark_build.h host_port
  host_port=$(sed -n 's/^#define ZARK_SIGNAL_SERVER "\(.*\)"$/\1/p' "$build_h")
  ZT_SIGNAL_HOST=${host_port%:*}
  ZT_SIGNAL_PORT=${host_port##*:}
  [ -n "$ZT_SIGNAL_HOST" ] && [ -n "$ZT_SIGNAL_PORT" ] ||
    zt_fail "no ZARK_SIGNAL_SERVER in $build_h"
}

# zt_test_ca CA_NAME: a throwaway CA named CA_NAME ($ZT_TMP/ca.pem, ca.key)
# and a TLS server certificate it signed for $ZT_SIGNAL_HOST
# ($ZT_TMP/server.pem, server.key). Nothing trusts the CA unless told to.
zt_test_ca() {
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=$1" \
    -keyout "$ZT_TMP/ca.key" -out "$ZT_TMP/ca.pem" 2>/dev/null || zt_fail "test CA"
  openssl req -newkey rsa:2048 -nodes -subj "/CN=$ZT_SIGNAL_HOST" \
    -keyout "$ZT_TMP/server.key" -out "$ZT_TMP/server.csr" 2>/dev/null ||
    zt_fail "server certificate request"
  printf 'subjectAltName=DNS:%s\nextendedKeyUsage=serverAuth\n' "$ZT_SIGNAL_HOST" \
    >"$ZT_TMP/ext.cnf"
  openssl x509 -req -in "$ZT_TMP/server.csr" -CA "$ZT_TMP/ca.pem" -CAkey "$ZT_TMP/ca.key" \
    -CAcreateserial -days 2 -extfile "$ZT_TMP/ext.cnf" -out "$ZT_TMP/server.pem" 2>/dev/null ||
    zt_fail "server certificate"
}

# zt_router_create NAME...: the namespaces "hub" and NAME...; the hub routes
# between them (IPv4 forwarding) and holds the bridge br0 at 203.0.113.1/24
# for the 'public' servers. The hub's network namespace is left in ZT_HUB.
zt_router_create() {
  local ns
  for ns in hub "$@"; do zt_ns_create "$ns"; done
  ZT_HUB=${ZT_NETNS[hub]}
  ip netns exec "$ZT_HUB" sysctl -qw net.ipv4.ip_forward=1
  ip -n "$ZT_HUB" link add br0 type bridge
  ip -n "$ZT_HUB" addr add 203.0.113.1/24 dev br0
  ip -n "$ZT_HUB" link set br0 up
}

# zt_router_link NAME ADDRESS GATEWAY [BRIDGE]: eth0 of NAME with ADDRESS/24
# towards the hub and its default route via GATEWAY. With BRIDGE the link
# joins that bridge of the hub (GATEWAY is the bridge's address); without,
# the hub's end of the link gets GATEWAY/24.
zt_router_link() {
  local ns=$1 address=$2 gateway=$3 bridge=${4:-}
  ip -n "$ZT_HUB" link add "v$ns" type veth peer name eth0 netns "${ZT_NETNS[$ns]}"
  if [ -n "$bridge" ]; then
    ip -n "$ZT_HUB" link set "v$ns" master "$bridge"
  else
    ip -n "$ZT_HUB" addr add "$gateway/24" dev "v$ns"
  fi
  ip -n "$ZT_HUB" link set "v$ns" up
  ip -n "${ZT_NETNS[$ns]}" addr add "$address/24" dev eth0
  ip -n "${ZT_NETNS[$ns]}" link set eth0 up
  ip -n "${ZT_NETNS[$ns]}" route add default via "$gateway"
}

# zt_hosts_point LINES NAME...: /etc/hosts inside the mount namespaces of
# NAME... becomes LINES ("ADDRESS HOST" a line; written to $ZT_TMP/hosts), so
# built-in host names reach the test servers there and nowhere else.
zt_hosts_point() {
  local ns
  printf '%s\n' "$1" >"$ZT_TMP/hosts"
  shift
  for ns in "$@"; do
    zt_ns_exec "$ns" mount --bind "$ZT_TMP/hosts" /etc/hosts
  done
}
