#!/usr/bin/env bash
# shellcheck disable=SC2317 # the path_up_* functions are called by name
# The whole client tunnel, beside references measured in the same run on
# the same underlay (client <-> exit <-> 'internet' veth links):
#   kernel        plain kernel forwarding with NAT in the exit namespace;
#   openvpn       Debian's openvpn, p2p over UDP, no cipher, TUN MTU 1000,
#                 both ends user space, the exit forwarding and NATing in the
#                 kernel;
#   openvpn-gcm   the same in TLS mode with an AES-256-GCM data channel, no
#                 DCO, certificates made for the run;
#   wireguard-go  Debian's user-space WireGuard (ChaCha20-Poly1305) at both
#                 ends, set up with wg, TUN MTU 1000;
#   velzark       the signalling server, an exit daemon in server mode and a
#                 client daemon put into client mode with "client_start DE",
#                 each in its own namespaces; both daemons announce a key, so
#                 the data channel is encrypted;
#   velzark-plain the same with VELZARK_CHANNEL=plain for both daemons: no
#                 key is announced, the published plain form
#   (velzark-standin: the test client tools/zark_tunnel_client in place of
#   the client daemon, speaking the published plain protocol; velzark-
#   standin-encrypted: the same client with --encrypt).
# Measures, from the client namespace to 203.0.113.5 in the 'internet' one:
# TCP throughput both ways with one stream and four (iperf3, receiver
# goodput), UDP delivered and lost at 100, 400 and 1000 Mbit/s offered
# (iperf3 -u -l 900), ping and TCP and UDP request/response round trips (p50, p99;
# sockperf ping-pong, 64-byte messages), the tunnel processes' CPU per
# Gbit/s during the one-stream TCP tests, and for velzark the time from
# "client_start" to "client_connected" in the client's status file.
# Prints one table of medians over REPS, the paths side by side, and the
# targets: encrypted velzark against wireguard-go and openvpn-gcm, both
# velzark paths' round trips against openvpn's, and the client mode's earlier
# targets against openvpn.
#
# Usage (as root): bench/client_tunnel.sh [BUILD_DIR]    (default ./build)
# Settings (environment): REPS (3), DUR (TCP seconds, 10), UDP_DUR (5),
#   UDP_RATES ("100M 400M 1000M"), RR_DUR (5), PING_COUNT (100),
#   PATHS ("kernel openvpn openvpn-gcm wireguard-go velzark velzark-plain";
#   add or swap in velzark-standin and velzark-standin-encrypted),
#   OUT (a directory to keep the raw outputs in), QUICK=1 (1 rep, short tests),
#   TESTS ("ping rr tcp udp": the tests to run; a table row without figures
#   shows "-"), PIN_ENDS ("A B": the round trips are measured a second time
#   with every thread of the path's first tunnel process on CPU list A, of
#   the second on B).
set -u -o pipefail
# shellcheck source-path=SCRIPTDIR
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

REPS=${REPS:-3}
DUR=${DUR:-10}
UDP_DUR=${UDP_DUR:-5}
UDP_RATES=${UDP_RATES:-"100M 400M 1000M"}
RR_DUR=${RR_DUR:-5}
PING_COUNT=${PING_COUNT:-100}
PATHS=${PATHS:-"kernel openvpn openvpn-gcm wireguard-go velzark velzark-plain"}
TESTS=${TESTS:-"ping rr tcp udp"}
if [ "${QUICK:-0}" = 1 ]; then
  REPS=1 DUR=3 UDP_DUR=2 RR_DUR=2 PING_COUNT=30
fi
UDP_LEN=900 # 900 + 8 + 20 = 928-byte packets, within the tunnels' MTU of 1000
IPERF_PORT=5201
RR_PORT=11111
UDP_RR_PORT=11112
# The pinned round trips' servers: fresh ones. sockperf's server serves one
# TCP connection at a time, so the second test must not depend on how soon
# the end of the first one's connection reaches it.
RR_PIN_PORT=11113
UDP_RR_PIN_PORT=11114
CONNECT_LIMIT=30 # seconds for a tunnel to come up
# One path's servers and tunnel processes live at most this long (seconds).
PATH_LIMIT=$((4 * DUR + 6 * UDP_DUR + RR_DUR + PING_COUNT / 20 + 300))
SERVER_LIMIT=$PATH_LIMIT

# The namespaces of lib.sh and one more for the signalling server.
NS_S=vzb-sig
ALL_NS=("$NS_C" "$NS_X" "$NS_I" "$NS_S")
SIG_IP=203.0.113.10  # the signalling server, behind the 'internet' host
REF_X=192.0.2.1      # the reference tunnels (openvpn, openvpn-gcm, wireguard-go;
REF_C=192.0.2.2      # one stands at a time): exit end, client end
OVPN_DEV=vzbtun
OVPN_GCM_CIPHER=AES-256-GCM
# wireguard-go's control sockets are named by device in /var/run/wireguard,
# one folder for every namespace: each end gets a name of its own.
WG_DEV_X=vzbwgx
WG_DEV_C=vzbwgc
WG_PORT=51820
STANDIN_DEV=vzb0
STANDIN_IP=10.155.37.201
COUNTRY=DE                   # every exit node is placed here by the signalling server
ROOT=/opt/velzark/1.0.7      # the daemons' install root, a tmpfs of their own
VAR=$ROOT/var                # their working directory

BENCH_BINS=
[[ " $PATHS " == *" velzark "* || " $PATHS " == *" velzark-plain "* ]] &&
  BENCH_BINS+=" velzark velzark_signal zark_ctl"
