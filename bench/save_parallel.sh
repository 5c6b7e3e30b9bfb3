#!/usr/bin/env bash
# Times `save` of every attachment and `extract` of part 1 over the 100 MB
# synthetic mbox, and over six messages with a 20 MB base64 attachment each
# (heavy records, bench/gen_heavy_records.py), on 1, 2, 4 and all CPUs
# (taskset picks them). Prints for each run the wall seconds, MB/s of input,
# CPU seconds (user + system), minor page faults and peak resident memory.
# On several CPUs a heavy record's pages faulted in afresh, or a worker's
# extra work, show as CPU seconds and faults above one CPU's. The output
# directory is emptied between runs, outside the timing. Prints the load
# average first: other work on the machine shows in every figure.
#   bench/save_parallel.sh BUILD_DIR [SCRATCH_DIR]
# TARNWICK_BENCH_SIZES picks other sizes in MB (default "100"); TARNWICK_BENCH_RUNS
# the runs of each case, of which the fastest is shown (default 3);
# TARNWICK_BENCH_HEAVY=0 leaves out the heavy records.
set -euo pipefail
build=${1:?build directory}
scratch=${2:-/tmp/tarnwick-mbox-bench}
generator="$(dirname "$0")/gen_mail.py"
heavy_generator="$(dirname "$0")/gen_heavy_records.py"
binary="$build/tarnwick"
runs=${TARNWICK_BENCH_RUNS:-3}
mkdir -p "$scratch"
out="$scratch/save-out"
all=$(nproc)
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg), $all CPUs"
printf '%-11s %-8s %5s %9s %9s %8s %8s %10s %7s\n' input command cpus seconds MB/s cpu_s faults peak_MiB files
inputs=()
for mb in ${TARNWICK_BENCH_SIZES:-100}; do inputs+=("$mb"); done
[ "${TARNWICK_BENCH_HEAVY:-1}" = 0 ] || inputs+=(attachments)
for input in "${inputs[@]}"; do
  if [ "$input" = attachments ]; then
    file="$scratch/attachments.mbox"
    label=attachments
    [ -s "$file" ] || python3 "$heavy_generator" attachments "$file"
  else
    file="$scratch/mail-$input.mbox"
    label="$input MB"
    [ -s "$file" ] || python3 "$generator" "$file" "$input" >/dev/null
  fi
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
        /usr/bin/time -o "$scratch/time.txt" -f '%e %M %U %S %R' taskset -c "0-$((cpus - 1))" \
          "$binary" "${args[@]}" "$file" >/dev/null 2>/dev/null || true
        # A failed record makes the status 3, and time says so on a line of its own first.
        read -r seconds peak_kb user system faults < <(tail -n 1 "$scratch/time.txt")
        if [ -z "$best" ] || awk -v a="$seconds" -v b="${best%% *}" 'BEGIN { exit !(a < b) }'; then
          best="$seconds $peak_kb $user $system $faults"
        fi
      done
      files=$(find "$out" -type f | wc -l)
      read -r seconds peak_kb user system faults <<<"$best"
      awk -v l="$label" -v c="$command" -v n="$cpus" -v s="$seconds" -v k="$peak_kb" -v b="$bytes" -v f="$files" \
        -v u="$user" -v y="$system" -v p="$faults" \
        'BEGIN { printf "%-11s %-8s %5d %9.2f %9.0f %8.2f %8d %10.1f %7d\n", l, c, n, s, (s > 0 ? b / 1e6 / s : 0), u + y, p, k / 1024, f }'
    done
  done
done
rm -rf "$out"
