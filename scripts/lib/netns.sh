# shellcheck shell=bash disable=SC2034  # NETNS_* are read by the scripts that source it
# Procedures shared by the integration tests (tests/integration/lib.sh), the
# benchmarks (bench/) and the demonstration (scripts/demo): namespaces held
# open by a process, commands run and started inside them, bounded waits,
# killing by pid, the clean-up at exit, a lock between runs and a throwaway
# TLS CA. Source it; it defines functions only (prefix netns_) and sets
# NETNS_* variables where a procedure has a result to hand back.
#
# The procedures work with and without `set -e` in the calling script.

# netns_wait_for SECONDS CMD...: true as soon as CMD succeeds (tried every
# 0.1 s), false when it still fails after SECONDS.
netns_wait_for() {
  local limit=$(($1 * 10)) i
  shift
  for ((i = 0; i < limit; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  "$@"
}

# netns_kill_pid PID [SECONDS]: TERM, up to SECONDS (3) for PID to go, then
# KILL. Always true.
netns_kill_pid() {
  local p=$1 limit=$((${2:-3} * 10)) i
  kill -0 "$p" 2>/dev/null || return 0
  kill -TERM "$p" 2>/dev/null || true
  for ((i = 0; i < limit; i++)); do
    kill -0 "$p" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$p" 2>/dev/null || true
  return 0
}

# netns_on_exit FUNC: FUNC runs once when the script ends, whatever way it
# ends (INT and TERM end it with status 130). FUNC sees the script's exit
# status in rc; the script keeps that status. Background jobs are disowned
# first: processes about to be killed need no job reports.
netns_on_exit() {
  NETNS_EXIT_FUNC=$1
  trap netns_run_exit EXIT
  trap 'exit 130' INT TERM
}

netns_run_exit() {
  local rc=$?
  trap - EXIT
  disown -a 2>/dev/null || true
  "$NETNS_EXIT_FUNC" || true
  exit "$rc"
}

# netns_lock FILE SECONDS: takes the lock on FILE for the rest of the script
# (on descriptor 9), waiting up to SECONDS; false when another run holds it.
netns_lock() {
  exec 9>"$1"
  flock -w "$2" 9
}

# netns_holder NETNS TAG ROOT READY LIFETIME [HOSTS]: starts the process
# that holds a private mount namespace inside the network namespace NETNS:
# loopback up, a tmpfs "TAG-opt" on /opt holding ROOT/bin and ROOT/data,
# with HOSTS bound on /etc/hosts when given, and a resolver file of its own:
# a connected client's daemon replaces /etc/resolv.conf, and the machine's
# must never change. A copy of it is bound over it; where it is a symlink
# (which a bind mount would not shield) or missing, /etc itself becomes an
# overlay whose changes stay in the tmpfs. It touches READY once all this stands and then
# sleeps LIFETIME ("infinity" or seconds). Its pid is left in NETNS_HOLDER;
# the caller waits for READY.
netns_holder() {
  # ip netns exec and unshare both exec (no fork), so $! is the holder.
  # shellcheck disable=SC2016 # expanded by the inner shell
  ip netns exec "$1" unshare --mount --propagation private -- bash -c '
    set -e
    mount -t tmpfs -o mode=0755 "$1-opt" /opt
    mkdir -p "$2/bin" "$2/data"
    if [ -L /etc/resolv.conf ] || [ ! -e /etc/resolv.conf ]; then
      mkdir -p /opt/.etc/upper /opt/.etc/work
      mount -t overlay "$1-etc" -o lowerdir=/etc,upperdir=/opt/.etc/upper,workdir=/opt/.etc/work /etc
    else
      cat /etc/resolv.conf >/opt/.resolv.conf
      mount --bind /opt/.resolv.conf /etc/resolv.conf
    fi
    ip link set lo up
    [ -z "$5" ] || mount --bind "$5" /etc/hosts
    touch "$3"
    exec sleep "$4"' "$2-holder" "$2" "$3" "$4" "$5" "${6:-}" </dev/null >/dev/null 2>&1 &
  NETNS_HOLDER=$!
}

# netns_enter HOLDER CMD...: CMD inside the network and mount namespaces of
# the holder process HOLDER.
netns_enter() {
  local holder=$1
  shift
  nsenter --target "$holder" --mount --net -- "$@"
}

# netns_spawn HOLDER OUTFILE CMD...: CMD there in the background, standard
# output and error to OUTFILE; its pid (nsenter execs it) in NETNS_SPAWNED.
netns_spawn() {
  local holder=$1 out=$2
  shift 2
  nsenter --target "$holder" --mount --net -- "$@" </dev/null >"$out" 2>&1 &
  NETNS_SPAWNED=$!
}

# netns_signal_server BUILD_H: the host name and port of the daemon's
# built-in signalling server (ZARK_SIGNAL_SERVER in the generated header
# BUILD_H) in NETNS_SIGNAL_HOST and NETNS_SIGNAL_PORT; false when missing.
netns_signal_server() {
  local host_port
  host_port=$(sed -n 's/^#define ZARK_SIGNAL_SERVER "\(.*\)"$/\1/p' "$1")
  NETNS_SIGNAL_HOST=${host_port%:*}
  NETNS_SIGNAL_PORT=${host_port##*:}
  [ -n "$NETNS_SIGNAL_HOST" ] && [ -n "$NETNS_SIGNAL_PORT" ]
}

# netns_test_ca FAIL DIR CA_NAME HOST...: a throwaway CA named CA_NAME
# (DIR/ca.pem, ca.key) and a TLS server certificate it signed for the HOSTs
# (DIR/server.pem, server.key). A step that fails calls FAIL with what
# failed. Nothing trusts the CA unless told to.
netns_test_ca() {
  local fail=$1 dir=$2 ca_name=$3 san
  shift 3
  san=$(printf 'DNS:%s,' "$@")
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=$ca_name" \
    -keyout "$dir/ca.key" -out "$dir/ca.pem" 2>/dev/null || "$fail" "test CA" || return 1
  openssl req -newkey rsa:2048 -nodes -subj "/CN=$1" \
    -keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null ||
    "$fail" "server certificate request" || return 1
  printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth\n' "${san%,}" >"$dir/ext.cnf"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
    -CAcreateserial -days 2 -extfile "$dir/ext.cnf" -out "$dir/server.pem" 2>/dev/null ||
    "$fail" "server certificate" || return 1
}
