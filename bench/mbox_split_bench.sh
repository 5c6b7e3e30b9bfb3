#!/usr/bin/env bash
# Generates the synthetic mbox files (100 MB and 1 GB) under a scratch
# directory outside the repository and runs the mbox split benchmark once per
# size, so that each run reports its own peak resident memory.
#   bench/mbox_split_bench.sh BUILD_DIR [SCRATCH_DIR]
set -euo pipefail
build=${1:?build directory}
scratch=${2:-/tmp/tarnwick-mbox-bench}
generator="$(dirname "$0")/gen_mail.py"
mkdir -p "$scratch"
for mb in 100 1000; do
  file="$scratch/mail-$mb.mbox"
  [ -s "$file" ] || python3 "$generator" "$file" "$mb" >/dev/null
  echo "== $mb MB =="
  TARNWICK_BENCH_MBOX="$file" "$build/bench/mbox_split_bench" --benchmark_counters_tabular=true
done
