#!/usr/bin/env bash
# The privileged service, each host with its own namespaces and
# /opt/velzark/1.0.7 (the daemon as built is installed in its bin/):
#   - start-up: the service starts the daemon with -r and the desktop user,
#     both sockets belong to that user; an unknown user is logged and the
#     socket stays root's; a user name that is no plain user name is refused
#     and never reaches the shell; a second service exits 1;
#   - the protocol as a table of requests and replies; refused requests get
#     no reply, a log line and a pause of a second;
#   - a killed daemon: 404 until the next check (every three seconds,
#     whatever the traffic) starts it again; busy clients do not hold that
#     start off, nor do 40 silent ones, and root's ping is answered at once
#     meanwhile; code 2 starts it; a velzark.pid that names a live process
#     other than the daemon does not keep the daemon from being started;
#   - the pid files and the socket are closed to other users: nobody can
#     read-lock a pid file to keep a killed daemon from coming back;
#   - stopping: a plain SIGTERM to the service, and SIGTERM to the service
#     and all its processes at once (what systemd does), leave no daemon,
#     no pid file and no socket; with a connected client and an exit node
#     under services, no tunnel route and no lost access-log line either.
# Usage: test_service.sh BUILD_DIR
set -u

. "$(dirname "$0")/lib.sh"
zt_init "$1"
[ -x "$ZT_SRV_ASK" ] || zt_fail "no client at $ZT_SRV_ASK"
[ -x "$ZT_VELZARK" ] || zt_fail "no daemon at $ZT_VELZARK"

# expect_reply NAME HEX WANT: one request and its reply.
expect_reply() {
  zt_srv_ask "$1" "$2"
  zt_expect_eq "$ZT_SRV_REPLY" "$3" "request '$2' in $1"
}

# gone PID: no such process any more, or only its zombie.
gone() { ! [ -e "/proc/$1" ] || grep -qE '^[0-9]+ \(.*\) Z' "/proc/$1/stat" 2>/dev/null; }

# daemon_back NAME OLD_PID: a daemon other than OLD_PID holds the pid file.
daemon_back() {
  local pid
  pid=$(zt_srv_daemon_pid "$1") && [ "$pid" != "$2" ]
}

srv_line() { zt_log_line srv "$1" "$2"; }

# starts_logged NAME: how many daemon starts the service of NAME has logged.
starts_logged() {
  grep -c 'velzark is not running: started it\.' "$(zt_var "$1")/velzark_srv_stdout.txt" || true
}

# expect_not_running NAME STARTS WHAT: code 0 answers 404, unless a check
# has started the daemon again since STARTS starts were logged (a check
# comes every three seconds, whatever the traffic).
expect_not_running() {
  zt_srv_ask "$1" 00
  if [ "$ZT_SRV_REPLY" != "00-s 404" ] && [ "$(starts_logged "$1")" -gt "$2" ]; then
    zt_log "ok: $3 (already started again: $ZT_SRV_REPLY)"
    return 0
  fi
  zt_expect_eq "$ZT_SRV_REPLY" "00-s 404" "$3"
}

# as_user USER NAME CMD...: CMD inside NAME as USER, without root's groups.
as_user() {
  local user=$1 name=$2
  shift 2
  zt_ns_exec "$name" setpriv --reuid="$user" --regid="$(id -g "$user")" --clear-groups -- "$@"
}

# The attack on the single-instance locks: a read lock on each file given,
# held for SECONDS. Prints "NAME: locked" or "NAME: ERROR" for each.
cat >"$ZT_TMP/read_lock.py" <<'PY'
import fcntl, os, sys, time
held = []
for path in sys.argv[2:]:
    try:
        f = open(path, "rb")
        fcntl.lockf(f, fcntl.LOCK_SH | fcntl.LOCK_NB)
        held.append(f)
        print(os.path.basename(path) + ": locked", flush=True)
    except OSError as e:
        print(os.path.basename(path) + ": " + e.strerror, flush=True)
time.sleep(float(sys.argv[1]))
PY

