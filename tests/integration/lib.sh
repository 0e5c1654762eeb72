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
# Programs: ZT_VELZARK, ZT_CTL, ZT_SRV and ZT_SRV_ASK (the daemon,
# tools/zark_ctl, the service and tools/zark_srv_ask) default to
# BUILD_DIR/bin/velzark, zark_ctl, velzark_srv and zark_srv_ask; set them in
# the environment to test binaries from elsewhere.

# The procedures shared with the benchmarks and the demonstration.
# shellcheck source=scripts/lib/netns.sh
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/netns.sh"

ZT_BUILD=
ZT_VELZARK=${ZT_VELZARK:-}  # the daemon; default $ZT_BUILD/bin/velzark
ZT_CTL=${ZT_CTL:-}          # the datagram sender; default $ZT_BUILD/bin/zark_ctl
ZT_SRV=${ZT_SRV:-}          # the service; default $ZT_BUILD/bin/velzark_srv
ZT_SRV_ASK=${ZT_SRV_ASK:-}  # its test client; default $ZT_BUILD/bin/zark_srv_ask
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

# zt_skip_in_sanitizer_build WHY: ends the test as skipped (77) when the
# build directory is a sanitizer build.
zt_skip_in_sanitizer_build() {
  if grep -q '^VELZARK_SANITIZE:BOOL=ON$' "$ZT_BUILD/CMakeCache.txt" 2>/dev/null; then
    zt_log "SKIP: ${0##*/} in a sanitizer build: $1"
    exit 77
  fi
}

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
zt_wait_for() { netns_wait_for "$@"; }

