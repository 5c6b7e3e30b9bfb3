#!/usr/bin/env bash
# Every CPU against one, over shapes of input where records are light, heavy
# or mixed: for each shape and build, the median wall seconds, CPU seconds
# (user + system) and peak resident memory (all by /usr/bin/time) of
# interleaved runs on one CPU (taskset -c 0), on two (taskset -c 0-1: a
# machine may have no more) and on all, and the input MB/s on all. A shape is
# marked, with the CPU count that earned it ("SLOW@2", "CPU@8"),
#   SLOW  where the run takes over 1.1 times one CPU's wall time,
#   CPU   where it takes over twice one CPU's CPU seconds,
#   MEM   where it peaks over 3 times one CPU's memory and more than 64 MiB
#         above it,
#   DIFF  where its output (standard output, standard error, the status and
#         every file written) is not byte for byte the output of
#         `taskset -c 0` (checked once a shape, build and CPU count, outside
#         the timing).
# Prints the load average before and after: other work on the machine shows in
# every figure, most of all in the one-CPU runs, which share CPU 0 with it.
#
#   bench/inspect_parallel.sh BUILD_DIR [SCRATCH_DIR]
#
# BUILD_DIR holds the tarnwick to measure. Environment:
#   TARNWICK_BENCH_BEFORE=DIR   a second build, run interleaved with the first
#                               (rows "before" and "after")
#   TARNWICK_BENCH_RUNS=N       runs of each shape, build and CPU count (default 5)
#   TARNWICK_BENCH_SHAPES="..." the shapes to run (default all but the 1 GB
#                               and the digest-less synthetic mbox)
# Inputs are generated once into SCRATCH_DIR (default /tmp/tarnwick-mbox-bench,
# about 1 GB) by gen_heavy_records.py and gen_mail.py, and kept there.
#
# Shapes (all `inspect --format jsonl` unless said):
#   many-part           40 messages of 9,990 tiny parts (40 MB)
#   large-report        12 messages of a 3.9 MB header of control bytes,
#                       `--format json --raw-headers` (47 MB of JSON each)
#   report-runs         runs of 100 tiny messages between six of 3.4 MB JSON
#                       reports (`--raw-headers`)
#   attachments         6 messages with a 20 MB base64 attachment (162 MB)
#   save-attachments    `save --attachments` of the same
#   extract-attachments `extract --part 2` of the same
#   giants-among-tiny   12 messages with an 8 MB attachment, each followed by
#                       2,000 tiny messages
#   tiny-among-giants   30 messages with a 4 MB attachment, each followed by
#                       one tiny message
#   million-tiny        1,000,000 tiny messages (151 MB)
#   million-tiny-pipe   the same through a pipe (`cat FILE |`, reading
#                       /dev/stdin), `--format csv`
#   save-one-line       `save --attachments` of 300,000 one-line messages
#                       without attachments
#   extract-one-large   `extract --continue-on-error --part 2` of one 80 MB
#                       message with a 60 MB attachment, then a tiny one
#   early-failure       `extract --part 2` where the second message has no
#                       part 2 and 20 MB messages follow: the run stops there
#   html-analyze        100 messages of 200 KB HTML, `--analyze`
#   synthetic-100       the 100 MB synthetic mbox, `--compact`, with digests
#   synthetic-100-nohash, synthetic-1000   the same without digests; 1 GB
set -euo pipefail
export LC_ALL=C  # the shell clock and awk read decimals with a point
here=$(cd "$(dirname "$0")" && pwd)
after_dir=${1:?build directory}
scratch=${2:-/tmp/tarnwick-mbox-bench}
runs=${TARNWICK_BENCH_RUNS:-5}
shapes=${TARNWICK_BENCH_SHAPES:-many-part large-report report-runs attachments save-attachments \
extract-attachments giants-among-tiny tiny-among-giants million-tiny million-tiny-pipe save-one-line \
extract-one-large early-failure html-analyze synthetic-100}
all=$(nproc)
counts=(1 2 "$all")
[ "$all" -gt 2 ] || counts=(1 "$all")
mkdir -p "$scratch"

