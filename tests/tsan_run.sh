#!/usr/bin/env bash
# Runs the tests of a ThreadSanitizer build (scripts/test with TSAN=1) and
# fails when any process reported a data race, a lock-order inversion or
# another thread error: the test programs and every daemon, server or
# harness the integration tests start write their reports into one folder,
# so a report fails the run even where a test does not look at exit codes.
#
#   tests/tsan_run.sh BUILD_DIR [ctest arguments]
#
# Without ctest arguments: every unit test, and the integration tests that
# run the daemon's threads hardest (see below).
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
shift

reports="$build/tsan-reports"
rm -rf "$reports"
mkdir -p "$reports"
# Suppressions cover only the libraries' own internals (tests/tsan.supp).
# history_size=4: older accesses stay known, so a report names both sides.
export TSAN_OPTIONS="suppressions=$top/tests/tsan.supp:log_path=$reports/report:history_size=4:second_deadlock_stack=1${TSAN_OPTIONS:+:$TSAN_OPTIONS}"

if [ $# -eq 0 ]; then
  # The programs whose threads are checked: the common library, the daemon,
  # the service, the control library and velzarkctl, the signalling server's
  # units, and the integration tests that run the daemon. Left out for CI's
  # time: the signalling server's test (a tool of its own, no daemon in it;
  # about 90 s here), its connection limits (the same), and the relayed
  # client (the same daemon threads as test_client_mode, about 70 s), the
  # client's firewall table and its resolver (the same threads again: their
  # work is nft and file changes on the client's own thread), velzarkctl's
  # test and the control socket's access test (single-threaded callers of
  # the control thread that test_daemon_control already runs), and the
  # service's test (a minute of waiting on the service's timeouts; the
  # service's unit tests run its threads). Left
  # out because ThreadSanitizer cannot see their locking: the desktop
  # program's tests, whose background work runs on GLib's thread pool and
  # hands results back through GLib's own futex-based locks, built without
  # ThreadSanitizer (every hand-over reads as a race); and the package test,
  # which installs the release build.
  set -- -L '^(libzark_tests|velzark_tests|velzark_srv_tests|libzark_so_tests|velzarkctl_tests|velzark_signal_tests|integration)$' \
    -E 'integration\.(test_signal_server|test_signal_limits|test_client_turn|test_client_block|test_client_dns|test_velzarkctl|test_daemon_access|test_service|test_ui_.*|test_package)$'
fi

cd "$build"
ctest --output-on-failure -j"$(nproc)" "$@"
status=$?

shopt -s nullglob
found=("$reports"/report.*)
if [ ${#found[@]} -gt 0 ]; then
  echo "tsan: ${#found[@]} process(es) reported thread errors:" >&2
  for f in "${found[@]}"; do
    echo "---- $f" >&2
    cat "$f" >&2
  done
  exit 1
fi
echo "tsan: no thread errors reported"
exit $status
