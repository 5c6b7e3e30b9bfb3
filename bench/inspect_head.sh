#!/usr/bin/env bash
# Times `inspect` of a large mbox into `head -1`, in every format,
# on one CPU and on all (taskset picks them): a run whose reader has gone
# away should end within a fraction of a second of its first record,
# however large the input. Prints the seconds, the exit status and the bytes
# on standard error of each run (status 3 and no bytes: the run stopped
# quietly), then the same run into /dev/null for scale. Prints the load
# average first: other work on the machine shows in every figure.
#   bench/inspect_head.sh BUILD_DIR MBOX
# MBOX may also come from TARNWICK_HEAD_MBOX; any large mbox will do.
set -euo pipefail
build=${1:?build directory}
mbox=${2:-${TARNWICK_HEAD_MBOX:?an mbox file as the second argument or in TARNWICK_HEAD_MBOX}}
binary="$build/tarnwick"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
all=$(nproc)
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg), $all CPUs; $(stat -c %s "$mbox") bytes"
cat "$mbox" >/dev/null  # in the page cache before the first timed run
printf '%-6s %5s %12s %7s %12s %14s\n' format cpus head_seconds status stderr_bytes full_seconds
for format in text json jsonl csv xml; do
  for cpus in 1 "$all"; do
    pin=(taskset -c "0-$((cpus - 1))")
    start=$(date +%s.%N)
    set +o pipefail
    "${pin[@]}" "$binary" inspect --format "$format" "$mbox" 2>"$scratch/err" | head -1 >/dev/null
    status=${PIPESTATUS[0]}
    set -o pipefail
    end=$(date +%s.%N)
    /usr/bin/time -o "$scratch/time.txt" -f '%e' "${pin[@]}" \
      "$binary" inspect --format "$format" "$mbox" >/dev/null 2>/dev/null || true
    awk -v f="$format" -v c="$cpus" -v s="$start" -v e="$end" -v st="$status" \
      -v eb="$(stat -c %s "$scratch/err")" -v full="$(cat "$scratch/time.txt")" \
      'BEGIN { printf "%-6s %5d %12.3f %7d %12d %14.2f\n", f, c, e - s, st, eb, full }'
  done
done
