#!/usr/bin/env bash
# The desktop program's whole round against real servers: in the client
# namespace of the tunnel world, the reference signalling server also answers
# as the account site and the report server (its development sign-in and
# report endpoints), and a real client daemon does the connecting. Through
# the window: sign in with a development account (balance shown from it),
# choose KR, connect until the status card reads "Connected, encrypted" (the daemon's
# status file agrees), see client mode stopped from outside turn the card to
# "Disconnected" with a snack bar and connect again, disconnect until it
# reads "Disconnected" (the daemon
# serves again; the button is pressed while the "Connected" snack bar shows,
# and must then stand in the window clear of it), switch to Korean and see
# Korean labels, send a problem report that is answered "Submitted." and
# stored in the report directory with the text typed and the daemon's log.
# No tray runs on its session bus, so the tray indicator takes its fallback
# path: the program must live through the round with no sanitizer finding in
# its logs.
# Skips (77) when no display server can be made here.
set -u
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/ui_lib.sh"
zt_init "$1"
zt_ui_require

# Connecting runs through signalling, ICE and the exit node: seconds, under
# load tens of seconds; the program's own poll gives up after 90.
connect_wait=75

# The account site and the report server must be the signalling server's
# address and port for one server to answer all three names.
zt_signal_server_name
world_hosts=()
for setting in ZARK_ACCOUNT_SITE ZARK_REPORT_SERVER; do
  h=$(zt_ui_build_host "$setting") || exit 1
  [ "${h##*:}" = "$ZT_SIGNAL_PORT" ] ||
    zt_fail "$setting $h is not on the signalling server's port $ZT_SIGNAL_PORT"
  world_hosts+=("${h%:*}")
done
ZT_WORLD_HOSTS=("${world_hosts[@]}")
mkdir -p "$ZT_TMP/reports"
printf 'mira s3cret-pass 7.25 EUR 0\n' >"$ZT_TMP/accounts"
ZT_WORLD_SIGNAL_ARGS=(--dev-accounts "$ZT_TMP/accounts" --dev-reports "$ZT_TMP/reports")
zt_tunnel_world

zt_ui_install cli
zt_ui_trust_ca cli
zt_ui_session cli
zt_ui_start cli

step() { zt_check "$1" zt_ui cli "${@:2}"; }

step "the login screen" wait "Login" "push button"
step "user name typed" type "Username" "mira"
step "password typed" type "Password" "s3cret-pass"
step "login pressed" click "Login" "push button"
step "the main screen, disconnected" wait "Status: Disconnected" "push button"
step "the balance comes from the account" wait "Credits: Balance: 7.25 EUR" "push button"
zt_check "the sign-in reached the signalling server" grep -q "/api/signin" "$ZT_TMP/signal.log"

step "country card" click "Country: Not specified." "push button"
step "KR offered by the exit node's listen" wait "KR (South Korea)"
step "KR chosen" click "KR (South Korea)"
step "back on the main screen with KR" wait "Country: KR" "push button"

t0=$(zt_now)
step "connect pressed" click "Connect" "push button"
step "the status card reads Connecting" wait "Status: Connecting" "push button"
# Our exit node and our client encrypt their tunnel, and the card says so.
zt_check "the status card reads Connected, encrypted" \
  zt_ui cli --timeout "$connect_wait" wait "Status: Connected, encrypted" "push button"
zt_log "press to Connected on the card: $(zt_since "$t0") s"
zt_check "the daemon's status file says connected" zt_status_is cli client_connected true
zt_check "the exit node in KR took the client" \
  grep -q "Exit node $ZT_EXIT_IP paired with client $ZT_CLI_IP " "$ZT_TMP/signal.log"

# The main screen watches the connection while it stands: client mode ended
# from outside (as when the daemon restarts) shows on the card and in a snack.
zt_ctl cli 1 client_stop || zt_fail "zark_ctl client_stop"
step "client mode ended elsewhere: the card reads Disconnected" \
  wait "Status: Disconnected" "push button"
step "a snack bar says Disconnected" wait "Disconnected" "label"
# The exit node listens for the next client once the signalling server has
# seen the last one go.
zt_check "the exit node listens again" zt_wait_for 20 zt_exit_listening
step "connect pressed again" click-clear "Connect" "push button" "Snack bar"
zt_check "the status card reads Connected, encrypted again" \
  zt_ui cli --timeout "$connect_wait" wait "Status: Connected, encrypted" "push button"

step "disconnect pressed beside the Connected snack bar" \
  click-clear "Disconnect" "push button" "Snack bar"
step "the status card reads Disconnected" wait "Status: Disconnected" "push button"
zt_check "the daemon serves again" zt_status_is cli server_listening true
zt_expect_left_client_mode "after the window's disconnect"

step "settings" click "Settings" "push button"
step "language screen" click "Language"
step "Korean listed" wait "한국어"
step "Korean chosen" click "한국어"
for label in "언어" "문제 보고 보내기"; do
  step "the settings screen reads $label" wait "$label"
done

step "report screen" click "문제 보고 보내기"
step "report typed" type "여기에 문제를 설명하세요." "Tunnel drops after the flow test."
step "report sent" click "보내기" "push button"
step "the report is taken" wait "제출되었습니다." "label"
zt_check "the report is stored" zt_wait_for 5 eval 'ls "$ZT_TMP"/reports/report-*.txt >/dev/null 2>&1'
zt_check "the stored report holds the text typed" \
  grep -q "Tunnel drops after the flow test." "$ZT_TMP"/reports/report-*.txt
zt_check "the stored report carries the daemon's log of this round" \
  grep -q "Starting the client mode\.\$" "$ZT_TMP"/reports/report-*.txt

zt_check "the program is still running" zt_ui_alive
zt_expect_clean_logs cli exit
zt_pass