# COUNT connections to the service that never send a byte, each opened
# again as soon as the service closes it, for SECONDS. Prints "open N" once
# the first ones are open and "reopened N" at the end.
cat >"$ZT_TMP/silent_clients.py" <<'PY'
import selectors, socket, sys, time
path, count, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
sel = selectors.DefaultSelector()

def open_one():
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(1)
    try:
        s.connect(path)
    except OSError:
        s.close()
        return False
    sel.register(s, selectors.EVENT_READ)
    return True

# A full listen backlog refuses a connect at once (EAGAIN): try again while
# the service takes the first ones in.
start = time.monotonic()
while len(sel.get_map()) < count and time.monotonic() < start + 5:
    if not open_one():
        time.sleep(0.01)
print("open", len(sel.get_map()), flush=True)
end = time.monotonic() + seconds
reopened = 0
while time.monotonic() < end:
    for key, _ in sel.select(timeout=0.2):
        sel.unregister(key.fileobj)
        key.fileobj.close()
    for _ in range(count - len(sel.get_map())):
        if not open_one():
            break
        reopened += 1
print("reopened", reopened, flush=True)
PY

daemon_runs() { zt_srv_daemon_pid "$1" >/dev/null; }

# stop_took NAME: how long the service waited for its daemon to stop.
stop_took() { grep -oE 'velzark \(pid [0-9]+\) stopped after [0-9]+ ms' "$(zt_var "$1")/velzark_srv_stdout.txt"; }

# ==== start-up ==================================================================
zt_ns_create s
var=$(zt_var s)
zt_srv_start s -r -u nobody
srv_pid=$ZT_PID
zt_check "the service starts the daemon" zt_wait_for 10 daemon_runs s
daemon=$(zt_srv_daemon_pid s)
zt_expect_eq "$(tr '\0' ' ' <"/proc/$daemon/cmdline")" \
  "$ZT_VERSION_ROOT/bin/velzark -r -u nobody " "the daemon's command line"
controller=$(awk '{ print $4 }' "/proc/$daemon/stat")
zt_expect_eq "$(awk '{ print $4 }' "/proc/$controller/stat")" "$srv_pid" \
  "the daemon is the child of the service's command controller (no shell between)"
zt_expect_eq "$(cat "$var/velzark_srv.pid")" "$srv_pid" "velzark_srv.pid holds the service's pid"
zt_expect_eq "$(stat -c '%a %U' "$var/velzark_srv.sock")" "600 nobody" "the service socket is the user's alone"
for f in velzark.pid velzark_srv.pid; do
  zt_expect_eq "$(stat -c '%a %U' "$var/$f")" "600 root" "$f is root's alone"
done
zt_expect_eq "$(stat -c '%a %U' "$var/velzark_ui.pid")" "600 nobody" "velzark_ui.pid is the user's alone"
zt_check "the daemon's socket is the user's" zt_wait_for 5 \
  eval "[ \"\$(stat -c %U '$var/velzark.sock' 2>/dev/null)\" = nobody ]"
zt_check "output redirected" test -s "$var/velzark_srv_stdout.txt"
zt_check "stderr file made" test -e "$var/velzark_srv_stderr.txt"

# A second service: refused, exit status 1, the first untouched.
zt_ns_exec s "$ZT_SRV" -r -u nobody >"$ZT_TMP/second.out" 2>&1
zt_expect_eq "$?" 1 "a second service exits with status 1"
zt_check "a second service says so" grep -qE \
  "$(srv_line "[WARN] " 'VELEC_00098: velzark_srv is already running\.  Exit\.')" "$ZT_TMP/second.out"
zt_expect_eq "$(cat "$var/velzark_srv.pid")" "$srv_pid" "the first service keeps its pid file"

# User names that would change what the shell runs: refused at start.
trap_file=$ZT_TMP/shell_ran
for name in "a;touch $trap_file" "\$(touch $trap_file)" "a' ; touch $trap_file ; '" "-rf"; do
  zt_ns_exec s "$ZT_SRV" -u "$name" >"$ZT_TMP/refused.out" 2>&1
  zt_expect_eq "$?" 1 "-u $name: exit status 1"
  zt_check "-u $name: logged" grep -q "VELEC_00280: Refused user name " "$ZT_TMP/refused.out"