[[ " $PATHS " == *" velzark-standin"* ]] && BENCH_BINS+=" velzark velzark_signal zark_tunnel_client"
BENCH_TOOLS=(iperf3 sockperf openvpn nft ss ping openssl nsenter unshare taskset)
[[ " $PATHS " == *" wireguard-go "* ]] && BENCH_TOOLS+=(wireguard-go wg)
bench_init "${1:-./build}" "${BENCH_TOOLS[@]}"
RAW=$WORK/raw
mkdir -p "$RAW"
FIG="$PY $BENCH_DIR/tunnel_figures.py"

declare -A RES=() # "path metric" -> space-separated values, one per rep
emit() { RES["$PATH_NAME $1"]+="$2 "; }

TUN_PIDS=()  # the processes that carry the tunnel (their CPU is counted)
TUN_ROLES=() # and what each one is

tunnel_process() { # ROLE: the last process started carries the tunnel
  TUN_PIDS+=("$BG_CHILD")
  TUN_ROLES+=("$1")
}

# ---- the underlay, common to every path ---------------------------------------
#
#   vzb-cli                 vzb-exit                     vzb-inet              vzb-sig
#   cx0 198.51.100.2 ── xc0 198.51.100.1
#                           xi0 203.0.113.1 ────────── ix0 203.0.113.5
#                                                      is0 ─────────────── eth0 203.0.113.10
# The client's default route goes through the exit, which forwards and NATs
# out of xi0, so the client reaches the signalling server before its tunnel
# stands. The exit's default route goes to the 'internet' host, which routes
# to the signalling server (and answers ARP for it on ix0).

# lib.sh's kernel path (the veth pair, forwarding and NAT in the exit, the
# client's default route), and the exit's default route.
underlay_up() {
  topo_up || return 1
  path_up_kernel_nat || return 1
  nsx "$NS_X" ip route add default via "$SRV" dev xi0
}

path_up_kernel() { underlay_up; }

# ovpn_start NS LOCAL REMOTE TUN_LOCAL TUN_REMOTE LOG ROLE DATA-CHANNEL-ARGS...:
# one openvpn end, p2p over UDP, user-space data path.
ovpn_start() {
  local ns=$1 local_ip=$2 remote_ip=$3 tun_local=$4 tun_remote=$5 log=$6 role=$7
  shift 7
  bg_ns "$ns" "$PATH_LIMIT" openvpn --dev "$OVPN_DEV" --dev-type tun --proto udp \
    --local "$local_ip" --lport 1194 --remote "$remote_ip" 1194 \
    --ifconfig "$tun_local" "$tun_remote" --tun-mtu "$MTU" --disable-dco --ping 10 --verb 3 \
    --log "$log" "$@"
  tunnel_process "$role"
}

# ovpn_up: both ends (the exit first) with the data channel's arguments in
# OVPN_X_ARGS and OVPN_C_ARGS, then the client's default route through the
# tunnel.
OVPN_X_ARGS=()
OVPN_C_ARGS=()
ovpn_up() {
  underlay_up || return 1
  ovpn_start "$NS_X" "$CX_X" "$CX_C" "$REF_X" "$REF_C" "$WORK/openvpn-exit.log" exit \
    "${OVPN_X_ARGS[@]}"
  ovpn_start "$NS_C" "$CX_C" "$CX_X" "$REF_C" "$REF_X" "$WORK/openvpn-client.log" client \
    "${OVPN_C_ARGS[@]}"
  wait_for "openvpn device in the client" 15 \
    nsx "$NS_C" ip -4 addr show dev "$OVPN_DEV" to "$REF_C" scope global || return 1
  # The TLS handshake comes before the first packet on openvpn-gcm.
  wait_for "openvpn tunnel ping" 30 nsx "$NS_C" ping -c1 -W1 "$REF_X" || return 1
  nsx "$NS_C" ip route replace default via "$REF_X" dev "$OVPN_DEV"
}

path_up_openvpn() {
  OVPN_X_ARGS=(--cipher none --auth none --data-ciphers none)
  OVPN_C_ARGS=("${OVPN_X_ARGS[@]}")
  ovpn_up
}

# A CA and one certificate for each end, made once per run in the scratch
# directory (they go with it).
ovpn_pki() {
  local d=$WORK/ovpn-pki n
  [ -f "$d/c.crt" ] && return 0
  mkdir -p "$d" || return 1
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$d/ca.key" -out "$d/ca.crt" -days 2 -subj "/CN=vzb bench CA" >/dev/null 2>&1 ||
    return 1
  for n in x c; do
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
      -keyout "$d/$n.key" -out "$d/$n.csr" -subj "/CN=vzb-$n" >/dev/null 2>&1 || return 1
    openssl x509 -req -in "$d/$n.csr" -CA "$d/ca.crt" -CAkey "$d/ca.key" -CAcreateserial \
      -out "$d/$n.crt" -days 2 >/dev/null 2>&1 || return 1
  done
}

# TLS mode, the data channel AES-256-GCM only. The logs must show that
# cipher on both ends, or the path would measure something else.
path_up_openvpn-gcm() {
  local d=$WORK/ovpn-pki end
  ovpn_pki || {
    log "  no certificates for openvpn-gcm"
    return 1
  }
  OVPN_X_ARGS=(--tls-server --cert "$d/x.crt" --key "$d/x.key")
  OVPN_C_ARGS=(--tls-client --cert "$d/c.crt" --key "$d/c.key")
  OVPN_X_ARGS+=(--ca "$d/ca.crt" --dh none --data-ciphers "$OVPN_GCM_CIPHER")
  OVPN_C_ARGS+=(--ca "$d/ca.crt" --dh none --data-ciphers "$OVPN_GCM_CIPHER")
  ovpn_up || return 1
  for end in exit client; do
    grep -q "Data Channel: cipher '$OVPN_GCM_CIPHER'" "$WORK/openvpn-$end.log" || {
      log "  openvpn's $end does not say it uses $OVPN_GCM_CIPHER"
      return 1
    }
  done
}

