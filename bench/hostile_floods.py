#!/usr/bin/env python3
"""Runs `tarnwick inspect` on inputs made to flood the parser, each at two
sizes, and prints wall time and peak resident memory, so that growth with the
input can be seen to be linear.

Usage: bench/hostile_floods.py [BUILD_DIR_OR_BINARY] [BASE_MB]

The floods: header lines without a colon in the top header, orphaned
continuation lines before the first field, colon-less lines spread over 100
part headers, and distinct lines starting with "--" in a multipart body (the
same lines in a text/plain body for comparison). Each runs at BASE_MB (default
4; the dash-line flood at 5.5 times that) and at four times that size.
"""
import os
import subprocess
import sys
import tempfile


def colonless_top(mb):
    lines = mb * 1_000_000 // 2
    return b"From: a@example.com\n" + b"x\n" * lines + b"\nbody\n"


def orphaned_top(mb):
    lines = mb * 1_000_000 // 2
    return b" \n" * lines + b"Subject: s\n\nbody\n"


def colonless_parts(mb):
    parts = 100
    per_part = mb * 2_000_000 // 2 // parts
    out = [b"Content-Type: multipart/mixed; boundary=b\n\n"]
    for _ in range(parts):
        out.append(b"--b\n" + b"x\n" * per_part + b"\nbody\n")
    out.append(b"--b--\n")
    return b"".join(out)


def dash_lines(mb, media_type):
    lines = mb * 5_500_000 // 11
    body = b"".join(b"--%08x\n" % i for i in range(lines))
    if media_type == "multipart":
        return b"Content-Type: multipart/mixed; boundary=b\n\n--b\n\n" + body + b"--b--\n"
    return b"Content-Type: text/plain\n\n" + body


FLOODS = [
    ("colon-less top header lines", colonless_top),
    ("orphaned continuation lines", orphaned_top),
    ("colon-less lines in 100 parts", colonless_parts),
    ("distinct -- lines, multipart", lambda mb: dash_lines(mb, "multipart")),
    ("distinct -- lines, text/plain", lambda mb: dash_lines(mb, "text")),
]


def run(binary, path, fmt, work):
    args = [binary, "inspect", "--format", fmt, "--max-header-bytes", "1000000000",
            "--max-message-bytes", "4000000000"]
    if fmt == "jsonl":
        args.append("--compact")
    args.append(path)
    # GNU time forks from a small process, so the peak is the binary's own
    # and not this script's (a child's peak includes what it had at fork).
    report = os.path.join(work, "usage")
    proc = subprocess.run(["/usr/bin/time", "-f", "%e %M", "-o", report, *args],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(report) as f:
        elapsed, peak_kb = f.read().split()[-2:]
    return float(elapsed), int(peak_kb) / 1024, proc.returncode


def main():
    target = sys.argv[1] if len(sys.argv) > 1 else "build"
    binary = os.path.join(target, "tarnwick") if os.path.isdir(target) else target
    base = int(sys.argv[2]) if len(sys.argv) > 2 else 4
    with tempfile.TemporaryDirectory(prefix="tarnwick-floods-") as work:
        print(f"{'input':32s} {'MB':>7s} {'format':>6s} {'time s':>8s} {'peak MiB':>9s} {'status':>6s}")
        for label, make in FLOODS:
            for mb in (base, base * 4):
                data = make(mb)
                path = os.path.join(work, "flood.eml")
                with open(path, "wb") as f:
                    f.write(data)
                size = len(data)
                del data
                for fmt in ("jsonl", "text"):
                    elapsed, peak, status = run(binary, path, fmt, work)
                    print(f"{label:32s} {size / 1e6:7.1f} {fmt:>6s} {elapsed:8.2f} {peak:9.1f} {status:6d}",
                          flush=True)


if __name__ == "__main__":
    main()