done
sleep 1
zt_check "no refused name reached a shell" test ! -e "$trap_file"
zt_expect_eq "$(zt_srv_daemon_pid s)" "$daemon" "the running daemon is untouched"

# ==== the protocol ==============================================================
expect_reply s 03 "03-s 200"
expect_reply s 00 "00-s 200"
expect_reply s 02 "02-s 200"
expect_reply s 03ffff "03-s 200"
zt_expect_eq "$(zt_srv_daemon_pid s)" "$daemon" "code 2 leaves a running daemon alone"
for req in 01 04 7f 80 ff ""; do
  zt_srv_ask s "$req"
  zt_expect_eq "$ZT_SRV_REPLY" "" "request '$req': no reply"
  zt_check "request '$req' costs a second ($ZT_SRV_TOOK s)" \
    awk -v t="$ZT_SRV_TOOK" 'BEGIN { exit !(t >= 0.9 && t < 5) }'
done
for code in 1 4 127 -128 -1; do
  zt_srv_wait_log s "$(srv_line "[ERROR]" "VELEC_00104: unknown command: $code")"
done
zt_srv_wait_log s "$(srv_line "[ERROR]" 'VELEC_00130: Too short message\.')"

# ==== a killed daemon ===========================================================
t0=$(zt_now)
starts=$(starts_logged s)
zt_daemon_kill "$daemon"
expect_not_running s "$starts" "code 0 after the kill"
expect_not_running s "$starts" "code 0 again"
zt_check "the next check starts the daemon again" zt_wait_for 6 daemon_back s "$daemon"
zt_log "killed daemon back after $(zt_since "$t0") s"
expect_reply s 00 "00-s 200"
zt_srv_wait_log s "$(srv_line "[INFO] " 'velzark is not running: started it\.')"

# Clients every second do not hold the start off.
daemon=$(zt_srv_daemon_pid s)
t0=$(zt_now)
zt_daemon_kill "$daemon"
for i in 1 2 3 4 5 6; do
  zt_srv_ask s 00
  daemon_back s "$daemon" && break
  sleep 1
done
zt_check "busy clients do not hold the start off" daemon_back s "$daemon"
zt_log "back after $(zt_since "$t0") s with a client every second"

# Code 2 starts a dead daemon.
daemon=$(zt_srv_daemon_pid s)
zt_daemon_kill "$daemon"
expect_reply s 02 "02-s 200"
zt_check "code 2 started the daemon" zt_wait_for 5 daemon_back s "$daemon"

# 40 connections that never send a byte, opened again whenever the service
# closes them: root's ping is answered at once, and a killed daemon is back
# as quickly as without them.
zt_ns_spawn s "$ZT_TMP/silent.log" python3 -u "$ZT_TMP/silent_clients.py" \
  "$ZT_VERSION_ROOT/var/velzark_srv.sock" 40 12
silent=$ZT_PID
if ! zt_wait_for 5 grep -qx 'open 40' "$ZT_TMP/silent.log"; then
  cat "$ZT_TMP/silent.log" >&2
  zt_fail "40 silent clients did not connect"
fi
zt_log "ok: 40 silent clients connected"
daemon=$(zt_srv_daemon_pid s)
t0=$(zt_now)
zt_daemon_kill "$daemon"
for i in 1 2 3; do
  expect_reply s 03 "03-s 200"
  zt_check "ping answered at once among silent clients ($ZT_SRV_TOOK s)" \
    awk -v t="$ZT_SRV_TOOK" 'BEGIN { exit !(t < 0.5) }'
done
zt_check "killed daemon back within 6 s among silent clients" zt_wait_for 6 daemon_back s "$daemon"
zt_log "back after $(zt_since "$t0") s among 40 silent clients"
wait "$silent"
zt_check "the silent clients were closed at their deadline and came again" \
  grep -qE '^reopened [1-9]' "$ZT_TMP/silent.log"
