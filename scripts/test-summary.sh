#!/usr/bin/env bash
# Runs the given make targets one after the other, each one's whole output
# into build/logs/<target>.log, and prints one line per target and the sum:
#   unit: 243 passed, 0 failed (1m02s, log: build/logs/unit.log)
#   ...
#   total: 731 passed, 0 failed
# Counted: the tests of a ctest run, the files of format-check, the targets
# of fuzz-corpus, the targets built by thread-safety (files with errors
# failed). A target that fails without a count (a build error) counts
# as one failure. What failed is shown under its line. Exits 1 when anything
# failed, 2 on bad usage. MAKE names the make to run (default make).
set -uo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
logs="$root/build/logs"
make_command="${MAKE:-make}"
[ $# -ge 1 ] || { echo "usage: $0 TARGET..." >&2; exit 2; }
mkdir -p "$logs"

# Each counter prints "PASSED FAILED" for a log.
count_ctest() {
  local summary
  summary="$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' \
    "$1" | tail -n 1)"
  [ -n "$summary" ] || { echo "0 0"; return; }
  sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2 \1/' <<<"$summary" |
    awk '{ print $1 - $2, $2 }'
}
count_format() {
  local files bad
  files="$(git -C "$root" ls-files '*.h' '*.cc' | wc -l)"
  bad="$(unformatted "$1" | wc -l)"
  echo "$((files - bad)) $bad"
}
count_build() {
  echo "$(grep -cE '^\[ *[0-9]+%\] Built target ' "$1")" \
    "$(grep -E ': error: ' "$1" | cut -d: -f1 | sort -u | wc -l)"
}
count_fuzz() {
  echo "$(grep -cE '^fuzz replay: .*: [0-9]+ inputs ok$' "$1")" \
    "$(grep -cE '^fuzz replay: .*: FAILED' "$1")"
}
unformatted() {
  sed -nE 's/^(.+):[0-9]+:[0-9]+: error: code should be clang-formatted.*/\1/p' \
    "$1" | sort -u
}

# What failed, from a log: ctest's failing tests with their output, the
# fuzz replay's report, the unformatted files, else the end of the log.
show_failures() {
  local kind="$1" log="$2" shown
  case "$kind" in
    ctest)
      shown="$(awk '
        /^ *Start +[0-9]+:/ || /^ *[0-9]+\/[0-9]+ Test +#/ || /tests passed,/ {
          inside = 0 }
        /^ *[0-9]+\/[0-9]+ Test +#.*(\*\*\*|Not Run)/ { inside = 1; lines = 0 }
        inside && /^(Running main|\[  FAILED  \] [0-9]+ tests?, listed below|Note: Google Test filter|\[(==========|----------|  PASSED  )\]| *[0-9]+ FAILED TESTS?$| *$)/ {
          next }
        inside && lines++ < 80 {
          gsub(/ \.\.\.+/, " ...")
          print "    " $0 }' "$log" | head -n 400)" ;;
    fuzz) shown="$(sed -n '/^fuzz replay: .*FAILED/,$p' "$log" | head -n 100 |
      sed 's/^/    /')" ;;
    format) shown="$(unformatted "$log" | sed 's/^/    not formatted: /')" ;;
    build) shown="$(grep -E ': error: ' "$log" | head -n 40 | sed 's/^/    /')" ;;
  esac
  if [ -z "${shown:-}" ]; then
    shown="$(tail -n 40 "$log" | sed 's/^/    /')"
  fi
  echo "$shown"
}

total_passed=0
total_failed=0
for target in "$@"; do
  case "$target" in
    format-check) kind=format ;;
    fuzz-corpus) kind=fuzz ;;
    thread-safety) kind=build ;;
    *) kind=ctest ;;
  esac
  log="$logs/$target.log"
  started=$SECONDS
  status=0
  "$make_command" -C "$root" --no-print-directory "$target" >"$log" 2>&1 ||
    status=$?
  elapsed=$((SECONDS - started))
  read -r passed failed < <("count_$kind" "$log")
  note=""
  if [ "$status" -ne 0 ] && [ "$failed" -eq 0 ]; then
    failed=1
    note=", make exited with status $status"
  elif [ "$status" -eq 0 ] && [ $((passed + failed)) -eq 0 ]; then
    failed=1
    note=", nothing was run"
  fi
  total_passed=$((total_passed + passed))
  total_failed=$((total_failed + failed))
  printf '%s: %d passed, %d failed (%dm%02ds%s, log: %s)\n' "$target" \
    "$passed" "$failed" $((elapsed / 60)) $((elapsed % 60)) "$note" \
    "${log#"$root"/}"
  [ "$failed" -eq 0 ] || show_failures "$kind" "$log"
done

echo "total: $total_passed passed, $total_failed failed"
[ "$total_failed" -eq 0 ]
