"""Records whose reports are many times their size, back to back, on every CPU
fault in about the pages one CPU does. A fresh page is the dearest thing a
large report costs (on some machines a 3.4 MB report renders in 4 ms on pages
already touched and in 25 ms on fresh ones), so the heavy records go to the
one worker whose pool holds the last one's pages, and a report buffer is
reused or made at its full size rather than doubled up to it. Counted in
minor page faults, which do not depend on how busy the machine is, and
compared with the `taskset -c 0` run, whose output is the same to the byte.

A report of tens of megabytes, its every block of megabytes backed by huge
pages where the machine gives them: a 47 MB JSON report, grown by doubling
into fresh pages, faulted in 31,000 of them 4 KiB at a time, half its
record's time, on one CPU and on every CPU alike; about 8,000 with huge
pages. Checked where a probe gets huge pages.

Skipped where the CPUs cannot be chosen (no taskset) or the binary carries a
sanitizer, whose allocator decides what is faulted in."""
import hashlib
import os

import tw

RECORDS = 16
tw.require_cpu_choice_and_plain_allocator("what is faulted in")


def control_record(index):
    """A 285 kB header of control bytes: its JSON line, every byte written as
    \\u0001, is about 3.4 MB."""
    return (b"From a@example.com Mon Jan  1 00:00:00 2024\nSubject: control %d\nX-Ctl: " % index
            + b"\x01" * 285_000 + b"\n\nbody\n\n")


def run(args, pin):
    """The status, the digest of standard output, standard error and the
    child's minor page faults."""
    proc, faults = tw.run_counting_faults(args, pin, work)
    print(f"{'one' if pin else 'every'} CPU: {faults} minor faults")
    return proc.returncode, hashlib.sha256(proc.stdout).hexdigest(), proc.stderr, faults


work = tw.temp_dir()
box = os.path.join(work, "control.mbox")
with open(box, "wb") as f:
    for index in range(1, RECORDS + 1):
        f.write(control_record(index))
args = ["inspect", "--format", "jsonl", "--raw-headers", box]
one = run(args, pin=True)
every = run(args, pin=False)
tw.equal("status", (one[0], every[0]), (0, 0))
tw.equal("the same report on every CPU", every[1], one[1])
tw.equal("the same standard error", every[2], one[2])
# One CPU faults in one report's pages, twice over as its buffer doubles, and
# reuses them. Every CPU adds its threads' stacks and pools, and may make a
# buffer or two more, at their full size, for records rendered while the
# last ones are written out (more where the writing lags on a busy machine):
# about twice one CPU's pages. Heavy records spread over the workers faulted
# in a record's pages for each, five to seven times one CPU's.
tw.check("every CPU faults in at most three times one CPU's pages", every[3] <= 3 * one[3],
         f"{every[3]} minor faults on every CPU, {one[3]} on one")
os.remove(box)

if tw.gives_huge_pages():
    with open(box, "wb") as f:
        f.write(b"From a@example.com Mon Jan  1 00:00:00 2024\nSubject: control\nX-Ctl: "
                + b"\x01" * 3_900_000 + b"\n\nbody\n\n")
    for pin in (True, False):
        status, _, _, faults = run(["inspect", "--format", "json", "--raw-headers", box], pin)
        label = "one CPU" if pin else "every CPU"
        tw.equal(f"{label}: status of the large report", status, 0)
        tw.check(f"{label}: a 47 MB report faults in under 16,000 pages", faults < 16_000, f"{faults} minor faults")
    os.remove(box)
else:
    tw.skip("this machine gives no huge pages: a large report's faults are not checked")
tw.finish()
