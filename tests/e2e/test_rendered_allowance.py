"""Reports many times the size of their records, rendered on every CPU into a
reader that stalls: the rendered reports waiting for their turn count in the
pipeline's byte allowance, so peak memory stays within twice that of the
one-CPU run, whose output is the same to the byte; records whose parse holds
many times their size stay within three times. Each record is one
calendar property with 400,000 empty parameters: a 400 kB record whose JSON
line is over 8 MB, and whose parse holds many times that while it renders.

Skipped where the CPUs cannot be chosen (no taskset) or the binary carries a
sanitizer, whose allocator makes peak memory say nothing of the program's."""
import hashlib
import os
import subprocess
import threading
import time

import tw

RECORDS = 40
TIME = tw.TIME
tw.require_cpu_choice_and_plain_allocator("the peak")


def calendar_record(index):
    return (b"From a@example.com Mon Jan  1 00:00:00 2024\nSubject: calendar %d\n"
            b"Content-Type: text/calendar\n\nBEGIN:VCALENDAR\nBEGIN:VEVENT\nX-FLOOD" % index
            + b";" * 400_000 + b":x\nEND:VEVENT\nEND:VCALENDAR\n\n")


def run_stalled(args, pin):
    """The status, the digest and size of standard output, standard error and
    the child's peak resident bytes, read by a reader that stalls after its
    first bytes. A child's own peak counts what it was before it ran the
    program, a copy of this process, so the peak is the one time reads off a
    small process of its own; output is hashed as it comes."""
    peak_file = os.path.join(work, "peak.txt")
    command = [TIME, "-f", "%M", "-o", peak_file] + (["taskset", "-c", "0"] if pin else []) + [tw.BIN, *args]
    proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    errors = []
    err_reader = threading.Thread(target=lambda: errors.append(proc.stderr.read()), daemon=True)
    err_reader.start()
    digest, size = hashlib.sha256(), 0
    chunk = proc.stdout.read1(1 << 16)
    time.sleep(4)
    while chunk:
        digest.update(chunk)
        size += len(chunk)
        chunk = proc.stdout.read1(1 << 20)
    err_reader.join()
    status = proc.wait()
    with open(peak_file) as f:
        peak = int(f.read().split()[-1]) * 1024
    return status, digest.hexdigest(), size, errors[0], peak


work = tw.temp_dir()
box = os.path.join(work, "calendar.mbox")
with open(box, "wb") as f:
    for index in range(1, RECORDS + 1):
        f.write(calendar_record(index))
args = ["inspect", "--calendar", "--format", "jsonl", box]
one = run_stalled(args, pin=True)
every = run_stalled(args, pin=False)
tw.equal("status", (one[0], every[0]), (0, 0))
tw.check("reports many times their records", one[2] > RECORDS * 8_000_000, f"{one[2]} bytes")
tw.check("the same report on every CPU", one[1:3] == every[1:3], f"{one[2]} vs {every[2]} bytes")
tw.equal("the same standard error", every[3], one[3])
tw.check("every CPU peaks within twice one CPU", every[4] <= 2 * one[4],
         f"{every[4] >> 20} MiB on every CPU, {one[4] >> 20} MiB on one")
os.remove(box)

# Records whose parse holds many times their raw bytes (a 1 MB message of
# 9,990 tiny parts): what a parse holds counts in the allowance, which
# follows the largest record, so the pipeline does not fill with them, and a
# record waiting for a worker holds its own bytes, not the doubled buffer it
# was read into.
PART = b"--b\nContent-Type: text/plain\n\n" + b"y" * 68 + b"\n"
box = os.path.join(work, "parts.mbox")
with open(box, "wb") as f:
    for index in range(1, RECORDS + 1):
        f.write(b"From a@example.com Mon Jan  1 00:00:00 2024\nSubject: parts %d\nMIME-Version: 1.0\n"
                b"Content-Type: multipart/mixed; boundary=b\n\n" % index + PART * 9990 + b"--b--\n\n")
args = ["inspect", "--format", "jsonl", box]
one = run_stalled(args, pin=True)
every = run_stalled(args, pin=False)
tw.equal("many parts: status", (one[0], every[0]), (0, 0))
tw.check("many parts: the same report on every CPU", one[1:4] == every[1:4], f"{one[2]} vs {every[2]} bytes")
tw.check("many parts: every CPU peaks within three times one CPU", every[4] <= 3 * one[4],
         f"{every[4] >> 20} MiB on every CPU, {one[4] >> 20} MiB on one")
tw.finish()