zt_srv_wait_log s "$(srv_line "[ERROR]" 'VELEC_00103: read\(2\) failed: 110 Connection timed out')"

# A pid file left by the killed daemon that names a live process, as after a
# reboot: the service still starts the daemon.
daemon=$(zt_srv_daemon_pid s)
printf %s "$srv_pid" >"$var/velzark.pid"
starts=$(starts_logged s)
zt_daemon_kill "$daemon"
expect_not_running s "$starts" "code 0 with velzark.pid naming the live service"
zt_check "the daemon is started though velzark.pid names a live process" \
  zt_wait_for 6 daemon_back s "$srv_pid"

# Another user cannot open the pid files, so cannot read-lock them: a killed
# daemon comes back while nobody tries, and the desktop user's own pid file
# is closed to other users too.
zt_ns_exec s cp "$ZT_TMP/read_lock.py" /opt/velzark/1.0.7/read_lock.py
# The system's python: a python of root's own may be closed to other users.
attack() { as_user "$1" s /usr/bin/python3 -u /opt/velzark/1.0.7/read_lock.py "$2" "${@:3}"; }
attack daemon 0 "$ZT_VERSION_ROOT/var/velzark_ui.pid" >"$ZT_TMP/lock_ui.out" 2>&1
zt_expect_eq "$(cat "$ZT_TMP/lock_ui.out")" "velzark_ui.pid: Permission denied" \
  "another user cannot read-lock velzark_ui.pid"
attack nobody 8 "$ZT_VERSION_ROOT/var/velzark.pid" "$ZT_VERSION_ROOT/var/velzark_srv.pid" \
  >"$ZT_TMP/lock.out" 2>&1 &
attacker=$!
zt_check "the read-lock attempt ran" zt_wait_for 5 grep -q velzark_srv.pid "$ZT_TMP/lock.out"
zt_expect_eq "$(cat "$ZT_TMP/lock.out")" "velzark.pid: Permission denied
velzark_srv.pid: Permission denied" "nobody cannot read-lock the pid files"
daemon=$(zt_srv_daemon_pid s)
zt_daemon_kill "$daemon"
zt_check "a killed daemon comes back while nobody tries" zt_wait_for 6 daemon_back s "$daemon"
wait "$attacker"

# ==== an unknown user ===========================================================
zt_ns_create u
zt_srv_start u -r -u zt_no_such_user
u_srv=$ZT_PID
zt_srv_wait_log u "$(srv_line "[ERROR]" 'VELEC_00316: No such user zt_no_such_user; velzark_srv\.sock stays owned by root\.')"
zt_expect_eq "$(stat -c %U "$(zt_var u)/velzark_srv.sock")" root "the socket stays root's"
zt_check "the daemon runs all the same" zt_wait_for 10 daemon_runs u
expect_reply u 00 "00-s 200"

# ==== stopping ==================================================================
# expect_stopped NAME SRV_PID DAEMON_PID WHAT: service and daemon gone, no
# process left in NAME, no pid file, no socket.
expect_stopped() {
  local name=$1 pid=$2 daemon_pid=$3 what=$4 v rc=0
  v=$(zt_var "$name")
  zt_check "$what: the service ends" zt_wait_for 15 gone "$pid"
  wait "$pid" || rc=$?
  zt_expect_eq "$rc" 0 "$what: the service's exit status"
  zt_check "$what: the daemon ends" zt_wait_for 5 gone "$daemon_pid"
  zt_check "$what: no process left in $name" \
    test -z "$(zt_ns_pids "${ZT_HOLDER[$name]}" | grep -vx "${ZT_HOLDER[$name]}")"
  zt_check "$what: velzark.pid removed" test ! -e "$v/velzark.pid"
  zt_check "$what: velzark_srv.pid removed" test ! -e "$v/velzark_srv.pid"
  zt_check "$what: velzark_srv.sock removed" test ! -e "$v/velzark_srv.sock"
}

