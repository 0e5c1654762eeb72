#!/usr/bin/env bash
# The reference signalling server over verified TLS on loopback: agent
# settings, two exit nodes of two countries paired with two clients, the
# candidate relay with "done", the country list, bad requests refused with
# 4xx while the other session goes on, a long poll ended by the server, and
# an exit node that hangs up. Usage: test_signal_server.sh BUILD_DIR
set -euo pipefail

build=${1:?usage: $0 BUILD_DIR}
server_bin=$build/bin/velzark_signal
[ -x "$server_bin" ] || { echo "FAIL: $server_bin is not built"; exit 1; }
for tool in curl openssl python3; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing"; exit 1; }
done

work=$(mktemp -d /tmp/test_signal_server.XXXXXX)
server_pid=""
idle_server_pid=""
background_pids=()
cleanup() {
  local status=$?
  if [ "$status" -ne 0 ] && [ -f "$work/server.log" ]; then
    echo "--- server log ---"; cat "$work/server.log"
  fi
  for pid in "${background_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "$server_pid" "$idle_server_pid"; do
    if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  done
  rm -rf "$work"
}
trap cleanup EXIT

passed=0
failed=0
check() { # check NAME EXPECTED ACTUAL
  if [ "$2" = "$3" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL: $1: expected [$2], got [$3]"
  fi
}

# --- a test CA and a server certificate for signal.test ---------------------
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=velzark test CA" \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=signal.test" \
  -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:signal.test\nextendedKeyUsage=serverAuth\n' >"$work/ext.cnf"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
  -CAcreateserial -days 2 -extfile "$work/ext.cnf" -out "$work/server.pem" 2>/dev/null

# The development account of these tests (user "dev", password "devpass",
# 12.5 USD of credits, data plan 1), and a directory for problem reports.
printf '# USER PASSWORD CREDITS CURRENCY V4_USER\ndev devpass 12.5 USD 1\n' >"$work/accounts.txt"
chmod 600 "$work/accounts.txt"
mkdir "$work/reports"

# Exit nodes at 127.0.0.2 are in DE, every other loopback address in KR.
printf '# test ranges\n127.0.0.2/32 DE\n127.0.0.0/8 KR\n' >"$work/countries.txt"
turn_secret="tUrN-s3cret-$$-xyzzy"
printf '%s\n' "$turn_secret" >"$work/turn_password"
chmod 600 "$work/turn_password"

# The main server's long polls outlast this test however slow the machine;
# a second server with a short limit shows the end of an idle poll.
"$server_bin" --listen 127.0.0.1:0 --cert "$work/server.pem" --key "$work/server.key" \
  --stun stun.test:3478 --turn turn.test:3479 --turn-user velz \
  --turn-password-file "$work/turn_password" --country-map "$work/countries.txt" \
  --poll-limit 120 --dev-accounts "$work/accounts.txt" --dev-reports "$work/reports" \
  >"$work/server.log" 2>&1 &
server_pid=$!

wait_for_log() { # wait_for_log PATTERN [LOG]: up to 20 s
  local log=${2:-$work/server.log}
  for _ in $(seq 1 200); do
    grep -q -- "$1" "$log" && return 0
    sleep 0.1
  done
  echo "FAIL: no log line matching [$1] in $log"; return 1
}
port_of() { sed -n 's/.*Listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$1" | head -1; }
wait_for_log "Listening on 127.0.0.1:"
port=$(port_of "$work/server.log")

# call FROM METHOD PATH [BODY]: prints the status; the body goes to $work/body.
call() {
  local from=$1 method=$2 path=$3 body=${4-}
  local args=(-sS --max-time 10 --cacert "$work/ca.pem" --interface "$from"
              --resolve "signal.test:$port:127.0.0.1" -o "$work/body" -w '%{http_code}')
  if [ "$method" = POST ]; then
    args+=(-X POST -H 'Content-Type: application/json' -H 'Connection: close' --data-binary "$body")
  fi
  curl "${args[@]}" "https://signal.test:$port$path" || true
}
# jget FILE KEY...: one member of a JSON file (keys or array indices).
jget() {
  python3 - "$@" <<'EOF'
import json, sys
value = json.load(open(sys.argv[1]))
for key in sys.argv[2:]:
    value = value[int(key)] if isinstance(value, list) else value[key]
print(json.dumps(value) if not isinstance(value, str) else value.replace("\r", "\\r").replace("\n", "\\n"))
EOF
}
# listen_bg FROM NAME: an exit node's long poll in the background; the body
# goes to $work/NAME.body and the status to NAME.code; its pid is in
# listen_pid[NAME]. listen_rc NAME waits for it (curl's --max-time bounds
# that) and leaves curl's exit code in $rc (not in a subshell: only this
# shell can wait for its children).
declare -A listen_pid
listen_bg() {
  local from=$1 name=$2
  curl -sS --max-time 100 --cacert "$work/ca.pem" --interface "$from" \
    --resolve "signal.test:$port:127.0.0.1" -o "$work/$name.body" -w '%{http_code}' \
    -X POST --data-binary "{\"local_description\": \"a=ice-ufrag:$name\\r\\na=ice-pwd:p\\r\\n\"}" \
    "https://signal.test:$port/s/listen" >"$work/$name.code" 2>"$work/$name.err" &
  listen_pid[$name]=$!
  background_pids+=($!)
}
listen_rc() {
  rc=0
  wait "${listen_pid[$1]}" || rc=$?
}

# --- TLS is verified: without the test CA the client refuses the server -----
rc=0
curl -sS --max-time 10 --resolve "signal.test:$port:127.0.0.1" \
  "https://signal.test:$port/s/agent_config" >/dev/null 2>&1 || rc=$?
check "unverified certificate refused by curl" 60 "$rc"

# --- agent settings ---------------------------------------------------------
check "agent_config status" 200 "$(call 127.0.0.1 GET /s/agent_config)"
check "stun host" stun.test "$(jget "$work/body" stun_server host)"
check "stun port" 3478 "$(jget "$work/body" stun_server port)"
check "turn host" turn.test "$(jget "$work/body" turn_server host)"
check "turn port" 3479 "$(jget "$work/body" turn_server port)"
check "turn user" velz "$(jget "$work/body" turn_server username)"
check "turn password" "$turn_secret" "$(jget "$work/body" turn_server password)"

check "empty country list status" 200 "$(call 127.0.0.1 GET /c/country_code)"
check "empty country list" '[]' "$(jget "$work/body" country_codes)"

# --- two exit nodes listen, one in DE and one in KR --------------------------
listen_bg 127.0.0.2 exitde
listen_bg 127.0.0.3 exitkr
wait_for_log "Exit node 127.0.0.2 listening in DE"
wait_for_log "Exit node 127.0.0.3 listening in KR"
check "country list status" 200 "$(call 127.0.0.1 GET /c/country_code)"
check "country list" '["DE", "KR"]' "$(jget "$work/body" country_codes)"
check "no exit node in US" 503 "$(call 127.0.0.1 POST /c/connect/init '{"country_code": "US"}')"

# Client A (127.0.0.1) asks for de, client B (127.0.0.4) for KR.
check "init A" 200 "$(call 127.0.0.1 POST /c/connect/init '{"country_code": "de"}')"
check "init A description" 'a=ice-ufrag:exitde\r\na=ice-pwd:p\r\n' "$(jget "$work/body" server local_description)"
check "init A exit node ip" 127.0.0.2 "$(jget "$work/body" server ip)"
uuid_a=$(jget "$work/body" server uuid)
check "init B" 200 "$(call 127.0.0.4 POST /c/connect/init '{"country_code": "KR"}')"
uuid_b=$(jget "$work/body" server uuid)
check "init B exit node ip" 127.0.0.3 "$(jget "$work/body" server ip)"
call 127.0.0.1 GET /c/country_code >/dev/null
check "country list while reserved" '[]' "$(jget "$work/body" country_codes)"

# The daemon's own body layout: four-space indentation, keys in order.
body_a=$(printf '{\n    "country_code": "de",\n    "local_description": "a=ice-ufrag:clientA\\r\\n",\n    "local_ip": "10.155.3.4"\n}')
check "connect A" 200 "$(call 127.0.0.1 POST /c/connect "$body_a")"
listen_rc exitde
check "listen DE curl" 0 "$rc"
check "listen DE status" 200 "$(cat "$work/exitde.code")"
check "listen DE origin" 127.0.0.1 "$(jget "$work/exitde.body" client origin_ip)"
check "listen DE local ip" 10.155.3.4 "$(jget "$work/exitde.body" client local_ip)"
check "listen DE description" 'a=ice-ufrag:clientA\r\n' "$(jget "$work/exitde.body" client local_description)"
check "listen DE uuid" "$uuid_a" "$(jget "$work/exitde.body" client uuid)"

check "connect B" 200 "$(call 127.0.0.4 POST /c/connect '{"country_code": "KR", "local_ip": "10.155.9.9", "local_description": "b"}')"
listen_rc exitkr
check "listen KR curl" 0 "$rc"
check "listen KR status" 200 "$(cat "$work/exitkr.code")"
check "listen KR uuid" "$uuid_b" "$(jget "$work/exitkr.body" client uuid)"

# --- candidates of session A, with bad requests in between ------------------
cand() { printf '{"sdp": "%s", "uuid": "%s"}' "$1" "$2"; }
check "A exit cand 1" 200 "$(call 127.0.0.2 POST /s/candidate "$(cand 'a=candidate:1 1 UDP 2122 127.0.0.2 4000 typ host' "$uuid_a")")"
check "A exit cand 2" 200 "$(call 127.0.0.2 POST /s/candidate "$(cand 'a=candidate:2 1 UDP 1686 203.0.113.2 4000 typ srflx raddr 0.0.0.0 rport 0' "$uuid_a")")"
check "A client cand 1" 200 "$(call 127.0.0.1 POST /c/candidate "$(cand 'a=candidate:1 1 UDP 2122 127.0.0.1 5000 typ host' "$uuid_a")")"

check "bad JSON" 400 "$(call 127.0.0.1 POST /c/candidate '{"sdp": "x", "uuid": ')"
check "missing uuid" 400 "$(call 127.0.0.1 POST /c/candidate '{"sdp": "x"}')"
check "uuid not a string" 400 "$(call 127.0.0.1 POST /c/candidate/fetch '{"uuid": 7}')"
check "body not an object" 400 "$(call 127.0.0.1 POST /s/candidate/fetch '["uuid"]')"
check "unknown uuid post" 404 "$(call 127.0.0.1 POST /c/candidate "$(cand x 00000000-0000-4000-8000-000000000000)")"
check "unknown uuid fetch" 404 "$(call 127.0.0.1 POST /s/candidate/fetch '{"uuid": "nope"}')"
check "connect without init" 409 "$(call 127.0.0.1 POST /c/connect '{"country_code": "DE", "local_ip": "10.155.3.4", "local_description": "x"}')"
check "three-letter country" 400 "$(call 127.0.0.1 POST /c/connect/init '{"country_code": "DEU"}')"
check "bad local_ip" 400 "$(call 127.0.0.1 POST /c/connect '{"country_code": "DE", "local_ip": "10.155.3", "local_description": "x"}')"
check "empty listen description" 400 "$(call 127.0.0.2 POST /s/listen '{"local_description": ""}')"
check "unknown endpoint" 404 "$(call 127.0.0.1 POST /c/nothing '{}')"
check "listen by GET" 404 "$(call 127.0.0.1 GET /s/listen)"

# Session A goes on untouched: everything posted so far, in order.
check "A exit cand done" 200 "$(call 127.0.0.2 POST /s/candidate "$(cand done "$uuid_a")")"
check "A client fetch" 200 "$(call 127.0.0.1 POST /s/candidate/fetch "$(printf '{\n    "uuid": "%s"\n}' "$uuid_a")")"
check "A client fetch count" 3 "$(jget "$work/body" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')"
check "A client fetch 0" 'a=candidate:1 1 UDP 2122 127.0.0.2 4000 typ host' "$(jget "$work/body" 0)"
check "A client fetch 1" 'a=candidate:2 1 UDP 1686 203.0.113.2 4000 typ srflx raddr 0.0.0.0 rport 0' "$(jget "$work/body" 1)"
check "A client fetch 2" done "$(jget "$work/body" 2)"
check "A client fetch again" 200 "$(call 127.0.0.1 POST /s/candidate/fetch "$(printf '{"uuid": "%s"}' "$uuid_a")")"
check "A client fetch again empty" '[]' "$(jget "$work/body")"
check "A exit fetch" 200 "$(call 127.0.0.2 POST /c/candidate/fetch "$(printf '{"uuid": "%s"}' "$uuid_a")")"
check "A exit fetch lines" '["a=candidate:1 1 UDP 2122 127.0.0.1 5000 typ host"]' "$(jget "$work/body")"
check "A client done" 200 "$(call 127.0.0.1 POST /c/candidate "$(cand done "$uuid_a")")"
check "A client after done" 409 "$(call 127.0.0.1 POST /c/candidate "$(cand 'a=candidate:9 1 UDP 1 127.0.0.1 9 typ host' "$uuid_a")")"
check "A exit fetch done" 200 "$(call 127.0.0.2 POST /c/candidate/fetch "$(printf '{"uuid": "%s"}' "$uuid_a")")"
check "A exit fetch done lines" '["done"]' "$(jget "$work/body")"

# Session B is apart from session A.
check "B exit fetch" 200 "$(call 127.0.0.3 POST /c/candidate/fetch "$(printf '{"uuid": "%s"}' "$uuid_b")")"
check "B exit fetch empty" '[]' "$(jget "$work/body")"

# Every refusal left a numbered log line.
check "log lines for bad bodies" yes "$(grep -c 'VELEC_09001' "$work/server.log" | awk '{print ($1 >= 7) ? "yes" : "no"}')"
check "log line for unknown session" yes "$(grep -q 'VELEC_09002' "$work/server.log" && echo yes || echo no)"
check "log line for candidate after done" yes "$(grep -q 'VELEC_09008' "$work/server.log" && echo yes || echo no)"
check "log line for unknown endpoint" yes "$(grep -q 'VELEC_09014' "$work/server.log" && echo yes || echo no)"

# --- an exit node that hangs up is no longer offered -------------------------
listen_bg 127.0.0.5 exitgone
wait_for_log "Exit node 127.0.0.5 listening in KR"
kill "${listen_pid[exitgone]}"
listen_rc exitgone
wait_for_log "Exit node 127.0.0.5 stopped listening"
check "gone exit node not offered" 503 "$(call 127.0.0.1 POST /c/connect/init '{"country_code": "KR"}')"

# --- a long poll that no client takes is closed without a reply --------------
"$server_bin" --listen 127.0.0.1:0 --cert "$work/server.pem" --key "$work/server.key" \
  --country NN --poll-limit 2 >"$work/idle.log" 2>&1 &
idle_server_pid=$!
wait_for_log "Listening on 127.0.0.1:" "$work/idle.log"
main_port=$port
port=$(port_of "$work/idle.log")
listen_bg 127.0.0.6 exitidle
listen_rc exitidle
check "idle listen closed without reply (curl: empty reply)" 52 "$rc"
wait_for_log "Closing the long poll of exit node 127.0.0.6" "$work/idle.log"
wait_for_log "POST /s/listen from 127.0.0.6: closed without reply" "$work/idle.log"
# Its worker serves the next calls as before.
for i in 1 2 3; do
  check "idle server answers afterwards ($i)" 200 "$(call 127.0.0.6 GET /c/country_code)"
done
port=$main_port

# --- development endpoints: sign-in and problem report, form-encoded ---------
# form PATH FIELD=VALUE...: the status; the body goes to $work/body.
form() {
  local path=$1 field args=()
  shift
  for field in "$@"; do args+=(--data-urlencode "$field"); done
  curl -sS --max-time 10 --cacert "$work/ca.pem" --resolve "signal.test:$port:127.0.0.1" \
    -o "$work/body" -w '%{http_code}' "${args[@]}" "https://signal.test:$port$path" || true
}
check "sign-in" 200 "$(form /api/signin username=dev password=devpass)"
check "sign-in status" 200 "$(jget "$work/body" status)"
check "sign-in user" dev "$(jget "$work/body" user username)"
check "sign-in credits" 12.5 "$(jget "$work/body" user pay_credits)"
check "sign-in data plan" 1 "$(jget "$work/body" user v4_user)"
token=$(jget "$work/body" user token)
check "automatic sign-in" 200 "$(form /api/signin autologin=ON username=dev "password=$token")"
check "automatic sign-in user" dev "$(jget "$work/body" user username)"
check "wrong password" 401 "$(form /api/signin username=dev password=wrong-pw-xyzzy)"
check "wrong password error" "Wrong user name or password." "$(jget "$work/body" error)"
check "sign-in without password" 400 "$(form /api/signin username=dev)"
check "sign-in without password error" 'form field "password" is missing' "$(jget "$work/body" error)"
check "password not logged" 0 "$(grep -c -e devpass -e wrong-pw-xyzzy -e "$token" "$work/server.log" || true)"

# A report with a log far larger than a signalling body.
head -c 200000 /dev/zero | tr '\0' 'L' >"$work/biglog"
check "problem report" 200 "$(form /report/velzark_log.php 'reason=it broke' \
  "logmsg@$work/biglog")"
check "problem report status" 200 "$(jget "$work/body" status)"
check "problem report topic" 1 "$(jget "$work/body" topic_id)"
check "problem report stored" yes "$(grep -q -x 'it broke' "$work/reports/report-000001.txt" &&
  [ "$(tail -c 200000 "$work/reports/report-000001.txt")" = "$(cat "$work/biglog")" ] && echo yes || echo no)"
check "problem report without logmsg" 400 "$(form /report/velzark_log.php reason=x)"
check "problem report without logmsg msg" 'form field "logmsg" is missing' "$(jget "$work/body" msg)"
# Other endpoints keep the signalling limit on bodies.
check "large body elsewhere refused" 413 "$(call 127.0.0.1 POST /c/candidate \
  "{\"sdp\": \"$(head -c 70000 /dev/zero | tr '\0' 'a')\", \"uuid\": \"$uuid_a\"}")"

# --- the server lives on and never logged the TURN password ------------------
check "server still running" yes "$(kill -0 "$server_pid" 2>/dev/null && echo yes || echo no)"
check "server answers after all that" 200 "$(call 127.0.0.1 GET /s/agent_config)"
check "TURN password not in the log" 0 "$(grep -c -F -- "$turn_secret" "$work/server.log" || true)"

if [ "$failed" -ne 0 ]; then
  echo "--- server log ---"; cat "$work/server.log"
fi
echo "signal server: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