# Debian's wireguard-go at both ends, configured with wg: the client sends
# everything through it, the exit forwards and NATs in the kernel.
path_up_wireguard-go() {
  local d=$WORK/wg k
  underlay_up || return 1
  mkdir -p "$d" || return 1
  for k in x c; do
    (umask 077 && wg genkey >"$d/$k.key") || return 1
    wg pubkey <"$d/$k.key" >"$d/$k.pub" || return 1
  done
  # In the foreground it neither forks nor detaches, so BG_CHILD is the
  # process that carries the tunnel.
  bg_ns "$NS_X" "$PATH_LIMIT" env WG_PROCESS_FOREGROUND=1 wireguard-go "$WG_DEV_X" \
    >"$WORK/wireguard-exit.log" 2>&1
  tunnel_process exit
  bg_ns "$NS_C" "$PATH_LIMIT" env WG_PROCESS_FOREGROUND=1 wireguard-go "$WG_DEV_C" \
    >"$WORK/wireguard-client.log" 2>&1
  tunnel_process client
  wait_for "wireguard-go device in the exit" 10 \
    nsx "$NS_X" wg show "$WG_DEV_X" || return 1
  wait_for "wireguard-go device in the client" 10 \
    nsx "$NS_C" wg show "$WG_DEV_C" || return 1
  nsx "$NS_X" wg set "$WG_DEV_X" listen-port "$WG_PORT" private-key "$d/x.key" \
    peer "$(cat "$d/c.pub")" allowed-ips "$REF_C/32" || return 1
  nsx "$NS_C" wg set "$WG_DEV_C" private-key "$d/c.key" \
    peer "$(cat "$d/x.pub")" allowed-ips 0.0.0.0/0 endpoint "$CX_X:$WG_PORT" || return 1
  nsx "$NS_X" ip addr add "$REF_X/24" dev "$WG_DEV_X"
  nsx "$NS_C" ip addr add "$REF_C/24" dev "$WG_DEV_C"
  nsx "$NS_X" ip link set "$WG_DEV_X" mtu "$MTU" up
  nsx "$NS_C" ip link set "$WG_DEV_C" mtu "$MTU" up
  wait_for "wireguard-go tunnel ping" 20 nsx "$NS_C" ping -c1 -W1 "$REF_X" || return 1
  nsx "$NS_C" ip route replace default dev "$WG_DEV_C"
}

# ---- the Velzark path -----------------------------------------------------------

# A test CA and the signalling server's certificate under the daemons'
# built-in host name, once per run; the daemons trust the CA through
# SSL_CERT_FILE and find the server through an /etc/hosts of their own.
velzark_pki() {
  netns_signal_server "$BUILD/generated/zark_build.h" || die "no ZARK_SIGNAL_SERVER in the build"
  SIG_HOST=$NETNS_SIGNAL_HOST
  SIG_PORT=$NETNS_SIGNAL_PORT
  netns_test_ca die "$WORK" "velzark bench CA" "$SIG_HOST"
  printf '127.0.0.1 localhost\n%s %s\n' "$SIG_IP" "$SIG_HOST" >"$WORK/hosts"
  export SSL_CERT_FILE=$WORK/ca.pem
}

# holder NS: a process in NS with a private mount namespace of its own: a
# tmpfs on /opt holding an empty install root, and /etc/hosts pointing the
# signalling server's name at SIG_IP. Its pid in HOLDER.
holder() {
  local ready=$WORK/ready-$1
  rm -f "$ready"
  netns_holder "$1" vzb "$ROOT" "$ready" "$PATH_LIMIT" "$WORK/hosts"
  HOLDER=$NETNS_HOLDER
  BG_PIDS+=("$HOLDER")
  wait_for "mount namespace in $1" 10 test -e "$ready"
}

# in_holder PID CMD...: CMD inside the holder's network and mount namespaces.
in_holder() { netns_enter "$@"; }

# bg_holder PID LOG CMD...: CMD there in the background, bounded; its pid
# (nsenter execs it) in BG_CHILD.
bg_holder() {
  local h=$1 out=$2
  shift 2
  netns_spawn "$h" "$out" timeout --kill-after=5 "$PATH_LIMIT" "$@"
  bg_track "$NETNS_SPAWNED"
}

var_of() { echo "/proc/$1/root$VAR"; } # a holder's daemon directory, from outside
status_has() { grep -q "\"$2\": $3" "$(var_of "$1")/velzark_status.json" 2>/dev/null; }

# What the daemons are told of their data channel: nothing (encrypted when
# both announce a key; a VELZARK_CHANNEL of the caller's is dropped, so the
# path measures what it is named after) or VELZARK_CHANNEL=plain.
DAEMON_CHANNEL=(-u VELZARK_CHANNEL)

# daemon_start HOLDER NAME: the daemon as built, in server mode, with its
# output in its working directory; its pid in BG_CHILD, once its status file
# says server mode listens at the signalling server.
daemon_start() {
  bg_holder "$1" "$WORK/$2.out" env "${DAEMON_CHANNEL[@]}" "$BUILD/bin/velzark" -r
  [ -n "$BG_CHILD" ] || return 1
  wait_for "$2 daemon listening" 20 status_has "$1" server_listening true
}

sig_up() {
  ip link add is0 netns "$NS_I" type veth peer name eth0 netns "$NS_S" || return 1
  nsx "$NS_S" ip addr add "$SIG_IP/32" dev eth0
  nsx "$NS_S" ip link set eth0 up
  nsx "$NS_S" ip route add "$SRV" dev eth0
  nsx "$NS_S" ip route add default via "$SRV" dev eth0
  nsx "$NS_I" ip link set is0 up
  nsx "$NS_I" ip route add "$SIG_IP/32" dev is0
  nsx "$NS_I" sysctl -qw net.ipv4.ip_forward=1 net.ipv4.conf.ix0.proxy_arp=1
  bg_ns "$NS_S" "$PATH_LIMIT" "$BUILD/bin/velzark_signal" --listen "$SIG_IP:$SIG_PORT" \
    --cert "$WORK/server.pem" --key "$WORK/server.key" --country "$COUNTRY" --poll-limit 120 \
    >"$WORK/signal.log" 2>&1
  wait_for "signalling server" 20 grep -q "Listening on $SIG_IP:$SIG_PORT" "$WORK/signal.log"
}

