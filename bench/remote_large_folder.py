#!/usr/bin/env python3
"""A folder of archive size against a loopback Dovecot: 200,000 tiny messages
(the UID SEARCH answer is one line of about 1.3 MiB, the UIDL answer several
MiB) listed and read with `tarnwick inspect --source imap` and, unless
--imap-only, `--source pop3`. Every record's digest must equal the SHA-256 of
the file Dovecot stores, in folder order; the script prints the time each
protocol took and fails on any difference. Slow to set up (Dovecot indexes
the folder on the first visit, which is timed apart), hence a benchmark and
not a test.

Usage: bench/remote_large_folder.py [TARNWICK_BINARY] [MESSAGES] [--imap-only]
"""
import hashlib
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "remote"))
from dovecot_fixture import DovecotServer  # noqa: E402

PASSWORD = "large-folder-pw"


def tiny(n):
    return (b"From: Ann <ann@example.org>\r\nTo: bob@example.org\r\nSubject: tiny %d\r\n"
            b"Message-ID: <%d@large.example.org>\r\n\r\nNote %d.\r\n" % (n, n, n))


def run(command, env):
    start = time.perf_counter()
    proc = subprocess.run(command, capture_output=True, env=env)
    return time.perf_counter() - start, proc


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    imap_only = "--imap-only" in sys.argv[1:]
    tarnwick = args[0] if args else os.path.join(ROOT, "build", "tarnwick")
    count = int(args[1]) if len(args) > 1 else 200000
    raws = [tiny(n) for n in range(1, count + 1)]
    env = dict(os.environ, TW_PASSWORD=PASSWORD)
    failures = 0
    started = time.perf_counter()
    with DovecotServer(users={"archive": PASSWORD}, messages={"archive": raws}, port_base=24700,
                       port_limit=24799) as dovecot:
        expected = []
        for path in dovecot.message_files["archive"]:
            with open(path, "rb") as f:
                expected.append(hashlib.sha256(f.read()).hexdigest())
        print(f"set-up: {count} messages stored in {time.perf_counter() - started:.1f} s")
        common = ["--server", "localhost", "--user", "archive", "--password-env", "TW_PASSWORD",
                  "--ca-file", dovecot.ca_file, "--format", "jsonl", "--compact", "--timeout", "600"]
        # Dovecot builds its index of the folder on the first visit.
        seconds, _ = run([tarnwick, "inspect", "--source", "imap", "--port", str(dovecot.ports["imaps"]),
                          "--max-messages", "1", *common], env)
        print(f"first visit (index build): {seconds:.1f} s")
        protocols = [("imaps", "imap")] if imap_only else [("imaps", "imap"), ("pop3s", "pop3")]
        for port_name, proto in protocols:
            seconds, proc = run([tarnwick, "inspect", "--source", proto, "--port", str(dovecot.ports[port_name]),
                                 *common], env)
            digests = {}
            errors = 0
            for line in proc.stdout.splitlines():
                record = json.loads(line)
                if record.get("error"):
                    errors += 1
                digests[record["source_index"]] = record.get("raw_sha256")
            wrong = sum(1 for i, digest in enumerate(expected, start=1) if digests.get(i) != digest)
            ok = proc.returncode == 0 and len(digests) == count and wrong == 0 and errors == 0
            failures += not ok
            print(f"{port_name}: {len(digests)} records, {wrong} digests differ, {errors} errors, status "
                  f"{proc.returncode}, {seconds:.1f} s ({count / seconds:.0f} messages/s)"
                  + ("" if ok else "  FAILED: " + proc.stderr.decode(errors="replace")[-400:]))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
