#!/usr/bin/env bash
# Times `tarnwick inspect --format json` on one large message, with digests on
# and off, and reports MB/s and peak resident memory.
# Usage: bench/inspect_large.sh [BUILD_DIR] [TARGET_MB]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
mb=${2:-100}
bin=$build/tarnwick
work=${TMPDIR:-/tmp}/tarnwick-bench
mkdir -p "$work"
msg=$work/large-$mb.eml
[ -f "$msg" ] || python3 bench/gen_large_message.py "$msg" "$mb"
size=$(stat -c %s "$msg")
cat "$msg" > /dev/null   # warm the page cache

run() {
  local label=$1; shift
  local best=""
  for _ in 1 2 3; do
    local start end
    start=$(date +%s%N)
    /usr/bin/time -f "%M" -o "$work/rss" "$bin" "$@" "$msg" > /dev/null
    end=$(date +%s%N)
    local ns=$((end - start))
    if [ -z "$best" ] || [ "$ns" -lt "$best" ]; then best=$ns; fi
  done
  local rss_kb
  rss_kb=$(cat "$work/rss")
  python3 - "$label" "$size" "$best" "$rss_kb" <<'PY'
import sys
label, size, ns, rss = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
print(f"{label:32s} {size / 1e6:8.1f} MB  {ns / 1e6:8.1f} ms  {size / (ns / 1e9) / 1e6:8.1f} MB/s  peak {rss / 1024:8.1f} MiB")
PY
}

run "inspect json (digests)" inspect --format json
run "inspect json --no-hash" inspect --format json --no-hash
run "inspect jsonl --compact" inspect --format jsonl --compact
