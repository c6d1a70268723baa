#!/usr/bin/env bash
# Drives the libFuzzer targets built by `make fuzz-build`.
#   scripts/fuzz.sh replay        runs every committed corpus input once
#   scripts/fuzz.sh run SECONDS   fuzzes every target for SECONDS, in
#                                 parallel, on a fresh copy of its corpus
# FUZZ_BUILD_DIR (default build/fuzz) is where the targets were built.
# Exits non-zero on any crash and prints where the crashing input is.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${FUZZ_BUILD_DIR:-$root/build/fuzz}"
corpus_root="$root/fuzz/corpus"
# Every target has a seed corpus of its own: the corpus folders name them.
mapfile -t targets < <(find "$corpus_root" -mindepth 1 -maxdepth 1 -type d \
  -printf '%f\n' | sort)
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"

binary_of() {
  local bin="$build/fuzz/$1"
  if [ ! -x "$bin" ]; then
    echo "fuzz: $bin is missing; run 'make fuzz-build' first" >&2
    exit 2
  fi
  echo "$bin"
}

replay() {
  local failed=0 target bin inputs
  for target in "${targets[@]}"; do
    bin="$(binary_of "$target")"
    mapfile -t inputs < <(find "$corpus_root/$target" -type f | sort)
    if [ ${#inputs[@]} -eq 0 ]; then
      echo "fuzz: $target has an empty corpus" >&2
      failed=1
      continue
    fi
    if "$bin" "${inputs[@]}" >"$build/replay-$target.log" 2>&1; then
      echo "fuzz replay: $target: ${#inputs[@]} inputs ok"
    else
      echo "fuzz replay: $target: FAILED (log: $build/replay-$target.log)"
      tail -n 40 "$build/replay-$target.log"
      failed=1
    fi
  done
  return $failed
}

run() {
  local seconds="$1" work target bin
  work="$(mktemp -d "${TMPDIR:-/tmp}/dvm-fuzz.XXXXXX")"
  declare -A pids
  for target in "${targets[@]}"; do
    bin="$(binary_of "$target")"
    mkdir -p "$work/$target/corpus" "$work/$target/artifacts"
    cp "$corpus_root/$target"/* "$work/$target/corpus/"
    "$bin" "$work/$target/corpus" -max_total_time="$seconds" -max_len=1024 \
      -timeout=10 -print_final_stats=1 \
      -artifact_prefix="$work/$target/artifacts/" \
      >"$work/$target/log" 2>&1 &
    pids[$target]=$!
  done

  local failed=0 status executions crash
  for target in "${targets[@]}"; do
    status=0
    wait "${pids[$target]}" || status=$?
    executions="$(sed -n 's/^stat::number_of_executed_units: *//p' \
                  "$work/$target/log" | tail -n 1)"
    crash="$(find "$work/$target/artifacts" -type f | head -n 1)"
    if [ "$status" -eq 0 ] && [ -z "$crash" ]; then
      echo "fuzz run: $target: ${seconds}s, ${executions:-?} executions, ok"
    else
      echo "fuzz run: $target: FAILED (exit $status) after" \
           "${executions:-?} executions"
      echo "fuzz run: $target: crashing input: ${crash:-none written}"
      echo "fuzz run: $target: log: $work/$target/log"
      grep -m 20 -E 'ERROR|check failed|SUMMARY|runtime error|Test unit' \
        "$work/$target/log" || true
      failed=1
    fi
  done
  if [ $failed -eq 0 ]; then
    rm -rf "$work"
  else
    echo "fuzz run: kept $work"
  fi
  return $failed
}

case "${1:-}" in
  replay) replay ;;
  run)
    [[ "${2:-}" =~ ^[0-9]+$ ]] || { echo "usage: $0 run SECONDS" >&2; exit 2; }
    run "$2" ;;
  *) echo "usage: $0 replay | run SECONDS" >&2; exit 2 ;;
esac
