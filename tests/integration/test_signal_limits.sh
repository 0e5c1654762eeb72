#!/usr/bin/env bash
# The reference signalling server under slow and greedy clients, in a
# network namespace of its own: a real client is answered while 300
# connections send their request one byte every 2 s; those, connections
# that never start TLS and a slow second request on a kept-alive connection
# are all closed at the request limit; a long poll outlasts that limit;
# one address gets only its share of the listener slots, and of
# connections: the ones beyond it are closed at once, with one log line.
# Usage: test_signal_limits.sh BUILD_DIR
set -uo pipefail
. "$(dirname "$0")/lib.sh"
zt_init "$1"

server_bin=$ZT_BUILD/bin/velzark_signal
slow_clients=$(dirname "$(readlink -f "$0")")/slow_clients.py
[ -x "$server_bin" ] || zt_fail "$server_bin is not built"
for tool in curl openssl python3; do
  command -v "$tool" >/dev/null || zt_fail "$tool is missing"
done

ZT_SIGNAL_HOST=signal.test
zt_test_ca "velzark limits test CA"
zt_ns_create sig
port=8443
request_limit=10
per_origin=2
# The 300 slow connections below come from one address.
conns_per_origin=300
log=$ZT_TMP/server.log
ZT_CLEANUP+=("[ \$? -eq 0 ] || { echo '--- server log ---'; tail -n 40 '$log'; } >&2")
zt_ns_spawn sig "$log" "$server_bin" --listen "127.0.0.1:$port" --cert "$ZT_TMP/server.pem" \
  --key "$ZT_TMP/server.key" --country KR --poll-limit 120 \
  --request-limit "$request_limit" --max-listeners-per-origin "$per_origin" \
  --max-connections-per-origin "$conns_per_origin"
server_pid=$ZT_PID
zt_check "server up" zt_wait_for 10 grep -q "Listening on 127.0.0.1:$port" "$log"

# call FROM METHOD PATH [BODY]: the status; the body goes to $ZT_TMP/body.
call() {
  local from=$1 method=$2 path=$3 body=${4-} args
  args=(--cacert "$ZT_TMP/ca.pem" --interface "$from" --resolve "signal.test:$port:127.0.0.1"
        -o "$ZT_TMP/body" -w '%{http_code}')
  if [ "$method" = POST ]; then args+=(-X POST --data-binary "$body"); fi
  zt_curl sig "${args[@]}" "https://signal.test:$port$path" || true
}
# listen_bg FROM NAME: an exit node's long poll in the background; its
# status lands in $ZT_TMP/NAME.code.
listen_bg() {
  zt_ns_exec sig curl -sS --max-time 100 --cacert "$ZT_TMP/ca.pem" --interface "$1" \
    --resolve "signal.test:$port:127.0.0.1" -o "$ZT_TMP/$2.body" -w '%{http_code}' \
    -X POST --data-binary "{\"local_description\": \"a=ice-ufrag:$2\"}" \
    "https://signal.test:$port/s/listen" >"$ZT_TMP/$2.code" 2>/dev/null &
}
# slow MODE FROM COUNT NAME: slow clients in the background, reporting to
# $ZT_TMP/NAME.out; they give up by themselves after 60 s.
slow() {
  zt_ns_spawn sig "$ZT_TMP/$4.out" python3 "$slow_clients" --port "$port" --mode "$1" \
    --source "$2" --count "$3" --interval 2 --limit 60 --cafile "$ZT_TMP/ca.pem"
}
longest_open() { sed -n 's/.*longest open \([0-9.]*\) s/\1/p' "$1"; }
within() { awk -v t="$1" -v max="$2" 'BEGIN { exit !(t != "" && t <= max) }'; }

# --- a long poll that must outlast the request limit ------------------------
listen_bg 127.0.0.4 patient
zt_check "long poll waiting" zt_wait_for 10 grep -q "Exit node 127.0.0.4 listening" "$log"

# --- slow clients, and a real client while they hold their connections ------
slow head 127.0.0.2 300 head
slow silent 127.0.0.3 20 silent
slow second 127.0.0.5 20 second
for name in head silent second; do
  zt_check "$name: slow clients open" zt_wait_for 40 grep -q "^open" "$ZT_TMP/$name.out"
done
zt_expect_eq "$(head -1 "$ZT_TMP/head.out")" "open 300, failed 0" "300 slow connections open"
for i in 1 2 3; do
  start=$(zt_now)
  code=$(call 127.0.0.1 GET /c/country_code)
  took=$(zt_since "$start")
  zt_expect_eq "$code" 200 "real client answered during the slow clients ($i)"
  zt_check "real client answered within 3 s ($i, took $took s)" within "$took" 3
