#!/usr/bin/env python3
"""Peak resident memory of whole `inspect` runs over hostile HTML and iCalendar
parts, each against the same run without analysis (parsing and the report
alone). The analysis must add no more than a small multiple of the input.

Usage: bench/analysis_memory.py [TARNWICK]   (default build/tarnwick)
"""
import os
import resource
import subprocess
import sys
import tempfile
import time

BIN = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "build", "tarnwick")
LIMITS = ["--max-presentation-bytes", "16777216", "--max-html-bytes", "16777216",
          "--max-calendar-bytes", "16777216"]


def message(media_type, body):
    return b"Content-Type: " + media_type + b"\r\n\r\n" + body


def peak_kib(args, path):
    """Runs one child; returns its status, its own peak RSS (KiB, via wait4) and seconds."""
    start = time.monotonic()
    with open(os.devnull, "wb") as sink:
        proc = subprocess.Popen([BIN, "inspect", "--format", "json", *LIMITS, *args, path], stdout=sink,
                                stderr=subprocess.PIPE)
        _, status, usage = os.wait4(proc.pid, 0)
        proc.stderr.read()
        proc.stderr.close()
    return os.waitstatus_to_exitcode(status), usage.ru_maxrss, time.monotonic() - start


CASES = [
    ("<b> x 100,000 + 600 KB text", message(b"text/html", b"<b>" * 100000 + b"text " * 120000),
     [["--html-text"], ["--analyze"], ["--analyze", "--css", "b"]]),
    ("<a href=x> x 100,000 + 600 KB text", message(b"text/html", b"<a href=x>" * 100000 + b"text " * 120000),
     [["--analyze"]]),
    ("10 MB of '&'", message(b"text/html", b"&" * (10 << 20)), [["--html-text"]]),
    ("BEGIN:X x 200,000 + 200,000 properties", message(b"text/calendar", b"BEGIN:X\n" * 200000 + b"A:b\n" * 200000),
     [["--calendar"]]),
]

with tempfile.TemporaryDirectory(prefix="tarnwick-mem-") as tmp:
    print("%-42s %-26s %9s %9s %7s %7s" % ("input", "switches", "input MB", "peak MiB", "+ MiB", "s"))
    for name, data, runs in CASES:
        path = os.path.join(tmp, "m.eml")
        with open(path, "wb") as f:
            f.write(data)
        status, base, seconds = peak_kib([], path)
        print("%-42s %-26s %9.1f %9.1f %7s %7.2f" % (name, "(parse only)", len(data) / 1e6, base / 1024, "", seconds))
        for args in runs:
            status, peak, seconds = peak_kib(args, path)
            print("%-42s %-26s %9.1f %9.1f %7.1f %7.2f%s" % ("", " ".join(args), len(data) / 1e6, peak / 1024,
                                                          (peak - base) / 1024, seconds,
                                                          "" if status == 0 else " status %d" % status))
