#!/usr/bin/env bash
# Installs what is missing, builds the fuzz targets (clang, -DVELZARK_FUZZ=ON,
# in build-fuzz/) and runs each for a fixed time, one after the other.
#
#   tests/fuzz/run.sh [seconds per target] [target...]
#
# Seconds default to 25; targets to all of them. Each run starts from the
# seed corpus tests/fuzz/corpus/<target>/ and grows a working corpus in
# build-fuzz/fuzz-corpus/<target>/ (kept between runs, so long runs build
# on each other); the repository's corpus is never written. A target with a
# dictionary (tests/fuzz/dict/<target>.dict) gets it. An input that
# crashes is saved in build-fuzz/fuzz-findings/<target>/ and the script
# exits non-zero after the remaining targets have run. With BUILD_ONLY=1 it
# stops after the build.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"

seconds=${1:-25}
shift || true
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ]; then
  echo "usage: $0 [seconds per target] [target...]" >&2
  exit 2
fi

bash scripts/setup
build=build-fuzz
CC=${CC:-clang-14} CXX=${CXX:-clang++-14} \
  cmake -S . -B "$build" -DVELZARK_FUZZ=ON -DVELZARK_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target velzark_fuzz
[ "${BUILD_ONLY:-0}" = 1 ] && exit 0

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for seeds in tests/fuzz/corpus/*/; do
    targets+=("$(basename "$seeds")")
  done
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# fuzz_one TARGET: one target's run; its status is the run's.
fuzz_one() {
  local target=$1
  local binary="$build/fuzz/$target" seeds="tests/fuzz/corpus/$target"
  if [ ! -x "$binary" ] || [ ! -d "$seeds" ]; then
    echo "fuzz: no target or seed corpus named $target" >&2
    return 1
  fi
  local corpus findings log dict_args runs
  corpus="$build/fuzz-corpus/$target"
  findings="$build/fuzz-findings/$target"
  mkdir -p "$corpus" "$findings"
  log="$build/fuzz-$target.log"
  dict_args=()
  if [ -f "tests/fuzz/dict/$target.dict" ]; then
    dict_args=(-dict="tests/fuzz/dict/$target.dict")
  fi
  # Standard output carries the daemon's own log lines: closed for speed.
  # Every input must finish in 30 s (a stall on a loaded machine is no
  # hang); the whole run in the given time.
  if "$binary" "$corpus" "$seeds" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 \
    -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$findings/" "${dict_args[@]}" \
    >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    echo "fuzz: $target: ${seconds} s, ${runs:-?} inputs, no crash"
  else
    echo "fuzz: $target FAILED; the input is in $findings/, the log in $log:" >&2
    tail -n 40 "$log" >&2
    return 1
  fi
}

# One target per core at a time: each still gets its whole time on a core.
declare -A running=()
failed=()
reap_one() {
  local pid target status=0
  wait -n -p pid "${!running[@]}" || status=$?
  target=${running[$pid]}
  unset "running[$pid]"
  [ "$status" -eq 0 ] || failed+=("$target")
}
for target in "${targets[@]}"; do
  while [ ${#running[@]} -ge "$(nproc)" ]; do reap_one; done
  fuzz_one "$target" &
  running[$!]=$target
done
while [ ${#running[@]} -gt 0 ]; do reap_one; done

passed=$((${#targets[@]} - ${#failed[@]}))
echo "fuzz: ${passed} passed, ${#failed[@]} failed"
[ ${#failed[@]} -eq 0 ]
