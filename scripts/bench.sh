#!/usr/bin/env bash
# Runs the node's benchmarks from a built tree (make bench / bench-smoke
# build it first). `full`: the micro benchmarks with repetitions, the load
# generator with its full settings and the start-up benchmark over state
# files of up to 1,000,000 sales, printing the tables. `smoke`: each once,
# briefly, to show that they work.
set -euo pipefail

mode=${1:-}
case "$mode" in
  full | smoke) ;;
  *)
    echo "usage: scripts/bench.sh full|smoke" >&2
    exit 2
    ;;
esac

root=$(cd "$(dirname "$0")/.." && pwd)
build=${DVM_BENCH_BUILD:-$root/build/bench}
micro=$build/bench/dvm_micro
load=$build/bench/dvm_load
startup=$build/bench/dvm_startup
operator_reads=$build/bench/dvm_operator_reads
scrape_size=$build/bench/dvm_scrape_size
pages=$build/bench/dvm_pages
fanout=$build/bench/dvm_fanout
lossy=$build/bench/dvm_lossy
for binary in "$micro" "$load" "$startup" "$operator_reads" "$fanout" "$lossy" \
  "$scrape_size" "$pages"; do
  if [ ! -x "$binary" ]; then
    echo "missing $binary: configure with -DDVM_BENCH=ON and build" >&2
    exit 1
  fi
done

echo "# Benchmarks ($mode)"
echo
echo "Machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')," \
  "$(awk '/MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo) memory," \
  "kernel $(uname -r), load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "## Micro benchmarks"
echo
if [ "$mode" = full ]; then
  "$micro" --benchmark_min_time=0.5 --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true
else
  "$micro" --benchmark_min_time=0.01
fi

# Memory first, each section in a process of its own, so the figures of one
# do not carry the allocations of another.
smoke=()
[ "$mode" = smoke ] && smoke=(--smoke)
for section in memory load idle fanout prepay incomplete flood; do
  "$load" "${smoke[@]}" --section="$section"
done

# A purchase asking K machines in all mode beside a one-thread epoll client
# (docs/benchmarks.md).
echo
"$fanout" "${smoke[@]}"

# The lossy nearest machine over TCP, hedged and not (root only).
echo
"$lossy" "${smoke[@]}"

# Start-up and audit against the size of the stored history
# (docs/benchmarks-state.md).
echo
"$startup" "${smoke[@]}"

# Operator reads and scrapes against the held codes, and stop times
# (docs/metrics.md).
"$operator_reads" "${smoke[@]}"

# The size of a scrape with 1,000 listed machines (docs/metrics.md).
"$scrape_size" "${smoke[@]}"

# The pages under slow clients, and the threads of a fully featured node
# (docs/kiosk.md, docs/design.md).
"$pages" "${smoke[@]}"
