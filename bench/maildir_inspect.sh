#!/usr/bin/env bash
# Times `inspect --format jsonl --compact` over a synthetic Maildir of many
# small files (100,000 by default: cur and new, a few with information
# suffixes), on one CPU and on all (taskset picks them). Each setting runs
# TARNWICK_BENCH_RUNS times (default 5); the best and the median seconds are
# printed with the CPU seconds (user and system) and the peak resident memory
# of the best run. The load average is printed first: other work on the
# machine shows in every wall-clock figure, less so in the CPU seconds.
#   bench/maildir_inspect.sh BUILD_DIR [SCRATCH_DIR]
# TARNWICK_BENCH_FILES picks another file count; TARNWICK_BENCH_RECURSIVE=1
# adds --recursive.
set -euo pipefail
build=${1:?build directory}
scratch=${2:-/tmp/tarnwick-maildir-bench}
files=${TARNWICK_BENCH_FILES:-100000}
runs=${TARNWICK_BENCH_RUNS:-5}
binary="$build/tarnwick"
box="$scratch/maildir-$files"
if [ ! -d "$box/cur" ]; then
  rm -rf "$box"
  python3 - "$box" "$files" <<'PY'
import os, random, sys
box, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(27)
for sub in ("cur", "new", "tmp"):
    os.makedirs(os.path.join(box, sub))
words = "alpha beta gamma delta report meeting invoice schedule update notes".split()
for i in range(count):
    sub = "new" if i % 10 == 0 else "cur"
    name = f"{1700000000 + i}.M{i}P{rng.randrange(1 << 16)}.host"
    if sub == "cur":
        name += ":2," + "".join(f for f in "FRS" if rng.random() < 0.5)
    body = "\n".join(" ".join(rng.choice(words) for _ in range(12)) for _ in range(rng.randrange(5, 40)))
    text = (f"From: sender{i % 97}@example.org\nTo: you@example.net\n"
            f"Subject: {' '.join(rng.choice(words) for _ in range(4))} {i}\n"
            f"Date: Mon, 1 Jan 2024 00:00:00 +0000\nMessage-ID: <{i}@example.org>\n\n{body}\n")
    with open(os.path.join(box, sub, name), "w") as f:
        f.write(text)
PY
fi
extra=()
[ "${TARNWICK_BENCH_RECURSIVE:-0}" = 1 ] && extra+=(--recursive)
all=$(nproc)
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg), $all CPUs, $files files"
printf '%5s %9s %9s %9s %10s\n' cpus best_s median_s cpu_s peak_MiB
find "$box" -type f -exec cat {} + >/dev/null  # in the page cache before the first timed run
for cpus in 1 "$all"; do
  results=()
  for _ in $(seq "$runs"); do
    /usr/bin/time -o "$scratch/time.txt" -f '%e %M %U %S' taskset -c "0-$((cpus - 1))" \
      "$binary" inspect --format jsonl --compact "${extra[@]}" "$box" >/dev/null 2>/dev/null || true
    results+=("$(cat "$scratch/time.txt")")
  done
  printf '%s\n' "${results[@]}" | sort -n | awk -v c="$cpus" '
    { s[NR] = $1; k[NR] = $2; u[NR] = $3 + $4 }
    END { printf "%5d %9.2f %9.2f %9.2f %10.1f\n", c, s[1], s[int((NR + 1) / 2)], u[1], k[1] / 1024 }'
done