# The exit node's own calls to the signalling server leave from its address
# on the client's link (SNAT in vzb-exit, a route back in vzb-inet), so that
# the address the server hands the client is the one the client reaches it
# at. The client's firewall lets UDP out to that address alone, and the exit
# node's candidate on xi0 answers out of xi0, where the client is not.
exit_signals_from_client_link() {
  nsx "$NS_X" nft -f - <<NFT || return 1
table ip vzb_sig {
  chain post {
    type nat hook postrouting priority srcnat - 1; policy accept;
    ip saddr $EXIT_I ip daddr $SIG_IP snat to $CX_X
  }
}
NFT
  nsx "$NS_I" ip route add "$CX_X/32" via "$EXIT_I" dev ix0
}

# The exit daemon in server mode, in vzb-exit with a mount namespace of its own.
exit_up() {
  underlay_up || return 1
  sig_up || return 1
  exit_signals_from_client_link || return 1
  holder "$NS_X" || return 1
  HOLDER_X=$HOLDER
  daemon_start "$HOLDER_X" exit || return 1
  tunnel_process exit
}

half_default() { nsx "$NS_C" ip -4 route show 0.0.0.0/1 | grep -q .; }

# Ready for traffic: the server answers a ping through the tunnel.
tunnel_carries() {
  local i
  for ((i = 0; i < 10; i++)); do
    nsx "$NS_C" ping -c1 -W1 "$SRV" >/dev/null 2>&1 && return 0
  done
  log "timeout waiting for: a ping through the tunnel"
  return 1
}

