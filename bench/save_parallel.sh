#!/usr/bin/env bash
# Times `save` of every attachment and `extract` of part 1 over the 100 MB
# synthetic mbox on 1, 2, 4 and all CPUs (taskset picks them), and prints MB/s
# of input and peak resident memory of each run. The output directory is
# emptied between runs, outside the timing. Prints the load average first:
# other work on the machine shows in every figure.
#   bench/save_parallel.sh BUILD_DIR [SCRATCH_DIR]
# TARNWICK_BENCH_SIZES picks other sizes in MB (default "100"); TARNWICK_BENCH_RUNS
# the runs of each case, of which the fastest is shown (default 3).
set -euo pipefail
build=${1:?build directory}
scratch=${2:-/tmp/tarnwick-mbox-bench}
generator="$(dirname "$0")/gen_mail.py"
binary="$build/tarnwick"
runs=${TARNWICK_BENCH_RUNS:-3}
mkdir -p "$scratch"
out="$scratch/save-out"
all=$(nproc)
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg), $all CPUs"
printf '%-8s %-8s %5s %9s %9s %10s %7s\n' size command cpus seconds MB/s peak_MiB files
for mb in ${TARNWICK_BENCH_SIZES:-100}; do
  file="$scratch/mail-$mb.mbox"
  [ -s "$file" ] || python3 "$generator" "$file" "$mb" >/dev/null
  bytes=$(stat -c %s "$file")
  cat "$file" >/dev/null  # in the page cache before the first timed run
  for command in save extract; do
    case $command in
      save) args=(save --attachments "$out") ;;
      extract) args=(extract --part 1 --continue-on-error --output "$out") ;;
    esac
    for cpus in 1 2 4 "$all"; do
      best=""
      for _ in $(seq "$runs"); do
        rm -rf "$out"
        /usr/bin/time -o "$scratch/time.txt" -f '%e %M' taskset -c "0-$((cpus - 1))" \
          "$binary" "${args[@]}" "$file" >/dev/null 2>/dev/null || true
        # A failed record makes the status 3, and time says so on a line of its own first.
        read -r seconds peak_kb < <(tail -n 1 "$scratch/time.txt")
        if [ -z "$best" ] || awk -v a="$seconds" -v b="${best%% *}" 'BEGIN { exit !(a < b) }'; then
          best="$seconds $peak_kb"
        fi
      done
      files=$(find "$out" -type f | wc -l)
      read -r seconds peak_kb <<<"$best"
      awk -v mb="$mb" -v c="$command" -v n="$cpus" -v s="$seconds" -v k="$peak_kb" -v b="$bytes" -v f="$files" \
        'BEGIN { printf "%-8s %-8s %5d %9.2f %9.0f %10.1f %7d\n", mb " MB", c, n, s, (s > 0 ? b / 1e6 / s : 0), k / 1024, f }'
    done
  done
done
rm -rf "$out"
