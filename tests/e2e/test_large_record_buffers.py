"""Records of many megabytes, back to back, reuse the buffers the last ones
were read into, on one CPU and on every CPU. A record grown piece by piece
from the read buffer takes a mapping of its own, and a mapping is fresh
pages, at up to ten microseconds each where the machine is virtual: six 20 MB attachments (27 MB records) took
longer on every CPU than on one, the reader, the one thread everything waits
on, paying some 7,000 pages a record while the workers waited. Counted in
minor page faults, which do not depend on how busy the machine is: the long
run may fault in little more than the short one.

The buffers a run does make afresh are backed by huge pages where the kernel
gives them: the first records took some 8,000 pages each, one CPU faulting
in 14,500 pages for six records and every CPU 29,000, where one buffer goes
round on one CPU and two on several. Checked where the machine hands out
huge pages at all (a probe maps and touches one).

A large record's buffer is a mapping of its own from the start, not a
string doubled up from a megabyte inside the reader's pool: the outgrown
halves stayed there for the rest of the run, and a 27 MB record of plain text
peaked at 62 MiB on one CPU and on every CPU, where the record and the
program take 34. Checked by the peak resident memory of such a record.

Skipped where the CPUs cannot be chosen (no taskset) or the binary carries a
sanitizer, whose allocator decides what is faulted in.

Usage: test_large_record_buffers.py TARNWICK [plain|faults]: a group runs
its checks alone, beside the other; none runs both."""
import base64
import os
import random
import subprocess
import sys

import tw

SHORT, LONG = 6, 12
GROUP = sys.argv[2] if len(sys.argv) > 2 else None
tw.require_cpu_choice_and_plain_allocator("what is faulted in")


def attachment_record(index, rng):
    """A message with a 20 MB base64 attachment: a 27 MB record."""
    body = base64.encodebytes(rng.randbytes(20_000_000))
    return (b"From a@example.com Mon Jan  1 00:00:00 2024\nFrom: a@example.com\nSubject: attachment %d\n"
            b"MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\n"
            b"hello\n--b\nContent-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n\n" % index
            + body + b"--b--\n\n")


def peak_of_plain_record(pin):
    """The peak resident bytes of inspecting one 27 MB record of plain text,
    whose body the parse reads in place, and the record's size."""
    path = os.path.join(work, "plain.mbox")
    line = b"The quick brown fox jumps over the lazy dog, again and again and again.\n"
    with open(path, "wb") as f:
        f.write(b"From a@example.com Mon Jan  1 00:00:00 2024\nFrom: a@example.com\nSubject: plain\n"
                b"Content-Type: text/plain\n\n")
        f.write(line * (27_000_000 // len(line)))
    peak_file = os.path.join(work, "peak.txt")
    command = [tw.TIME, "-f", "%M", "-o", peak_file] + (["taskset", "-c", "0"] if pin else [])
    proc = subprocess.run(command + [tw.BIN, "inspect", "--format", "jsonl", "--hash", "none", path],
                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=300)
    tw.equal("status of the plain record", proc.returncode, 0)
    with open(peak_file) as f:
        peak = int(f.read().split()[-1]) * 1024
    size = os.path.getsize(path)
    os.remove(path)
    return peak, size


def run(count, pin):
    args = ["inspect", "--format", "jsonl", "--hash", "none", "--max-messages", str(count), box]
    proc, faults = tw.run_counting_faults(args, pin, work)
    tw.equal(f"status of {count} records", proc.returncode, 0)
    return faults, proc.stdout


work = tw.temp_dir()
box = os.path.join(work, "attachments.mbox")
reports = {}
# Fresh buffers cost some 4,400 pages a record on one CPU and 7,000 on every
# CPU, whatever the load. Reused ones leave none on one CPU. On every CPU the
# short run holds a buffer for each record it had in flight at once (three or
# four); on a busy machine the long run may have one or two more in flight,
# each a fresh 33.5 MB buffer (4,400 more faults for six records, 725 a
# record), but no more than the allowance lets in flight.
# With huge pages the six records fault in 2,100 pages on one CPU and 3,100
# on every CPU, most of them the program's own and the decoded parts'.
for pin, label in ((True, "one CPU"), (False, "every CPU")) if GROUP in (None, "plain") else ():
    peak, size = peak_of_plain_record(pin)
    print(f"{label}: a {size >> 20} MiB record peaks at {peak >> 20} MiB")
    tw.check(f"{label}: a record of plain text peaks under its size and 16 MiB", peak < size + (16 << 20),
             f"{peak >> 20} MiB for a {size >> 20} MiB record")

if GROUP not in (None, "faults"):
    tw.finish()
rng = random.Random(27)
with open(box, "wb") as f:
    for index in range(1, LONG + 1):
        f.write(attachment_record(index, rng))
huge = tw.gives_huge_pages()
if not huge:
    tw.skip("this machine gives no huge pages: the fresh buffers' faults are not checked")
for pin, label, bound, fresh_bound in ((True, "one CPU", 500, 8_000), (False, "every CPU", 4_500, 12_000)):
    (short, _), (long, reports[label]) = run(SHORT, pin), run(LONG, pin)
    extra = LONG - SHORT
    print(f"{label}: {short} minor faults for {SHORT} records, {long} for {LONG}")
    tw.check(f"{label}: the later records fault in under {bound} pages each", long - short < bound * extra,
             f"{long - short} more minor faults for {extra} more records")
    if huge:
        tw.check(f"{label}: the first {SHORT} records fault in under {fresh_bound} pages", short < fresh_bound,
                 f"{short} minor faults")
tw.equal("the same report on every CPU", reports["every CPU"], reports["one CPU"])

os.remove(box)
tw.finish()