# A plain kill of the service: it stops the daemon itself.
daemon=$(zt_srv_daemon_pid s)
t0=$(zt_now)
kill -TERM "$srv_pid"
expect_stopped s "$srv_pid" "$daemon" "SIGTERM to the service"
zt_log "SIGTERM to the service until it ended: $(zt_since "$t0") s"
zt_srv_wait_log s "$(srv_line "[INFO] " "Asked velzark \\(pid $daemon\\) to stop\\.")"
zt_check "the daemon stopped in order" grep -q "velzark stopped\." "$var/velzark_stdout.txt"
zt_log "$(stop_took s)"

# SIGTERM to the service and all its processes at once.
daemon=$(zt_srv_daemon_pid u)
pids=$(zt_tree_pids "$u_srv")
zt_log "SIGTERM to $(wc -w <<<"$pids") processes: $(echo $pids)"
kill -TERM $pids 2>/dev/null
expect_stopped u "$u_srv" "$daemon" "SIGTERM to the group"
zt_check "the daemon stopped in order" grep -q "velzark stopped\." "$(zt_var u)/velzark_stdout.txt"
zt_log "$(stop_took u)"
zt_expect_eq "$(grep -c 'velzark is not running: started it\.' "$(zt_var u)/velzark_srv_stdout.txt")" 1 \
  "no daemon start while the service stopped"
zt_expect_clean_logs s u

# ==== a connected client and its exit node, both under services =============
zt_tunnel_world
for name in exit cli; do
  pid=$ZT_EXIT_PID
  [ "$name" = cli ] && pid=$ZT_CLI_PID
  kill -TERM "$pid"
  zt_check "$name: the daemon started by the world stops" zt_wait_for 15 gone "$pid"
  wait "$pid" 2>/dev/null
done
exit_listens=$(grep -c "Exit node $ZT_EXIT_IP listening in KR" "$ZT_TMP/signal.log" || true)
cli_listens=$(grep -c "Exit node $ZT_CLI_IP listening in US" "$ZT_TMP/signal.log" || true)
zt_srv_start exit -r -u nobody
exit_srv=$ZT_PID
zt_srv_start cli -r -u nobody
cli_srv=$ZT_PID
zt_check "the exit node under its service listens" \
  zt_wait_for 20 zt_exit_listens_at_least "$ZT_EXIT_IP" KR $((exit_listens + 1))
zt_check "the client daemon under its service listens" \
  zt_wait_for 20 zt_exit_listens_at_least "$ZT_CLI_IP" US $((cli_listens + 1))

zt_start_client KR
zt_expect_eq "$(zt_fetch)" "hello $ZT_EXIT_IP" "traffic leaves through the exit node"
# SIGTERM to both groups right after the fetch: the line of that session is
# still queued at the exit node.
pids="$(zt_tree_pids "$cli_srv") $(zt_tree_pids "$exit_srv")"
kill -TERM $pids 2>/dev/null
for name in cli exit; do
  pid=$exit_srv
  [ "$name" = cli ] && pid=$cli_srv
  zt_check "$name: the service ends" zt_wait_for 15 gone "$pid"
  wait "$pid" 2>/dev/null
  zt_check "$name: no process left" \
    test -z "$(zt_ns_pids "${ZT_HOLDER[$name]}" | grep -vx "${ZT_HOLDER[$name]}")"
  zt_check "$name: pid files removed" \
    test ! -e "$(zt_var "$name")/velzark.pid" -a ! -e "$(zt_var "$name")/velzark_srv.pid"
done
zt_log "cli: $(stop_took cli); exit: $(stop_took exit)"
zt_check "no half-default route" zt_tunnel_routes_gone
zt_check "no TUN device" zt_no_tun_device
zt_check "the service's stop removes client mode's firewall table" \
  eval '! zt_ns_exec cli nft list table inet velzark >/dev/null 2>&1'
zt_check "the service's stop removes the client record" test ! -e "$(zt_var cli)/velzark_client.json"
zt_check "the access-log line of the fetch" zt_access_has \
  " TCP $(zt_re "$ZT_CLI_IP") $(zt_re "$ZT_LOCAL_IP"):[0-9]+ -> $(zt_re "$ZT_WEB_IP"):8080\$"
zt_expect_clean_logs exit cli
zt_pass