labels=() binaries=()
if [ -n "${TARNWICK_BENCH_BEFORE:-}" ]; then
  labels+=(before) binaries+=("$TARNWICK_BENCH_BEFORE/tarnwick")
  labels+=(after)
else
  labels+=("$(basename "$after_dir")")
fi
binaries+=("$after_dir/tarnwick")
for binary in "${binaries[@]}"; do
  [ -x "$binary" ] || { echo "no tarnwick at $binary" >&2; exit 2; }
done

# Sets `input` (generated when missing), `args` (with OUT where a folder of
# written files goes) and `piped` (1 where the input comes through a pipe)
# for a shape.
shape() {
  local name=$1 kind
  piped=0
  case $name in
    million-tiny-pipe) input="$scratch/million-tiny.mbox"; piped=1 ;;
    synthetic-100 | synthetic-100-nohash) input="$scratch/mail-100.mbox" ;;
    synthetic-1000) input="$scratch/mail-1000.mbox" ;;
    save-attachments | extract-attachments) input="$scratch/attachments.mbox" ;;
    save-one-line) input="$scratch/one-line.mbox" ;;
    extract-one-large) input="$scratch/one-large.mbox" ;;
    html-analyze) input="$scratch/html.mbox" ;;
    *) input="$scratch/$name.mbox" ;;
  esac
  if [ ! -s "$input" ]; then
    case $name in
      synthetic-100*) python3 "$here/gen_mail.py" "$input" 100 >/dev/null ;;
      synthetic-1000) python3 "$here/gen_mail.py" "$input" 1000 >/dev/null ;;
      *) kind=$(basename "$input" .mbox); python3 "$here/gen_heavy_records.py" "$kind" "$input" ;;
    esac
  fi
  case $name in
    large-report) args=(inspect --format json --raw-headers) ;;
    report-runs) args=(inspect --format jsonl --raw-headers) ;;
    save-attachments) args=(save --attachments OUT) ;;
    extract-attachments | extract-one-large) args=(extract --part 2 --continue-on-error --output OUT) ;;
    save-one-line) args=(save --attachments OUT) ;;
    early-failure) args=(extract --part 2 --output OUT) ;;
    html-analyze) args=(inspect --format jsonl --analyze) ;;
    synthetic-100-nohash) args=(inspect --format jsonl --compact --hash none) ;;
    synthetic-*) args=(inspect --format jsonl --compact --hash sha256) ;;
    many-part | attachments | giants-among-tiny | tiny-among-giants | million-tiny) args=(inspect --format jsonl) ;;
    million-tiny-pipe) args=(inspect --source mbox --format csv) ;;
    *) echo "unknown shape $name" >&2; exit 2 ;;
  esac
}

cpu_list() { if [ "$1" = 1 ]; then echo 0; else echo "0-$(($1 - 1))"; fi; }

# The arguments with OUT replaced by a fresh, empty folder, and the input
# last.
out_dir="$scratch/written"
prepared_args() {
  rm -rf "$out_dir"
  local a
  for a in "${args[@]}"; do
    if [ "$a" = OUT ]; then printf '%s\n' "$out_dir"; else printf '%s\n' "$a"; fi
  done
  if [ "$piped" = 1 ]; then echo /dev/stdin; else printf '%s\n' "$input"; fi
}
# What the run reads on standard input: the shape's input through a pipe
# (cat runs beside it, on no CPU of its own), or nothing.
feed() { if [ "$piped" = 1 ]; then cat "$input"; fi; }

# One timed run: appends "seconds cpu_seconds peak_KiB" to the file $3. The
# wall time is the shell's own clock, to the microsecond: time's own counts
# hundredths, a tenth of the shapes that run in a tenth of a second, so their
# marks and rates moved a whole step from one run to the next.
timed_run() {
  local binary=$1 cpus=$2 result=$3 run_args start end
  mapfile -t run_args < <(prepared_args)
  start=$EPOCHREALTIME
  feed | /usr/bin/time -o "$scratch/time.txt" -f '%U %S %M' taskset -c "$(cpu_list "$cpus")" \
    "$binary" "${run_args[@]}" >/dev/null 2>/dev/null || true
  end=$EPOCHREALTIME
  # A run that ends with a status other than 0 has a line of its own first.
  tail -n 1 "$scratch/time.txt" |
    awk -v start="$start" -v end="$end" '{ printf "%.6f %.2f %s\n", end - start, $1 + $2, $3 }' >>"$result"
}