zt_init() {
  ZT_BUILD=${1:?usage: $0 BUILD_DIR}
  ZT_BUILD=$(cd "$ZT_BUILD" && pwd) || zt_fail "no build directory $1"
  ZT_VELZARK=${ZT_VELZARK:-$ZT_BUILD/bin/velzark}
  ZT_CTL=${ZT_CTL:-$ZT_BUILD/bin/zark_ctl}
  ZT_SRV=${ZT_SRV:-$ZT_BUILD/bin/velzark_srv}
  ZT_SRV_ASK=${ZT_SRV_ASK:-$ZT_BUILD/bin/zark_srv_ask}
  if [ "$(id -u)" -ne 0 ]; then
    zt_log "SKIP: ${0##*/} needs root"
    exit 77
  fi
  ZT_TMP=$(mktemp -d /tmp/zt.XXXXXX)
  netns_on_exit zt_cleanup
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

# At exit (netns_on_exit); ZT_CLEANUP's commands see the exit status in rc.
zt_cleanup() {
  local c name
  for c in "${ZT_CLEANUP[@]}"; do eval "$c" || true; done
  for name in "${!ZT_HOLDER[@]}"; do zt_ns_destroy "$name"; done
  for name in "${!ZT_NETNS[@]}"; do zt_ns_destroy "$name"; done
  if [ -n "$ZT_TMP" ]; then rm -rf "$ZT_TMP" || true; fi
}

zt_ns_create() {
  local name=$1 netns="zt-$1-$$"
  ip netns add "$netns" || zt_fail "ip netns add $netns"
  ZT_NETNS[$name]=$netns
  local ready=$ZT_TMP/ready-$name
  netns_holder "$netns" zt "$ZT_VERSION_ROOT" "$ready" infinity
  ZT_HOLDER[$name]=$NETNS_HOLDER
  # Its end is the clean-up's business; no job report for it.
  disown "$NETNS_HOLDER"
  zt_wait_for 10 test -e "$ready" || zt_fail "namespaces $name did not come up"
}

# zt_ns_exec NAME CMD...
zt_ns_exec() {
  local holder=${ZT_HOLDER[$1]:?no namespaces named $1}
  shift
  netns_enter "$holder" "$@"
}

# zt_ns_spawn NAME OUTFILE CMD...: starts CMD in the background inside the
# namespaces with stdout and stderr to OUTFILE; its pid is left in ZT_PID.
zt_ns_spawn() {
  local holder=${ZT_HOLDER[$1]:?no namespaces named $1} out=$2
  shift 2
  netns_spawn "$holder" "$out" "$@"
  ZT_PID=$NETNS_SPAWNED
}

# ---- the TUN harness (tools/zark_tun_harness) --------------------------------

# zt_harness_start NAME LOG DIR ARGS...: starts the harness on the TUN device
# zt0 inside the namespaces NAME, working in DIR, with ARGS and its output in
# LOG, and waits for its "ready". Its pid is left in ZT_HARNESS_PID; the
# cleanup kills it unless zt_harness_stop ended it.
zt_harness_start() {
  local ns=$1 log=$2 dir=$3
  shift 3
  zt_ns_spawn "$ns" "$log" bash -c 'cd "$1" && shift && exec "$@"' harness "$dir" \
    "$ZT_BUILD/bin/zark_tun_harness" -i zt0 "$@"
  ZT_HARNESS_PID=$ZT_PID
  ZT_CLEANUP+=('[ -z "${ZT_HARNESS_PID:-}" ] || kill -KILL "$ZT_HARNESS_PID" 2>/dev/null')
  zt_wait_for 10 grep -q '^ready$' "$log" || {
    cat "$log" >&2
    zt_fail "harness did not come up"
  }
}

# zt_harness_tun_to FROM TO ADDR...: moves the harness's zt0 from the
# namespaces FROM into TO, with the tunnel addresses ADDR (/16), the
# tunnel's MTU of 1000 and the default route through it.
zt_harness_tun_to() {
  local from=$1 to=$2 a
  shift 2
  zt_ns_exec "$from" ip link set zt0 netns "${ZT_HOLDER[$to]}"
  for a in "$@"; do zt_ns_exec "$to" ip addr add "$a/16" dev zt0; done
  zt_ns_exec "$to" ip link set zt0 mtu 1000 up
  zt_ns_exec "$to" ip route add default dev zt0
}

# zt_client_tun_up ADDR DEST: zt0 of tools/zark_tunnel_client in the
# namespaces cli gets the tunnel address ADDR (peer 10.155.0.1), the
# tunnel's MTU of 1000 and the host route to DEST through it.
zt_client_tun_up() {
  zt_ns_exec cli ip addr add "$1" peer 10.155.0.1 dev zt0
  zt_ns_exec cli ip link set zt0 mtu 1000 up
  zt_ns_exec cli ip route add "$2/32" dev zt0
}

# zt_harness_stop: SIGTERM to the harness; checks that it exits with 0.
zt_harness_stop() {
  local rc=0
  kill -TERM "$ZT_HARNESS_PID"
  wait "$ZT_HARNESS_PID" || rc=$?
  ZT_HARNESS_PID=
  zt_expect_eq "$rc" 0 "harness exits cleanly on SIGTERM"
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
zt_wait_log() { zt_wait_file_line "$1" velzark_stdout.txt "$2" "${3:-5}"; }

# zt_wait_file_line NAME FILE REGEX SECONDS: waits until a line of FILE in the
# working directory of NAME matches (grep -E); shows the file if none does.
zt_wait_file_line() {
  local name=$1 file=$2 re=$3 secs=$4
  zt_wait_for "$secs" grep -qE -- "$re" "$(zt_var "$name")/$file" && return 0
  zt_log "$file of $name:"
  cat "$(zt_var "$name")/$file" >&2 2>/dev/null
  zt_fail "no line of $file matching: $re"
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

# ---- the service --------------------------------------------------------------
#
#   zt_srv_start NAME -r -u nobody   # the service inside NAME (ZT_PID), with
#                                    # the daemon as built installed in its bin/
#   zt_srv_ask NAME 03               # one request (hex bytes; "" for none):
#                                    # ZT_SRV_REPLY (code byte in hex, then the
#                                    # text) and ZT_SRV_TOOK (seconds)
#   zt_srv_daemon_pid NAME           # the daemon that holds its pid file
#
# ZT_SRV (the service) defaults to BUILD_DIR/bin/velzark_srv.

# zt_srv_install NAME: the daemon as built becomes /opt/velzark/1.0.7/bin/velzark
# inside NAME, where the service starts it from.
zt_srv_install() {
  ln -sf "$ZT_VELZARK" "$(zt_ns_path "$1" "$ZT_VERSION_ROOT/bin/velzark")" ||
    zt_fail "cannot install the daemon in $1"
}

# zt_srv_start NAME [OPTIONS...]: starts the service inside NAME and waits
# until its socket is there. Its pid is left in ZT_PID; its output before
# any -r redirection goes to $ZT_TMP/NAME.srv.out.
zt_srv_start() {
  local name=$1
  shift
  [ -x "$ZT_SRV" ] || zt_fail "no service at $ZT_SRV"
  zt_srv_install "$name"
  local var
  var=$(zt_var "$name")
  rm -f "$var/velzark_srv.sock" 2>/dev/null
  zt_ns_spawn "$name" "$ZT_TMP/$name.srv.out" "$ZT_SRV" "$@"
  local pid=$ZT_PID
  if ! zt_wait_for 10 test -S "$var/velzark_srv.sock"; then
    cat "$ZT_TMP/$name.srv.out" "$var/velzark_srv_stdout.txt" >&2 2>/dev/null
    zt_fail "service in $name did not come up"
  fi
  ZT_PID=$pid
}

# zt_srv_ask NAME HEX: one connection to the service of NAME (tools/zark_srv_ask).
zt_srv_ask() {
  local out
  out=$(zt_ns_exec "$1" "$ZT_SRV_ASK" "$ZT_VERSION_ROOT/var/velzark_srv.sock" "$2") ||
    zt_fail "no connection to the service of $1"
  ZT_SRV_REPLY=${out% *}
  ZT_SRV_TOOK=${out##* }
}

# zt_srv_daemon_pid NAME: the pid in the daemon's pid file, if that process
# lives and is the daemon.
zt_srv_daemon_pid() {
  local pid
  pid=$(cat "$(zt_var "$1")/velzark.pid" 2>/dev/null) || return 1
  [ -n "$pid" ] && grep -qx velzark "/proc/$pid/comm" 2>/dev/null || return 1
  echo "$pid"
}

# zt_srv_wait_log NAME REGEX [SECONDS]: waits until a line of the service's
# log matches (grep -E).
zt_srv_wait_log() { zt_wait_file_line "$1" velzark_srv_stdout.txt "$2" "${3:-5}"; }

# zt_tree_pids PID: PID and all its descendants.
zt_tree_pids() {
  local p
  echo "$1"
  for p in $(cat /proc/"$1"/task/*/children 2>/dev/null); do zt_tree_pids "$p"; done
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
  local build_h=$ZT_BUILD/generated/zark_build.h
  netns_signal_server "$build_h" || zt_fail "no ZARK_SIGNAL_SERVER in $build_h"
  ZT_SIGNAL_HOST=$NETNS_SIGNAL_HOST
  ZT_SIGNAL_PORT=$NETNS_SIGNAL_PORT
}

# zt_test_ca CA_NAME [HOST...]: a throwaway CA named CA_NAME ($ZT_TMP/ca.pem,
# ca.key) and a TLS server certificate it signed for the HOSTs, by default
# $ZT_SIGNAL_HOST ($ZT_TMP/server.pem, server.key). Nothing trusts the CA
# unless told to.
zt_test_ca() {
  local ca_name=$1
  shift
  [ $# -gt 0 ] || set -- "$ZT_SIGNAL_HOST"
  netns_test_ca zt_fail "$ZT_TMP" "$ca_name" "$@"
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

# zt_router_link NAME ADDRESS GATEWAY [BRIDGE] [BITS]: eth0 of NAME with
# ADDRESS/BITS (24) towards the hub and its default route via GATEWAY. With
# BRIDGE the link joins that bridge of the hub (GATEWAY is the bridge's
# address); without (or empty), the hub's end of the link gets GATEWAY/BITS.
zt_router_link() {
  local ns=$1 address=$2 gateway=$3 bridge=${4:-} bits=${5:-24}
  ip -n "$ZT_HUB" link add "v$ns" type veth peer name eth0 netns "${ZT_NETNS[$ns]}"
  if [ -n "$bridge" ]; then
    ip -n "$ZT_HUB" link set "v$ns" master "$bridge"
  else
    ip -n "$ZT_HUB" addr add "$gateway/$bits" dev "v$ns"
  fi
  ip -n "$ZT_HUB" link set "v$ns" up
  ip -n "${ZT_NETNS[$ns]}" addr add "$address/$bits" dev eth0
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

# zt_status_is NAME MEMBER VALUE: one member of the status file of the daemon
# in NAME has VALUE (a JSON literal: true, false or a quoted string).
zt_status_is() {
  grep -q "^    \"$2\": $3,\?\$" "$(zt_var "$1")/velzark_status.json" 2>/dev/null
}

# zt_status_value NAME MEMBER: the value of one member as it stands, with
# the quotes of a string removed.
zt_status_value() {
  sed -n "s/^    \"$2\": \"\\?\\([^\",]*\\)\"\\?,\\?\$/\\1/p" \
    "$(zt_var "$1")/velzark_status.json" 2>/dev/null
}

# ---- coturn ------------------------------------------------------------------
#
# zt_turn_start NAME ADDRESS: coturn inside NAME, STUN and TURN over UDP on
# ADDRESS:3478, relaying from ADDRESS, with long-term credentials for the
# user ZT_TURN_USER. The password exists in a file only
# ($ZT_TURN_PASSWORD_FILE, for --turn-password-file); ZT_TURN_PASSWORD holds
# it for checks that it never shows in a log. Output goes to $ZT_TMP/turn.log;
# returns once the server listens.
ZT_TURN_USER=velz
zt_turn_start() {
  local name=$1 address=$2
  ZT_TURN_PASSWORD=$(openssl rand -hex 16)
  ZT_TURN_PASSWORD_FILE=$ZT_TMP/turn_password
  (umask 077 && printf '%s\n' "$ZT_TURN_PASSWORD" >"$ZT_TURN_PASSWORD_FILE")
  (umask 077 && cat >"$ZT_TMP/turnserver.conf" <<EOF
listening-ip=$address
relay-ip=$address
listening-port=3478
min-port=49152
max-port=49999
lt-cred-mech
realm=velzark.test
user=$ZT_TURN_USER:$ZT_TURN_PASSWORD
fingerprint
no-tls
no-dtls
no-cli
no-tcp
no-tcp-relay
no-software-attribute
simple-log
log-file=stdout
userdb=$ZT_TMP/turndb
pidfile=$ZT_TMP/turnserver.pid
EOF
  )
  zt_ns_spawn "$name" "$ZT_TMP/turn.log" turnserver -c "$ZT_TMP/turnserver.conf"
  zt_wait_for 20 zt_udp_listens "$name" 3478 || zt_fail "turnserver did not come up"
}

# zt_udp_listens NAME PORT: a UDP socket is bound to PORT inside NAME.
zt_udp_listens() { [ -n "$(zt_ns_exec "$1" ss -Hlun "sport = :$2")" ]; }

# ---- a 'public' web host -----------------------------------------------------
#
# zt_web_start NAME ADDRESS...: an HTTP server inside NAME on port 8080 of
# every ADDRESS (IPv4 or IPv6). GET / answers "hello SOURCE" (the address it
# sees the request come from), GET /big answers ZT_WEB_BIG_SIZE bytes of the
# pattern 0, 1, ... 255, 0, 1, ... (zt_web_big_file writes the same bytes to a
# file for comparison). Every request is logged as "SOURCE PATH" in
# $ZT_TMP/web.log; returns once all addresses listen.
ZT_WEB_BIG_SIZE=$((2 * 1024 * 1024))
zt_web_start() {
  local name=$1
  shift
  cat >"$ZT_TMP/web_http.py" <<'EOF'
import http.server, socket, sys, threading
big_size = int(sys.argv[1])
pattern = bytes(range(256)) * 64

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def do_GET(self):
        source = self.client_address[0]
        print("%s %s" % (source, self.path), flush=True)
        if self.path == "/big":
            self.send_response(200)
            self.send_header("Content-Length", str(big_size))
            self.end_headers()
            left = big_size
            while left > 0:
                chunk = pattern[: min(left, len(pattern))]
                self.wfile.write(chunk)
                left -= len(chunk)
            return
        body = ("hello %s\n" % source).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass

class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

def serve(address):
    Server.address_family = socket.AF_INET6 if ":" in address else socket.AF_INET
    server = Server((address, 8080), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()

for address in sys.argv[2:]:
    serve(address)
print("web ready", flush=True)
threading.Event().wait()
EOF
  zt_ns_spawn "$name" "$ZT_TMP/web.log" python3 -u "$ZT_TMP/web_http.py" "$ZT_WEB_BIG_SIZE" "$@"
  zt_wait_for 20 grep -q "web ready" "$ZT_TMP/web.log" || zt_fail "web host did not come up"
}

# zt_web_big_file FILE: the body of GET /big.
zt_web_big_file() {
  python3 -c '
import sys
pattern = bytes(range(256))
size = int(sys.argv[2])
with open(sys.argv[1], "wb") as f:
    f.write(pattern * (size // 256) + pattern[: size % 256])' "$1" "$ZT_WEB_BIG_SIZE"
}

# zt_ns_add6 NAME ADDRESS/LEN GATEWAY [HUB_DEV HUB_ADDRESS/LEN]: an IPv6
# address on eth0 of NAME with its default route via GATEWAY; with HUB_DEV the
# hub's end gets HUB_ADDRESS. The hub forwards IPv6 once this ran. No
# duplicate address detection, so the addresses work at once.
zt_ns_add6() {
  local ns=$1 address=$2 gateway=$3 hub_dev=${4:-} hub_address=${5:-}
  ip netns exec "$ZT_HUB" sysctl -qw net.ipv6.conf.all.forwarding=1
  if [ -n "$hub_dev" ]; then
    ip -n "$ZT_HUB" -6 addr add "$hub_address" dev "$hub_dev" nodad
  fi
  ip -n "${ZT_NETNS[$ns]}" -6 addr add "$address" dev eth0 nodad
  ip -n "${ZT_NETNS[$ns]}" -6 route add default via "$gateway" dev eth0
}

# ---- client mode: two daemons, a web host and the servers ---------------------
#
# zt_tunnel_world: the topology of the client-mode tests, all joined by the
# hub (router):
#   sig  203.0.113.10                 the reference signalling server under the
#                                     daemon's built-in host name (test CA);
#                                     places 192.0.2.0/24 in KR, 198.51.100.0/24
#                                     in US, anything else in DE
#   turn 203.0.113.20                 coturn, handed out as STUN and TURN server
#   web  203.0.113.30, 2001:db8:30::30  the 'internet': zt_web_start on both
#   exit 192.0.2.10                   the daemon, server mode: an exit node in KR
#   cli  198.51.100.20, 2001:db8:20::20 the daemon whose client mode is tested;
#                                     while in server mode an exit node in US
# Both daemons run as built with -r, each with its own /opt/velzark/1.0.7, and
# trust the test CA (SSL_CERT_FILE is exported). Leaves their pids in
# ZT_EXIT_PID and ZT_CLI_PID and returns once the exit node listens in KR and
# the client daemon in US. Logs of the servers are shown when the test fails.
ZT_SIG_IP=203.0.113.10
ZT_TURN_IP=203.0.113.20
ZT_WEB_IP=203.0.113.30
ZT_WEB_IP6=2001:db8:30::30
ZT_EXIT_IP=192.0.2.10
ZT_EXIT_GW=192.0.2.1
ZT_CLI_IP=198.51.100.20
ZT_CLI_IP6=2001:db8:20::20
ZT_CLI_GW=198.51.100.1
# Set before zt_tunnel_world by tests that use more of the signalling server:
# more host names it answers under (in its certificate and in the hosts
# files of exit and cli) and more options for it.
ZT_WORLD_HOSTS=()
ZT_WORLD_SIGNAL_ARGS=()

# zt_peer_world CA_NAME SERVER...: the namespaces SERVER... (sig, turn, web:
# at ZT_SIG_IP, ZT_TURN_IP, ZT_WEB_IP) on the hub's bridge and the peers exit
# and cli on links of their own (ZT_EXIT_IP, ZT_CLI_IP); a test CA named
# CA_NAME, trusted through SSL_CERT_FILE, with the signalling server's
# certificate for the daemon's built-in host name and ZT_WORLD_HOSTS, names
# that the hosts files of exit and cli point at ZT_SIG_IP.
zt_peer_world() {
  local ca_name=$1 ns ip
  shift
  zt_signal_server_name
  zt_test_ca "$ca_name" "$ZT_SIGNAL_HOST" "${ZT_WORLD_HOSTS[@]}"
  export SSL_CERT_FILE=$ZT_TMP/ca.pem

  zt_router_create "$@" exit cli
  for ns in "$@"; do
    ip=ZT_${ns^^}_IP
    zt_router_link "$ns" "${!ip}" 203.0.113.1 br0
  done
  zt_router_link exit "$ZT_EXIT_IP" "$ZT_EXIT_GW"
  zt_router_link cli "$ZT_CLI_IP" "$ZT_CLI_GW"
  zt_hosts_point "$ZT_SIG_IP $ZT_SIGNAL_HOST${ZT_WORLD_HOSTS[*]:+ ${ZT_WORLD_HOSTS[*]}}" exit cli
}

zt_tunnel_world() {
  local tool
  for tool in openssl python3 curl turnserver ss timeout; do
    command -v "$tool" >/dev/null || zt_fail "$tool is missing"
  done
  [ -x "$ZT_BUILD/bin/velzark_signal" ] || zt_fail "velzark_signal is not built"
  [ -x "$ZT_CTL" ] || zt_fail "$ZT_CTL is not built"
  [ -x /sbin/route ] || [ -x /usr/sbin/route ] || zt_fail "the route program is missing"

  zt_peer_world "velzark client mode test CA" sig turn web
  zt_ns_add6 web "$ZT_WEB_IP6/64" 2001:db8:30::1 br0 2001:db8:30::1/64
  zt_ns_add6 cli "$ZT_CLI_IP6/64" 2001:db8:20::1 vcli 2001:db8:20::1/64

  ZT_CLEANUP+=('[ "$rc" -eq 0 ] || zt_tunnel_world_dump')
  zt_turn_start turn "$ZT_TURN_IP"
  printf '192.0.2.0/24 KR\n198.51.100.0/24 US\n' >"$ZT_TMP/countries"
  zt_ns_spawn sig "$ZT_TMP/signal.log" "$ZT_BUILD/bin/velzark_signal" \
    --listen "$ZT_SIG_IP:$ZT_SIGNAL_PORT" --cert "$ZT_TMP/server.pem" --key "$ZT_TMP/server.key" \
    --stun "$ZT_TURN_IP:3478" --turn "$ZT_TURN_IP:3478" --turn-user "$ZT_TURN_USER" \
    --turn-password-file "$ZT_TURN_PASSWORD_FILE" --country-map "$ZT_TMP/countries" \
    --country DE --poll-limit 120 "${ZT_WORLD_SIGNAL_ARGS[@]}"
  zt_wait_for 20 grep -q "Listening on $ZT_SIG_IP:$ZT_SIGNAL_PORT" "$ZT_TMP/signal.log" ||
    zt_fail "signalling server did not come up"
  zt_web_start web "$ZT_WEB_IP" "$ZT_WEB_IP6"

  zt_daemon_start exit -r
  ZT_EXIT_PID=$ZT_PID
  zt_daemon_start cli -r
  ZT_CLI_PID=$ZT_PID
  zt_wait_for 20 zt_exit_listens_at_least "$ZT_EXIT_IP" KR 1 ||
    zt_fail "the exit node does not listen in KR"
  zt_wait_for 20 zt_exit_listens_at_least "$ZT_CLI_IP" US 1 ||
    zt_fail "the client daemon does not listen in US while in server mode"
}

zt_tunnel_world_dump() {
  local f name
  for f in signal turn web; do
    [ -f "$ZT_TMP/$f.log" ] || continue
    echo "--- $f.log ---" >&2
    tail -n 60 "$ZT_TMP/$f.log" >&2
  done
  for name in exit cli; do
    echo "--- daemon log of $name ---" >&2
    tail -n 150 "$(zt_var "$name")/velzark_stdout.txt" >&2 2>/dev/null || true
    echo "--- routes of $name ---" >&2
    zt_route_lines "$name" >&2 2>/dev/null || true
  done
}

# zt_expect_clean_logs NAME...: no daemon, service or desktop program of
# NAME... (in any of its runs, the rotated logs included) reported a failed
# assertion or a sanitizer finding.
zt_expect_clean_logs() {
  local name var
  for name in "$@"; do
    var=$(zt_var "$name")
    if grep -qE 'assert fail|Sanitizer|runtime error:' "$var"/velzark_std*.txt \
      "$var"/velzark_srv_std*.txt "$var"/velzark_ui_std*.txt 2>/dev/null; then
      grep -hE -A20 'assert fail|Sanitizer|runtime error:' "$var"/velzark_std*.txt \
        "$var"/velzark_srv_std*.txt "$var"/velzark_ui_std*.txt >&2 2>/dev/null
      zt_fail "$name: assertion or sanitizer report"
    fi
  done
  zt_log "ok: no assertion or sanitizer report from $*"
}

# zt_exit_listens_at_least ADDRESS CC N: the signalling server has seen the
# exit node ADDRESS start a long poll in CC at least N times.
zt_exit_listens_at_least() {
  [ "$(grep -c "Exit node $1 listening in $2\$" "$ZT_TMP/signal.log" || true)" -ge "$3" ]
}

# zt_route_lines NAME: the IPv4 and IPv6 routes of NAME, one a line.
zt_route_lines() {
  ip -n "${ZT_NETNS[$1]}" -4 route show
  ip -n "${ZT_NETNS[$1]}" -6 route show
}

# zt_has_route NAME REGEX: one route line of NAME matches REGEX (grep -E; the
# line starts with the destination).
zt_has_route() { zt_route_lines "$1" | grep -qE -- "$2"; }

# zt_tun_devices NAME: the names of the tunN devices in NAME.
zt_tun_devices() {
  ip -n "${ZT_NETNS[$1]}" -o link show | sed -n 's/^[0-9]*: \(tun[0-9]*\)[:@].*/\1/p'
}

# zt_tun_with_address NAME ADDRESS: the tunN device of NAME with ADDRESS.
zt_tun_with_address() {
  ip -n "${ZT_NETNS[$1]}" -4 -o addr show | awk -v a="$2" '$2 ~ /^tun[0-9]+$/ && $4 ~ "^" a "([/ ]|$)" { print $2 }'
}

# zt_curl NAME ARGS...: curl inside NAME, bounded, without a proxy from the
# environment.
zt_curl() {
  local name=$1
  shift
  zt_ns_exec "$name" env -u http_proxy -u https_proxy -u all_proxy -u HTTP_PROXY \
    -u HTTPS_PROXY -u ALL_PROXY curl -sS --noproxy '*' --connect-timeout 5 --max-time 20 "$@"
}

# zt_restart_exit: a fresh exit node in KR (SIGKILL of the old one, if alive).
# Waits until the signalling server has let the old listen go, so no client
# is paired with a dead exit node.
zt_exit_listen_state() {
  grep -E "Exit node $(zt_re "$ZT_EXIT_IP") (listening in|stopped listening|paired)" \
    "$ZT_TMP/signal.log" | tail -n 1
}
zt_exit_listening() { zt_exit_listen_state | grep -q "listening in"; }
zt_exit_not_listening() { ! zt_exit_listening; }
zt_restart_exit() {
  local listens
  zt_daemon_kill "$ZT_EXIT_PID"
  zt_wait_for 10 zt_exit_not_listening ||
    zt_fail "the signalling server still holds the killed exit node's listen"
  listens=$(grep -c "Exit node $ZT_EXIT_IP listening in KR" "$ZT_TMP/signal.log" || true)
  zt_daemon_start exit -r
  ZT_EXIT_PID=$ZT_PID
  zt_wait_for 20 zt_exit_listens_at_least "$ZT_EXIT_IP" KR $((listens + 1)) ||
    zt_fail "the restarted exit node does not listen"
}

# ---- client mode: the client daemon "cli" of zt_tunnel_world ------------------
#
# Log lines, routes, traffic and the two mode switches as seen from the
# client daemon. zt_start_client leaves its TUN device in ZT_TUN and its tunnel
# address in ZT_LOCAL_IP.
ZT_TUN_PEER=10.155.0.1
ZT_TUN=
ZT_LOCAL_IP=

zt_re() { printf '%s' "$1" | sed 's/[].*^$()+?{}|[]/\\&/g'; }
zt_now() { date +%s.%N; }
zt_since() { awk -v a="$1" -v b="$(zt_now)" 'BEGIN { printf "%.1f", b - a }'; }

# The mode-switch lines of the daemon's log.
ZT_MODE_LINES=(
  "Stopping the server mode."
  "Starting the client mode."
  "Already in the client mode."
  "Stopping the client mode."
  "Starting the server mode."
  "Peer client failed to connect to the peer server."
)
# zt_log_count NAME TEXT: how many lines of the daemon's log end in TEXT.
zt_log_count() {
  grep -cE -- " $(zt_re "$2")\$" "$(zt_var "$1")/velzark_stdout.txt" 2>/dev/null || true
}
zt_log_count_at_least() { [ "$(zt_log_count "$1" "$2")" -ge "$3" ]; }
# zt_wait_log_count NAME TEXT N SECONDS: at least N lines end in TEXT.
zt_wait_log_count() {
  zt_wait_for "$4" zt_log_count_at_least "$1" "$2" "$3" && return 0
  zt_daemon_log "$1" | tail -n 60 >&2
  zt_fail "$1: fewer than $3 log lines ending in: $2"
}
# zt_mark_log NAME: remembers how often each client-mode line was logged so far;
# zt_expect_logged NAME TEXT SECONDS waits for one more than remembered.
declare -A ZT_MARKED=()
zt_mark_log() {
  local text
  for text in "${ZT_MODE_LINES[@]}"; do ZT_MARKED[$1/$text]=$(zt_log_count "$1" "$text"); done
}
zt_expect_logged() {
  zt_wait_log_count "$1" "$2" $((${ZT_MARKED[$1/$2]} + 1)) "$3"
  zt_log "ok: $1 logged \"$2\""
}
zt_expect_not_logged() {
  zt_expect_eq "$(zt_log_count "$1" "$2")" "${ZT_MARKED[$1/$2]}" "$1 did not log \"$2\""
}

# --- routes of the client ----------------------------------------------------
zt_gw_route() { zt_has_route cli "^$(zt_re "$1") via $(zt_re "$ZT_CLI_GW") dev eth0( |\$)"; }
zt_no_route_to() { ! zt_has_route cli "^$(zt_re "$1")( |\$)"; }
zt_half_defaults_via() {
  zt_has_route cli "^0\\.0\\.0\\.0/1 via $(zt_re "$ZT_TUN_PEER") dev $1( |\$)" &&
    zt_has_route cli "^128\\.0\\.0\\.0/1 via $(zt_re "$ZT_TUN_PEER") dev $1( |\$)"
}
# zt_ipv6_into: IPv6 is routed into a TUN device (the IPv4 one, or a second
# device of its own).
zt_ipv6_into() {
  zt_has_route cli '^::/1 dev tun[0-9]+( |$)' && zt_has_route cli '^8000::/1 dev tun[0-9]+( |$)'
}
zt_tunnel_routes_gone() {
  ! zt_has_route cli '^(0\.0\.0\.0/1|128\.0\.0\.0/1|::/1|8000::/1) '
}
zt_no_tun_device() { [ -z "$(zt_tun_devices cli)" ]; }
# zt_connected_routes TUN: every route client mode installs.
zt_connected_routes() {
  zt_half_defaults_via "$1" && zt_ipv6_into && zt_gw_route "$ZT_SIG_IP" && zt_gw_route "$ZT_EXIT_IP" &&
    zt_gw_route "$ZT_TURN_IP"
}
# zt_left_client_mode: what a clean stop leaves (the signalling server's route
# stays for the life of the daemon).
zt_left_client_mode() {
  zt_tunnel_routes_gone && zt_no_tun_device && zt_no_route_to "$ZT_EXIT_IP" && zt_no_route_to "$ZT_TURN_IP"
}
zt_expect_left_client_mode() {
  if ! zt_wait_for 5 zt_left_client_mode; then
    zt_route_lines cli >&2
    zt_tun_devices cli >&2
    zt_fail "$1: client-mode routes or device left behind"
  fi
  zt_log "ok: $1: no tunnel routes, host routes or device left"
}

# --- traffic -------------------------------------------------------------------
zt_fetch() { zt_curl cli "http://$ZT_WEB_IP:8080/"; }
zt_fetch6() { zt_curl cli -6 "http://[$ZT_WEB_IP6]:8080/"; }
zt_expect_direct() {
  zt_expect_eq "$(zt_fetch)" "hello $ZT_CLI_IP" "$1: the web host sees the client's own address"
  zt_expect_eq "$(zt_fetch6)" "hello $ZT_CLI_IP6" "$1: IPv6 reaches the web host directly"
}
zt_access_has() { cat "$(zt_var exit)"/velzark_access_log-*.txt 2>/dev/null | grep -qE -- "$1"; }

# zt_start_client CC: once the exit node listens, "client_start CC" from
# server mode; then waits for the connection and its routes; leaves the
# device in ZT_TUN and the tunnel address in ZT_LOCAL_IP.
zt_start_client() {
  # An exit node listens again only a moment after its last client connected.
  zt_wait_for 20 zt_exit_listening || zt_fail "the exit node does not listen"
  zt_mark_log cli
  local t0
  t0=$(zt_now)
  zt_ctl cli 1 "client_start $1" || zt_fail "zark_ctl client_start"
  zt_expect_logged cli "Stopping the server mode." 5
  zt_expect_logged cli "Starting the client mode." 5
  zt_await_client "$t0"
}

# zt_await_client START_TIME: waits for client mode's connection and routes
# (start time from zt_now, for the log); leaves ZT_TUN and ZT_LOCAL_IP.
zt_await_client() {
  zt_check "client_connected true" zt_wait_for 60 zt_status_is cli client_connected true
  zt_log "client start to client_connected in the status file: $(zt_since "$1") s"
  ZT_LOCAL_IP=$(zt_status_value cli client_local_ip)
  ZT_TUN=$(zt_tun_with_address cli "$ZT_LOCAL_IP")
  zt_check "one TUN device has the tunnel address $ZT_LOCAL_IP ($ZT_TUN)" \
    test "$(wc -w <<<"$ZT_TUN")" -eq 1
  if ! zt_wait_for 10 zt_connected_routes "$ZT_TUN"; then
    zt_route_lines cli >&2
    zt_fail "routes of the connected client"
  fi
  zt_log "ok: half-default and IPv6 routes into $ZT_TUN, host routes through $ZT_CLI_GW"
}

# zt_stop_client WHAT: "client_stop" from client mode, back to serving.
zt_stop_client() {
  zt_mark_log cli
  zt_ctl cli 1 client_stop || zt_fail "zark_ctl client_stop"
  zt_expect_logged cli "Stopping the client mode." 5
  zt_expect_logged cli "Starting the server mode." 5
  zt_expect_left_client_mode "$1"
  zt_check "$1: server_running" zt_wait_for 5 zt_status_is cli server_running true
  zt_check "$1: server_listening" zt_wait_for 5 zt_status_is cli server_listening true
  zt_check "$1: client_running false" zt_status_is cli client_running false
  zt_check "$1: client_connected false" zt_status_is cli client_connected false
}

