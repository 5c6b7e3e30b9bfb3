#!/usr/bin/env bash
# Times `tarnwick inspect` on one large message at one CPU, two and all CPUs
# (taskset), with digests on and off, and reports MB/s, the CPU seconds
# (user + system) and minor page faults of the fastest run, and peak
# resident memory. Two messages: the default mix (8bit text and 3 MB base64
# attachments) and one of a few 20 MB base64 attachments. A lone message
# hashes its large slices on helper threads, so all CPUs cost more CPU
# seconds than one for less wall time.
# Usage: bench/inspect_large.sh [BUILD_DIR] [TARGET_MB]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
mb=${2:-100}
bin=$build/tarnwick
work=${TMPDIR:-/tmp}/tarnwick-bench
mkdir -p "$work"
all=$(nproc)

run() {
  local label=$1 msg=$2 cpus=$3; shift 3
  local size best="" figures=""
  size=$(stat -c %s "$msg")
  for _ in 1 2 3 4 5; do
    local start end
    start=$(date +%s%N)
    /usr/bin/time -f "%M %U %S %R" -o "$work/rss" taskset -c "$cpus" "$bin" "$@" "$msg" > /dev/null
    end=$(date +%s%N)
    local ns=$((end - start))
    if [ -z "$best" ] || [ "$ns" -lt "$best" ]; then
      best=$ns
      figures=$(tail -n 1 "$work/rss")
    fi
  done
  python3 - "$label" "$size" "$best" $figures <<'PY'
import sys
label, size, ns, rss = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
cpu, faults = float(sys.argv[5]) + float(sys.argv[6]), int(sys.argv[7])
print(f"{label:44s} {size / 1e6:8.1f} MB  {ns / 1e6:8.1f} ms  {size / (ns / 1e9) / 1e6:8.1f} MB/s  "
      f"cpu {cpu:6.2f} s  faults {faults:7d}  peak {rss / 1024:8.1f} MiB")
PY
}

for kind in mixed attachments; do
  if [ "$kind" = mixed ]; then
    msg=$work/large-$mb.eml
    [ -f "$msg" ] || python3 bench/gen_large_message.py "$msg" "$mb"
  else
    msg=$work/large-$mb-attachments.eml
    [ -f "$msg" ] || python3 bench/gen_large_message.py "$msg" "$mb" 20
  fi
  cat "$msg" > /dev/null   # warm the page cache
  cpu_lists=(0)
  [ "$all" -le 2 ] || cpu_lists+=(0-1)
  [ "$all" -le 1 ] || cpu_lists+=("0-$((all - 1))")
  for cpus in "${cpu_lists[@]}"; do
    case $cpus in 0) n=1 ;; 0-1) n=2 ;; *) n=$all ;; esac
    run "$kind, $n CPU, json (digests)" "$msg" "$cpus" inspect --format json
    run "$kind, $n CPU, jsonl --compact (digests)" "$msg" "$cpus" inspect --format jsonl --compact
    run "$kind, $n CPU, jsonl --compact --no-hash" "$msg" "$cpus" inspect --format jsonl --compact --no-hash
  done
done