# A digest of all a run writes: standard output and error, status, files.
output_digest() {
  local binary=$1 cpus=$2 run_args
  mapfile -t run_args < <(prepared_args)
  {
    { feed | taskset -c "$(cpu_list "$cpus")" "$binary" "${run_args[@]}" 2>"$scratch/stderr.txt"
      echo "status $?" >"$scratch/status.txt"; } | sha256sum
    sha256sum <"$scratch/stderr.txt"
    cat "$scratch/status.txt"
    if [ -d "$out_dir" ]; then (cd "$out_dir" && find . -type f -print0 | sort -z | xargs -0r sha256sum); fi
  } | sha256sum | cut -d' ' -f1
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg), $all CPUs, $runs runs each, medians"
echo
# One column a CPU count for each measure, then the ratios to one CPU.
header="| shape | build |" rule="| --- | --- |"
for measure in s cpu_s MiB; do
  for cpus in "${counts[@]}"; do header+=" $cpus CPU $measure |"; rule+=" ---: |"; done
done
for cpus in "${counts[@]:1}"; do header+=" $cpus/1 s |"; rule+=" ---: |"; done
echo "$header all MB/s | marks |"
echo "$rule ---: | --- |"
for name in $shapes; do
  shape "$name"
  bytes=$(stat -c %s "$input")
  cat "$input" >/dev/null  # in the page cache before the first timed run
  rm -f "$scratch"/result-*
  for round in $(seq "$runs"); do
    for i in "${!binaries[@]}"; do
      for cpus in "${counts[@]}"; do
        timed_run "${binaries[$i]}" "$cpus" "$scratch/result-${labels[$i]}-$cpus"
      done
    done
  done
  for i in "${!binaries[@]}"; do
    label=${labels[$i]}
    one=$(output_digest "${binaries[$i]}" 1)
    # Per CPU count: wall, CPU seconds, KiB, and 1 where the output is that of one CPU.
    figures=()
    for cpus in "${counts[@]}"; do
      for column in 1 2 3; do
        figures+=("$(cut -d' ' -f"$column" "$scratch/result-$label-$cpus" | median)")
      done
      if [ "$cpus" = 1 ] || [ "$(output_digest "${binaries[$i]}" "$cpus")" = "$one" ]; then
        figures+=(1)
      else
        figures+=(0)
      fi
    done
    awk -v n="$name" -v l="$label" -v b="$bytes" -v counts="${counts[*]}" -v figures="${figures[*]}" \
      'BEGIN {
        k = split(counts, cpus, " "); split(figures, f, " ")
        for (j = 1; j <= k; j++) {
          wall[j] = f[4 * j - 3]; cpu[j] = f[4 * j - 2]; mib[j] = f[4 * j - 1] / 1024; same[j] = f[4 * j]
        }
        row = sprintf("| %s | %s |", n, l); marks = ""
        for (j = 1; j <= k; j++) row = row sprintf(" %.3f |", wall[j])
        for (j = 1; j <= k; j++) row = row sprintf(" %.2f |", cpu[j])
        for (j = 1; j <= k; j++) row = row sprintf(" %.1f |", mib[j])
        for (j = 2; j <= k; j++) {
          row = row sprintf(" %.2f |", wall[1] > 0 ? wall[j] / wall[1] : 0)
          at = "@" cpus[j]
          if (wall[j] > 1.1 * wall[1]) marks = marks " SLOW" at
          if (cpu[j] > 2 * cpu[1]) marks = marks " CPU" at
          if (mib[j] > 3 * mib[1] && mib[j] - mib[1] > 64) marks = marks " MEM" at
          if (!same[j]) marks = marks " DIFF" at
        }
        printf "%s %.0f |%s |\n", row, (wall[k] > 0 ? b / 1e6 / wall[k] : 0), marks
      }'
  done
done
rm -rf "$out_dir" "$scratch"/result-* "$scratch/time.txt" "$scratch/stderr.txt" "$scratch/status.txt"
echo
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
