#!/usr/bin/env bash
# Times `inspect --format jsonl --compact` over the 100 MB and 1 GB synthetic
# mbox, with and without digests, on 1, 2, 4 and all CPUs (taskset picks
# them), and prints MB/s and peak resident memory of each run. Prints the
# load average first: other work on the machine shows in every figure.
#   bench/inspect_parallel.sh BUILD_DIR [SCRATCH_DIR]
# TARNWICK_BENCH_SIZES picks other sizes in MB (default "100 1000").
# Then records that hold many times their size: twelve 47 MB JSON reports
# (`--format json --raw-headers` of a 3.9 MB header of control bytes) and
# forty 1 MB messages of 9,990 parts each, with seconds, CPU seconds and peak
# memory on one CPU and on all; every CPU should take at most 1.25 times the
# one-CPU time, and the many-part run peak within three times its memory.
set -euo pipefail
build=${1:?build directory}
scratch=${2:-/tmp/tarnwick-mbox-bench}
generator="$(dirname "$0")/gen_mail.py"
binary="$build/tarnwick"
mkdir -p "$scratch"
all=$(nproc)
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg), $all CPUs"
printf '%-8s %-9s %5s %9s %9s %10s\n' size digests cpus seconds MB/s peak_MiB
for mb in ${TARNWICK_BENCH_SIZES:-100 1000}; do
  file="$scratch/mail-$mb.mbox"
  [ -s "$file" ] || python3 "$generator" "$file" "$mb" >/dev/null
  bytes=$(stat -c %s "$file")
  cat "$file" >/dev/null  # in the page cache before the first timed run
  for hash in sha256 none; do
    for cpus in 1 2 4 "$all"; do
      /usr/bin/time -o "$scratch/time.txt" -f '%e %M' taskset -c "0-$((cpus - 1))" \
        "$binary" inspect --format jsonl --compact --hash "$hash" "$file" >/dev/null 2>/dev/null || true
      read -r seconds peak_kb <"$scratch/time.txt"
      awk -v mb="$mb" -v h="$hash" -v c="$cpus" -v s="$seconds" -v k="$peak_kb" -v b="$bytes" \
        'BEGIN { printf "%-8s %-9s %5d %9.2f %9.0f %10.1f\n", mb " MB", h, c, s, (s > 0 ? b / 1e6 / s : 0), k / 1024 }'
    done
  done
done

generator="$(dirname "$0")/gen_heavy_records.py"
printf '\n%-13s %5s %9s %9s %10s\n' input cpus seconds cpu_s peak_MiB
for kind in large-report many-part; do
  file="$scratch/$kind.mbox"
  [ -s "$file" ] || python3 "$generator" "$kind" "$file"
  cat "$file" >/dev/null
  args=(inspect --format jsonl "$file")
  [ "$kind" = large-report ] && args=(inspect --format json --raw-headers "$file")
  for cpus in 1 "$all"; do
    /usr/bin/time -o "$scratch/time.txt" -f '%e %U %S %M' taskset -c "0-$((cpus - 1))" \
      "$binary" "${args[@]}" >/dev/null 2>/dev/null || true
    read -r seconds user system peak_kb <"$scratch/time.txt"
    awk -v n="$kind" -v c="$cpus" -v s="$seconds" -v u="$user" -v y="$system" -v k="$peak_kb" \
      'BEGIN { printf "%-13s %5d %9.2f %9.2f %10.1f\n", n, c, s, u + y, k / 1024 }'
  done
done