# The client daemon, started in server mode like any install, then put into
# client mode. CONNECT_SECS: from "client_start" to "client_connected".
# ENCRYPTED (true or false): what the client's status must say of the
# channel, else the path measured the wrong thing.
velzark_up() {
  local encrypted=$1 t0 out
  exit_up || return 1
  holder "$NS_C" || return 1
  HOLDER_C=$HOLDER
  daemon_start "$HOLDER_C" client || return 1
  tunnel_process client
  t0=$(date +%s.%N)
  in_holder "$HOLDER_C" "$BUILD/bin/zark_ctl" 1 "client_start $COUNTRY" || return 1
  out=$($FIG wait "$t0" "$CONNECT_LIMIT" "$(var_of "$HOLDER_C")/velzark_status.json" \
    '"client_connected": true')
  CONNECT_SECS=${out#secs }
  [ "$CONNECT_SECS" != NA ] || {
    log "  no client_connected within $CONNECT_LIMIT s"
    return 1
  }
  status_has "$HOLDER_C" client_encrypted "$encrypted" || {
    log "  the client's status does not say \"client_encrypted\": $encrypted"
    return 1
  }
  wait_for "the client's half-default routes" 10 half_default || return 1
  tunnel_carries
}
path_up_velzark() {
  DAEMON_CHANNEL=(-u VELZARK_CHANNEL)
  velzark_up true
}
path_up_velzark-plain() {
  DAEMON_CHANNEL=(VELZARK_CHANNEL=plain)
  velzark_up false
}

# The same with the test client in place of the client daemon; its routes are
# the test's: only the server goes through the tunnel. CONNECT_SECS: from its
# start to its "connected". Plain (the published protocol) unless given
# --encrypt.
standin_up() {
  local t0 out
  exit_up || return 1
  holder "$NS_C" || return 1
  HOLDER_C=$HOLDER
  t0=$(date +%s.%N)
  bg_holder "$HOLDER_C" "$WORK/client.out" \
    "$BUILD/bin/zark_tunnel_client" --tun "$STANDIN_DEV" --local-ip "$STANDIN_IP" \
    --country "$COUNTRY" --timeout "$PATH_LIMIT" "$@"
  tunnel_process test-client
  out=$($FIG wait "$t0" "$CONNECT_LIMIT" "$WORK/client.out" '^connected$')
  CONNECT_SECS=${out#secs }
  [ "$CONNECT_SECS" != NA ] || {
    log "  the test client did not connect within $CONNECT_LIMIT s"
    return 1
  }
  nsx "$NS_C" ip addr add "$STANDIN_IP" peer 10.155.0.1 dev "$STANDIN_DEV"
  nsx "$NS_C" ip link set "$STANDIN_DEV" mtu "$MTU" up
  nsx "$NS_C" ip route add "$SRV/32" dev "$STANDIN_DEV"
  tunnel_carries
}
path_up_velzark-standin() {
  DAEMON_CHANNEL=(-u VELZARK_CHANNEL)
  standin_up
}
path_up_velzark-standin-encrypted() {
  DAEMON_CHANNEL=(-u VELZARK_CHANNEL)
  standin_up --encrypt
}

# Logs of the Velzark path, kept with the raw outputs.
keep_logs() {
  local f h
  for f in signal.log exit.out client.out openvpn-exit.log openvpn-client.log \
    wireguard-exit.log wireguard-client.log; do
    # Moved, so that a later path's logs are its own.
    [ -f "$WORK/$f" ] && mv "$WORK/$f" "$RAW/$REP-$PATH_NAME-$f"
  done
  for h in exit:${HOLDER_X:-} client:${HOLDER_C:-}; do
    [ -n "${h#*:}" ] || continue
    cp "$(var_of "${h#*:}")/velzark_stdout.txt" "$RAW/$REP-$PATH_NAME-${h%%:*}-daemon.log" \
      2>/dev/null
  done
  return 0
}

# ---- servers and tests ------------------------------------------------------

servers_up() {
  local tcp=$RR_PORT udp=$UDP_RR_PORT p
  [ -n "${PIN_ENDS:-}" ] && tcp+=" $RR_PIN_PORT" udp+=" $UDP_RR_PIN_PORT"
  for p in $tcp; do
    bg_ns "$NS_I" "$SERVER_LIMIT" sockperf server --tcp -i "$SRV" -p "$p" >/dev/null 2>&1
    wait_for "sockperf server" 10 listening t "$p" || return 1
  done
  for p in $udp; do
    bg_ns "$NS_I" "$SERVER_LIMIT" sockperf server -i "$SRV" -p "$p" >/dev/null 2>&1
    wait_for "sockperf UDP server" 10 listening u "$p" || return 1
  done
}

# thread_ticks: "ROLE TID NAME TICKS" for every thread of the tunnel's processes.
thread_ticks() {
  local i t
  for i in "${!TUN_PIDS[@]}"; do
    for t in /proc/"${TUN_PIDS[$i]}"/task/*; do
      [ -r "$t/stat" ] || continue
      printf '%s %s %s %s\n' "${TUN_ROLES[$i]}" "${t##*/}" "$(tr ' ' _ <"$t/comm")" \
        "$(cpu_ticks "${TUN_PIDS[$i]}/task/${t##*/}")"
    done
  done
}

tun_ticks() {
  local p s=0
  for p in "${TUN_PIDS[@]}"; do s=$((s + $(cpu_ticks "$p"))); done
  echo "$s"
}

t_ping() {
  local f=$RAW/$REP-$PATH_NAME-ping.txt m v
  nsx "$NS_C" timeout 10 ping -q -c 3 -i 0.2 -W 1 "$SRV" >/dev/null 2>&1 # warm-up
  nsx "$NS_C" timeout $((PING_COUNT / 10 + 20)) ping -n -c "$PING_COUNT" -i 0.02 -W 1 "$SRV" \
    >"$f" 2>&1
  while read -r m v; do emit "ping_$m" "$v"; done < <($FIG ping "$f")
}

# t_rr NAME PORT [--tcp]: one request/response round trip test, NAME_p50
# and NAME_p99 in µs.
t_rr() {
  local name=$1 port=$2 f=$RAW/$REP-$PATH_NAME-$1.txt out
  shift 2
  profile_start "$name" "$RR_DUR"
  nsx "$NS_C" timeout $((RR_DUR + 20)) sockperf ping-pong "$@" -i "$SRV" -p "$port" \
    -t "$RR_DUR" -m 64 --full-rtt >"$f" 2>&1
  profile_end
  out=$(sed 's/\x1b\[[0-9;]*m//g' "$f")
  emit "${name}_p50" "$(sed -n 's/.*percentile 50.000 = *\([0-9.]*\).*/\1/p' <<<"$out" | head -n1)"
  emit "${name}_p99" "$(sed -n 's/.*percentile 99.000 = *\([0-9.]*\).*/\1/p' <<<"$out" | head -n1)"
}

# PIN_ENDS="A B": each end of the tunnel keeps its threads on CPUs of its own
# (taskset -a), to tell what the threads' placement costs a round trip from
# what their work costs. unpin_ends gives each process its former CPUs back,
# so that the throughput tests run as unpinned as they would without.
PINNED_MASKS=()
pin_ends() {
  local -a cpus
  read -r -a cpus <<<"$PIN_ENDS"
  local i
  PINNED_MASKS=()
  for i in "${!TUN_PIDS[@]}"; do
    [ -n "${cpus[$i]:-}" ] || continue
    PINNED_MASKS[i]=$(taskset -p "${TUN_PIDS[$i]}" 2>/dev/null | awk '{ print $NF }')
    taskset -a -p -c "${cpus[$i]}" "${TUN_PIDS[$i]}" >/dev/null
  done
  return 0
}
unpin_ends() {
  local i
  for i in "${!PINNED_MASKS[@]}"; do
    [ -n "${PINNED_MASKS[$i]}" ] && taskset -a -p "${PINNED_MASKS[$i]}" "${TUN_PIDS[$i]}" >/dev/null
  done
  PINNED_MASKS=()
  return 0
}

# PROFILE=1: perf samples the tunnel's processes during the one-stream TCP
# tests and the round trip; the report's top lines go to RAW (the sampling
# costs throughput, so such a run's figures are not comparable). With
# PROFILE_STAT=1 as well, perf counts each thread's system calls and context
# switches instead.
PERF_PID=
profile_start() { # TEST SECONDS
  PERF_PID=
  [ "${PROFILE:-0}" = 1 ] && [ ${#TUN_PIDS[@]} -gt 0 ] && [[ $1 == tcp_up || $1 == tcp_down || $1 == rr || $1 == udp_rr ]] ||
    return 0
  PERF_OUT=$RAW/$REP-$PATH_NAME-$1.perf
  if [ "${PROFILE_STAT:-0}" = 1 ]; then
    timeout $(($2 + 10)) perf trace -s \
      -o "$PERF_OUT.stat" -p "$(IFS=,; echo "${TUN_PIDS[*]}")" >/dev/null 2>&1 &
  else
    timeout $(($2 + 10)) perf record -q -F 499 -o "$PERF_OUT.data" \
      -p "$(IFS=,; echo "${TUN_PIDS[*]}")" >/dev/null 2>&1 &
  fi
  PERF_PID=$!
  BG_PIDS+=("$PERF_PID")
}
profile_end() {
  [ -n "$PERF_PID" ] || return 0
  kill -INT "$PERF_PID" 2>/dev/null
  wait "$PERF_PID" 2>/dev/null
  [ -f "$PERF_OUT.data" ] || return 0
  {
    perf report -i "$PERF_OUT.data" --no-children --sort comm,dso --stdio 2>/dev/null |
      grep -E "^ +[0-9.]+%" | head -n 12
    echo
    perf report -i "$PERF_OUT.data" --no-children --sort comm,dso,sym --stdio 2>/dev/null |
      grep -E "^ +[0-9.]+%" | head -n 40
  } >"$PERF_OUT.txt"
  rm -f "$PERF_OUT.data"
}

# t_iperf NAME SECONDS IPERF3-ARGS...: one test against a fresh one-shot
# server: the figures of tunnel_figures.py and the tunnel's CPU (% of a core).
t_iperf() {
  local name=$1 dur=$2 j=$RAW/$REP-$PATH_NAME-$1.json c0 c1 t0 t1 srv m v
  shift 2
  bg_ns "$NS_I" $((dur + 40)) iperf3 -s -1 -B "$SRV" -p "$IPERF_PORT" >/dev/null 2>&1
  srv=${BG_PIDS[-1]}
  wait_for "iperf3 server" 10 listening t "$IPERF_PORT" || return 1
  c0=$(tun_ticks)
  thread_ticks >"$WORK/threads0"
  t0=$(date +%s.%N)
  profile_start "$name" "$dur"
  nsx "$NS_C" timeout $((dur + 30)) iperf3 -c "$SRV" -p "$IPERF_PORT" --connect-timeout 3000 \
    -J -t "$dur" "$@" >"$j" 2>"$j.err"
  t1=$(date +%s.%N)
  profile_end
  c1=$(tun_ticks)
  thread_ticks >"$WORK/threads1"
  # Each thread's share of a core during the test, busiest first.
  awk -v s="$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" -v hz="$(getconf CLK_TCK)" \
    'NR == FNR { c0[$1 " " $2] = $4; next }
     { printf "%s %s %s %.1f\n", $1, $2, $3, ($4 - c0[$1 " " $2]) / hz / s * 100 }' \
    "$WORK/threads0" "$WORK/threads1" | sort -k4,4gr >"$RAW/$REP-$PATH_NAME-$name.threads"
  kill_pid "$srv"
  while read -r m v; do emit "${name}_$m" "$v"; done < <($FIG iperf "$j" "$UDP_LEN")
  if [ ${#TUN_PIDS[@]} -gt 0 ]; then
    emit "${name}_cpu" "$(awk -v a="$c0" -v b="$c1" -v t0="$t0" -v t1="$t1" \
      -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.1f", (b - a) / hz / (t1 - t0) * 100 }')"
  fi
  sleep 1
}

run_tests() {
  local r
  servers_up || {
    log "  servers did not start"
    return 1
  }
  [[ " $TESTS " == *" ping "* ]] && t_ping
  if [[ " $TESTS " == *" rr "* ]]; then
    t_rr rr "$RR_PORT" --tcp
    t_rr udp_rr "$UDP_RR_PORT"
    if [ -n "${PIN_ENDS:-}" ]; then
      pin_ends
      t_rr rr_pin "$RR_PIN_PORT" --tcp
      t_rr udp_rr_pin "$UDP_RR_PIN_PORT"
      unpin_ends
    fi
  fi
  if [[ " $TESTS " == *" tcp "* ]]; then
    t_iperf tcp_up "$DUR"
    t_iperf tcp_down "$DUR" -R
    t_iperf tcp_up4 "$DUR" -P 4
    t_iperf tcp_down4 "$DUR" -P 4 -R
  fi
  if [[ " $TESTS " == *" udp "* ]]; then
    for r in $UDP_RATES; do
      t_iperf "udp_up_$r" "$UDP_DUR" -u -b "$r" -l "$UDP_LEN"
      t_iperf "udp_down_$r" "$UDP_DUR" -u -b "$r" -l "$UDP_LEN" -R
    done
  fi
  return 0
}

# ---- the run ----------------------------------------------------------------

for p in $PATHS; do
  declare -F "path_up_$p" >/dev/null || die "unknown path: $p"
done
[[ " $PATHS " == *" velzark"* ]] && velzark_pki
load_before=$(cut -d' ' -f1 /proc/loadavg)
awk -v l="$load_before" 'BEGIN { exit !(l > 1.5) }' &&
  log "warning: load average $load_before: other work on the machine will show in the figures"
log "paths: $PATHS; $REPS rep(s), TCP ${DUR}s, UDP ${UDP_DUR}s at $UDP_RATES, RR ${RR_DUR}s"
for ((REP = 1; REP <= REPS; REP++)); do
  for PATH_NAME in $PATHS; do
    log "rep $REP/$REPS: $PATH_NAME"
    TUN_PIDS=() TUN_ROLES=() HOLDER_X='' HOLDER_C='' CONNECT_SECS=''
    if ! "path_up_$PATH_NAME" >>"$WORK/setup.log" 2>&1; then
      { # what the client namespace looked like
        nsx "$NS_C" ip -4 addr
        nsx "$NS_C" ip -4 route
      } >>"$WORK/setup.log" 2>&1
      log "  set-up of $PATH_NAME failed:"
      tail -n 20 "$WORK/setup.log" >&2
      keep_logs
      topo_down
      continue
    fi
    [ -n "$CONNECT_SECS" ] && emit connect_s "$CONNECT_SECS"
    run_tests
    keep_logs
    topo_down
  done
done
if [ -n "${OUT:-}" ]; then
  mkdir -p "$OUT" && cp -r "$RAW/." "$OUT/" && cp "$WORK/setup.log" "$OUT/" && log "raw outputs in $OUT"
fi

# ---- the table --------------------------------------------------------------

# CPU (% of a core) per Gbit/s of goodput, from the medians.
per_gbit() {
  local cpu gbps
  cpu=$(get "$1" "$2_cpu")
  gbps=$(get "$1" "$2_gbps")
  if [ "$cpu" = n/a ] || [ "$gbps" = n/a ]; then echo n/a; else
    awk -v c="$cpu" -v g="$gbps" 'BEGIN { if (g > 0) printf "%.0f", c / g; else print "n/a" }'
  fi
}

declare -A LABEL=([kernel]="kernel" [openvpn]="openvpn (no cipher)"
  [openvpn-gcm]="openvpn AES-256-GCM" [wireguard-go]="wireguard-go"
  [velzark]="velzark (encrypted)" [velzark-plain]="velzark (plain)"
  [velzark-standin]="velzark (test, plain)" [velzark-standin-encrypted]="velzark (test, enc.)")
COLW=20
row() { # LABEL VALUE... (one a path)
  local l=$1 v
  shift
  printf '| %s%*s |' "$l" $((34 - ${#l})) "" # pads by characters (µs)
  for v in "$@"; do printf ' %*s |' "$COLW" "$v"; done
  printf '\n'
}
row_of() { # LABEL FUNCTION: FUNCTION PATH prints the cell
  local l=$1 f=$2 p cells=()
  for p in $PATHS; do cells+=("$($f "$p")"); done
  row "$l" "${cells[@]}"
}
mbit() { # PATH NAME: TCP goodput in Mbit/s
  local g
  g=$(get "$1" "$2_gbps")
  if [ "$g" = n/a ]; then echo n/a; else awk -v g="$g" 'BEGIN { printf "%.0f", g * 1000 }'; fi
}
udp_cell() { # PATH NAME: delivered Mbit/s (loss %)
  local m l
  m=$(get "$1" "$2_mbps")
  l=$(get "$1" "$2_loss_pct")
  echo "$(fmt "$m" 0) ($(fmt "$l" 1) %)"
}
two() { echo "$(fmt "$1" 0) / $(fmt "$2" 0)"; }

echo
echo "Medians of $REPS rep(s); client namespace -> 203.0.113.5. TCP: iperf3 receiver goodput,"
echo "${DUR} s; UDP: iperf3 -u -l $UDP_LEN, ${UDP_DUR} s, Mbit/s delivered (loss); up = client -> internet."
pinned=
[ -n "${PIN_ENDS:-}" ] && pinned="; pinned: each end's threads on CPUs \"$PIN_ENDS\""
echo "RR: sockperf TCP and UDP ping-pong, 64-byte messages$pinned."
echo "CPU: the tunnel's processes summed (velzark: exit and client daemons; openvpn, wireguard-go: both"
echo "ends), % of one core, during the one-stream TCP tests."
echo "Machine: $(nproc) CPUs, load average $load_before at the start, $(cut -d' ' -f1 /proc/loadavg) at the end."
echo
cells=()
for p in $PATHS; do cells+=("${LABEL[$p]:-$p}"); done
row path "${cells[@]}"
printf '|%s|' "$(printf -- '-%.0s' {1..36})"
for p in $PATHS; do printf '%s:|' "$(printf -- '-%.0s' $(seq 1 $((COLW + 1))))"; done
printf '\n'
for t in tcp_up:"TCP up, 1 stream, Mbit/s" tcp_down:"TCP down, 1 stream, Mbit/s" \
  tcp_up4:"TCP up, 4 streams, Mbit/s" tcp_down4:"TCP down, 4 streams, Mbit/s"; do
  cells=()
  for p in $PATHS; do cells+=("$(mbit "$p" "${t%%:*}")"); done
  row "${t#*:}" "${cells[@]}"
done
for r in $UDP_RATES; do
  for d in up down; do
    cells=()
    for p in $PATHS; do cells+=("$(udp_cell "$p" "udp_${d}_$r")"); done
    row "UDP $d at $r" "${cells[@]}"
  done
done
cells=()
for p in $PATHS; do cells+=("$(two "$(get "$p" ping_p50_us)" "$(get "$p" ping_p99_us)")"); done
row "ping p50 / p99 µs" "${cells[@]}"
cells=()
for p in $PATHS; do cells+=("$(two "$(get "$p" rr_p50)" "$(get "$p" rr_p99)")"); done
row "TCP RR p50 / p99 µs" "${cells[@]}"
cells=()
for p in $PATHS; do cells+=("$(two "$(get "$p" udp_rr_p50)" "$(get "$p" udp_rr_p99)")"); done
row "UDP RR p50 / p99 µs" "${cells[@]}"
if [ -n "${PIN_ENDS:-}" ]; then
  for t in rr:"TCP RR pinned p50 / p99 µs" udp_rr:"UDP RR pinned p50 / p99 µs"; do
    cells=()
    for p in $PATHS; do
      cells+=("$(two "$(get "$p" "${t%%:*}_pin_p50")" "$(get "$p" "${t%%:*}_pin_p99")")")
    done
    row "${t#*:}" "${cells[@]}"
  done
fi
cells=()
for p in $PATHS; do
  [ "$p" = kernel ] && cells+=(-) && continue
  cells+=("$(two "$(get "$p" tcp_up_cpu)" "$(get "$p" tcp_down_cpu)")")
done
row "CPU % up / down" "${cells[@]}"
cells=()
for p in $PATHS; do
  [ "$p" = kernel ] && cells+=(-) && continue
  cells+=("$(per_gbit "$p" tcp_up) / $(per_gbit "$p" tcp_down)")
done
row "CPU % per Gbit/s up / down" "${cells[@]}"
cells=()
for p in $PATHS; do
  case $p in velzark*) cells+=("$(fmt "$(get "$p" connect_s)" 2)") ;; *) cells+=(-) ;; esac
done
row "client_start -> connected, s" "${cells[@]}"

echo
echo "Threads of the tunnel's processes above 3 % of a core during the one-stream TCP tests"
echo "(rep $REPS; process/thread %):"
for p in $PATHS; do
  for t in tcp_up tcp_down; do
    f=$RAW/$REPS-$p-$t.threads
    [ -s "$f" ] || continue
    printf '  %-22s %-9s %s\n' "${LABEL[$p]:-$p}" "$t" \
      "$(awk '$4 >= 3 { printf "%s%s/%s %.0f", sep, $1, $3, $4; sep = ", " }' "$f")"
  done
done

# ---- the targets --------------------------------------------------------------
#
# One row a target, one column a Velzark path of the run. A cell holds the
# path's figure and the verdict; in parentheses where the target is not that
# path's (the plain path's throughput beside the encrypted one's targets),
# which then counts for nothing.

VPATHS=()
for p in $PATHS; do case $p in velzark*) VPATHS+=("$p") ;; esac; done
in_paths() { [[ " $PATHS " == *" $1 "* ]]; }

# Whose target a row is: enc = the encrypted daemons' (velzark), any = both
# daemons' (velzark and velzark-plain); the test client's paths only look on.
applies() { # KIND PATH
  case $1:$2 in enc:velzark | any:velzark | any:velzark-plain) return 0 ;; esac
  return 1
}

# Figures as the targets compare them, each a PATH ARG function.
v_mbit() { mbit "$1" "$2"; }
v_cpu() { per_gbit "$1" "$2"; }
v_rr() { fmt "$(get "$1" "$2_p50")" 0; }
v_udp() { fmt "$(get "$1" "$2_mbps")" 0; }
v_conn() { fmt "$(get "$1" connect_s)" 2; }

TW=62 # the description column
trow_head() {
  local p
  printf '| %-*s |' "$TW" target
  for p in "${VPATHS[@]}"; do printf ' %*s |' "$COLW" "${LABEL[$p]:-$p}"; done
  printf '\n|%s|' "$(printf -- '-%.0s' $(seq 1 $((TW + 2))))"
  for p in "${VPATHS[@]}"; do printf '%s:|' "$(printf -- '-%.0s' $(seq 1 $((COLW + 1))))"; done
  printf '\n'
}
# trow KIND DESC OP FACTOR REF FN ARG: the row "DESC OP [FACTOR x] REF's
# figure"; REF is a path of the run, or =VALUE for a fixed bound.
trow() {
  local kind=$1 desc=$2 op=$3 factor=$4 ref=$5 fn=$6 arg=$7 refv p v verdict cell cells=()
  if [ "${ref:0:1}" = = ]; then
    refv=${ref:1}
    desc="$desc $op $refv"
  else
    refv=$($fn "$ref" "$arg")
    if [ "$factor" = 1 ]; then desc="$desc $op ${LABEL[$ref]:-$ref} $refv"; else
      desc="$desc $op $factor x ${LABEL[$ref]:-$ref} $refv"
    fi
  fi
  for p in "${VPATHS[@]}"; do
    v=$($fn "$p" "$arg")
    verdict=$(target_verdict "$v" "$op" "$refv" "$factor")
    cell="$v $verdict"
    if applies "$kind" "$p"; then
      [ "$verdict" = met ] || MISSED=1
    else
      cell="($cell)"
    fi
    cells+=("$cell")
  done
  printf '| %s%*s |' "$desc" $((TW - ${#desc})) "" # pads by characters (µs)
  for cell in "${cells[@]}"; do printf ' %*s |' "$COLW" "$cell"; done
  printf '\n'
}

MISSED=0
declare -A TNAME=([tcp_up]="TCP up, 1 stream, Mbit/s" [tcp_down]="TCP down, 1 stream, Mbit/s"
  [tcp_up4]="TCP up, 4 streams, Mbit/s" [tcp_down4]="TCP down, 4 streams, Mbit/s")
if [ ${#VPATHS[@]} -gt 0 ]; then
  echo
  echo "Targets. A cell: the path's figure and the verdict; in parentheses where the target is"
  echo "another path's (shown beside, not counted)."
  echo
  trow_head
  for t in tcp_up tcp_down tcp_up4 tcp_down4; do
    in_paths wireguard-go && trow enc "${TNAME[$t]}" ">=" 1.5 wireguard-go v_mbit "$t"
    in_paths openvpn-gcm && trow enc "${TNAME[$t]}" ">=" 2 openvpn-gcm v_mbit "$t"
  done
  if in_paths wireguard-go; then
    trow enc "CPU % per Gbit/s, up" "<" 1 wireguard-go v_cpu tcp_up
    trow enc "CPU % per Gbit/s, down" "<" 1 wireguard-go v_cpu tcp_down
  fi
  if in_paths openvpn; then
    trow any "TCP RR p50 µs" "<=" 1.2 openvpn v_rr rr
    [ -n "${PIN_ENDS:-}" ] && trow any "TCP RR p50 µs, pinned" "<=" 1.2 openvpn v_rr rr_pin
    # The client mode's targets, kept.
    for t in tcp_up tcp_down; do
      trow any "${TNAME[$t]}" ">=" 1 openvpn v_mbit "$t"
    done
    for d in up down; do
      trow any "UDP $d at 1000M, Mbit/s" ">=" 1 openvpn v_udp "udp_${d}_1000M"
    done
    trow any "CPU % per Gbit/s, up" "<" 1 openvpn v_cpu tcp_up
    trow any "CPU % per Gbit/s, down" "<" 1 openvpn v_cpu tcp_down
  fi
  trow any "client_start -> client_connected, s" "<=" 1 =5 v_conn -
  [ -n "${PIN_ENDS:-}" ] || echo "(The pinned round trip's target needs PIN_ENDS, e.g. PIN_ENDS=\"0 1\".)"
  [ "$MISSED" = 0 ] && echo "All targets met." || echo "Some targets not met."
fi
exit 0
