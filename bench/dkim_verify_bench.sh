#!/usr/bin/env bash
# DKIM verification rates on one core, beside OpenSSL's bare verify rates
# measured in the same run, and the whole-process rate of inspect over an mbox
# of 1,000 signed messages (half rsa-sha256 2048, half ed25519-sha256).
#   bench/dkim_verify_bench.sh BUILD_DIR [SCRATCH_DIR] [CPU]
# Keys are made at start-up by the benchmark program and live only in memory
# and, for the whole-process run, as public key records in the scratch map.
set -euo pipefail
build=${1:?build directory}
scratch=${2:-/tmp/tarnwick-dkim-bench}
cpu=${3:-2}
generator="$(dirname "$0")/gen_mail.py"
mkdir -p "$scratch/signed"
[ -d "$scratch/mail/cur" ] || python3 "$generator" "$scratch/corpus.mbox" 30 --maildir "$scratch/mail" >/dev/null

echo "== openssl speed (bare verify, one core) =="
taskset -c "$cpu" openssl speed -seconds 3 rsa2048 ed25519 2>/dev/null | grep -E 'verify/s|^rsa 2048|Ed25519'

echo "== tarnwick: 24 KB messages, verifications per second (one core) =="
TARNWICK_BENCH_MAILDIR="$scratch/mail" TARNWICK_BENCH_DKIM_OUT="$scratch/signed" \
  taskset -c "$cpu" "$build/bench/dkim_verify_bench" --benchmark_counters_tabular=true

echo "== inspect --verify-dkim --no-hash over 1,000 signed messages (whole process) =="
start=$(date +%s.%N)
taskset -c "$cpu" "$build/tarnwick" inspect --verify-dkim --no-hash --no-native-dns --format jsonl \
  --dns-txt-file "$scratch/signed/keys.txt" "$scratch/signed/signed.mbox" >"$scratch/signed/report.jsonl"
end=$(date +%s.%N)
python3 - "$scratch/signed/report.jsonl" "$start" "$end" <<'PY'
import json, sys
records = [json.loads(line) for line in open(sys.argv[1], encoding="utf-8")]
passed = sum(1 for r in records for d in r["analysis"]["authentication"]["dkim"] if d["result"] == "pass")
seconds = float(sys.argv[3]) - float(sys.argv[2])
print(f"{len(records)} messages, {passed} signatures passed, {seconds:.3f} s, {len(records) / seconds:,.0f} messages/s")
PY
