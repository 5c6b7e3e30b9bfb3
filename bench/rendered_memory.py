"""Peak memory of a record run on one CPU and on all, for calendar lines that
render to many times their record's size (100 messages of 1 MB, each one
property with 1,000,000 empty parameters; inspect --calendar --format jsonl
--max-messages 40), into a reader that stalls after its first bytes. Checks
that both runs give the same bytes, and reports whether every CPU peaks
within twice one CPU.
    python3 bench/rendered_memory.py BUILD_DIR/tarnwick"""
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from tw import BIN, check, equal, finish  # noqa: E402


def calendar_record(index):
    return (b"From a@example.com Mon Jan  1 00:00:00 2024\nSubject: calendar %d\n"
            b"Content-Type: text/calendar\n\nBEGIN:VCALENDAR\nBEGIN:VEVENT\nX-FLOOD" % index
            + b";" * 1_000_000 + b":x\nEND:VEVENT\nEND:VCALENDAR\n\n")


def run_slowly(args, pin):
    """Runs tarnwick with a reader that takes its time; returns the status,
    the digest and size of standard output, standard error and the child's
    peak resident bytes. Output is hashed as it comes: a child starts from
    its parent's peak, so a parent holding the first run's report would
    inflate the second run's figure."""
    command = (["taskset", "-c", "0"] if pin else []) + [BIN, *args]
    proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    errors = []
    err_reader = threading.Thread(target=lambda: errors.append(proc.stderr.read()), daemon=True)
    err_reader.start()
    digest, size = hashlib.sha256(), 0
    chunk = proc.stdout.read1(1 << 16)
    # A reader that stalls after its first bytes: the rendered reports pile
    # up behind the committer for as long as the pipeline lets them.
    time.sleep(3)
    while chunk:
        digest.update(chunk)
        size += len(chunk)
        chunk = proc.stdout.read1(1 << 20)
    err_reader.join()
    _, status, usage = os.wait4(proc.pid, 0)
    return os.waitstatus_to_exitcode(status), (digest.hexdigest(), size), errors[0], usage.ru_maxrss * 1024


work = tempfile.mkdtemp(prefix="tarnwick-rendered-")
try:
    box = os.path.join(work, "calendar.mbox")
    with open(box, "wb") as f:
        for index in range(1, 101):
            f.write(calendar_record(index))
    args = ["inspect", "--calendar", "--format", "jsonl", "--max-messages", "40", box]
    one = run_slowly(args, pin=True)
    every = run_slowly(args, pin=False)
    equal("status", (one[0], every[0]), (0, 0))
    check("same report", one[1] == every[1], f"{one[1][1]} vs {every[1][1]} bytes")
    equal("same stderr", every[2], one[2])
    check("reports many times the records", one[1][1] > 40 * 2_000_000, f"{one[1][1]} bytes")
    check("every CPU peaks within twice one CPU", every[3] <= 2 * one[3],
          f"{every[3] >> 20} MiB on every CPU, {one[3] >> 20} MiB on one")
    print(f"peak: {one[3] >> 20} MiB on one CPU, {every[3] >> 20} MiB on {len(os.sched_getaffinity(0))}")
finally:
    shutil.rmtree(work, ignore_errors=True)

finish()