done
zt_expect_eq "$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["country_codes"])' \
  "$ZT_TMP/body")" "['KR']" "the country list names the waiting exit node"

# Every slow connection is closed by the server at the request limit (the
# second-request ones a little later: their limit starts after the reply).
for name in head silent second; do
  zt_check "$name: slow clients done" zt_wait_for 70 grep -q "^closed" "$ZT_TMP/$name.out"
done
zt_expect_eq "$(sed -n 2p "$ZT_TMP/head.out" | cut -d, -f1)" "closed 300 of 300" \
  "every slow request head was cut"
zt_expect_eq "$(sed -n 2p "$ZT_TMP/silent.out" | cut -d, -f1)" "closed 20 of 20" \
  "every silent connection was cut"
zt_expect_eq "$(sed -n 2p "$ZT_TMP/second.out" | cut -d, -f1)" "closed 20 of 20" \
  "every slow second request was cut"
for name in head silent second; do
  zt_check "$name: none open much past the limit ($(longest_open "$ZT_TMP/$name.out") s)" \
    within "$(longest_open "$ZT_TMP/$name.out")" $((request_limit + 5))
done
zt_expect_eq "$(grep -c 'VELEC_09018: 127.0.0.2 sent no whole request' "$log")" 300 \
  "one log line for each cut connection"
zt_expect_eq "$(grep -cE 'an unreadable request( refused|:)' "$log")" 0 \
  "the lines about requests cut before their head name the address"
zt_check "the lines about requests cut before their head name it" grep -q \
  "an unreadable request from 127.0.0.2" "$log"

# --- the long poll is still there and pairs ----------------------------------
zt_expect_eq "$(call 127.0.0.1 POST /c/connect/init '{"country_code": "KR"}')" 200 \
  "a client finds the patient exit node"
zt_expect_eq "$(call 127.0.0.1 POST /c/connect \
  '{"country_code": "KR", "local_ip": "10.155.0.2", "local_description": "c"}')" 200 "connect"
zt_check "long poll answered" zt_wait_for 10 test -s "$ZT_TMP/patient.code"
zt_expect_eq "$(cat "$ZT_TMP/patient.code")" 200 "the long poll outlasting the request limit is answered"

# --- listener slots per address ----------------------------------------------
for i in $(seq 1 "$per_origin"); do listen_bg 127.0.0.6 "greedy$i"; done
zt_check "greedy address holds its slots" zt_wait_for 10 eval \
  "[ \$(grep -c 'Exit node 127.0.0.6 listening' '$log') -eq $per_origin ]"
zt_expect_eq "$(call 127.0.0.6 POST /s/listen '{"local_description": "one more"}')" 503 \
  "one more listen from that address is refused"
zt_check "the refusal is logged" grep -q \
  "VELEC_09017: POST /s/listen from 127.0.0.6 refused with 503: too many exit nodes are listening from 127.0.0.6" "$log"
listen_bg 127.0.0.7 other
zt_check "another address still listens" zt_wait_for 10 grep -q "Exit node 127.0.0.7 listening" "$log"

# --- connections per address ------------------------------------------------
# Ten beyond the share: closed at their start (their TLS handshake fails),
# logged once (throttled), and a real client from another address is still
# answered. (Connections that never start TLS would not do: the library ends
# their handshake after 5 s, before all could be open.)
slow head 127.0.0.8 $((conns_per_origin + 10)) greedy_conns
zt_check "greedy connections tried" zt_wait_for 40 grep -q "^open" "$ZT_TMP/greedy_conns.out"
zt_expect_eq "$(head -1 "$ZT_TMP/greedy_conns.out")" "open $conns_per_origin, failed 10" \
  "the share is open, the ten beyond it are refused"
zt_check "connections beyond the share are refused and logged" zt_wait_for 10 grep -q \
  "VELEC_09034: connection from 127.0.0.8 closed at its start: the address holds $conns_per_origin connections" \
  "$log"
zt_expect_eq "$(call 127.0.0.1 GET /c/country_code)" 200 "real client answered beside them"
zt_check "greedy connections done" zt_wait_for 70 grep -q "^closed" "$ZT_TMP/greedy_conns.out"
zt_expect_eq "$(grep -c 'VELEC_09034: connection from 127.0.0.8' "$log")" 1 \
  "the refusals of one address make one line"

zt_check "server still running" kill -0 "$server_pid"
zt_expect_eq "$(call 127.0.0.1 GET /s/agent_config)" 200 "server answers after all that"
zt_pass
