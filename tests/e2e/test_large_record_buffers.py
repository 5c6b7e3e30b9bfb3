"""Records of many megabytes, back to back, reuse the buffer the last one was
read into, on one CPU and on every CPU. A record grown piece by piece from
the read buffer doubles up past the allocator's mapping bound (32 MiB) from
17 MB on, and a mapping is fresh pages, at up to ten microseconds each where
the machine is virtual: on every CPU the reader, the one thread everything
waits on, paid them for every record while the workers waited (six 27 MB
attachments took longer on every CPU than on one). Counted in minor page faults, which do not depend
on how busy the machine is: the long run may fault in little more than the
short one.

Skipped where the CPUs cannot be chosen (no taskset) or the binary carries a
sanitizer, whose allocator decides what is faulted in."""
import os
import subprocess

import tw

TIME = tw.TIME
SHORT, LONG = 2, 6
tw.require_cpu_choice_and_plain_allocator("what is faulted in")


def large_record(index):
    """A 17 MB text body: its record outgrows a 16 MiB buffer."""
    line = b"%06d large record body line, plain text well inside the line limit\n" % index
    return (b"From a@example.com Mon Jan  1 00:00:00 2024\nFrom: a@example.com\nSubject: large %d\n"
            b"Content-Type: text/plain\n\n" % index + line * (17_000_000 // len(line)) + b"\n")


def run(box, pin):
    faults_file = os.path.join(work, "faults.txt")
    command = [TIME, "-f", "%R", "-o", faults_file] + (["taskset", "-c", "0"] if pin else [])
    command += [tw.BIN, "inspect", "--format", "jsonl", "--hash", "none", box]
    proc = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=300)
    tw.equal(f"status of {os.path.basename(box)}", proc.returncode, 0)
    with open(faults_file) as f:
        return int(f.read().split()[-1]), proc.stdout


work = tw.temp_dir()
boxes = {}
for count in (SHORT, LONG):
    boxes[count] = os.path.join(work, f"large-{count}.mbox")
    with open(boxes[count], "wb") as f:
        for index in range(1, count + 1):
            f.write(large_record(index))

reports = {}
for pin, label in ((True, "one CPU"), (False, "every CPU")):
    (short, _), (long, reports[label]) = run(boxes[SHORT], pin), run(boxes[LONG], pin)
    extra = LONG - SHORT
    print(f"{label}: {short} minor faults for {SHORT} records, {long} for {LONG}")
    # On every CPU a record read into fresh pages faulted in 1,700 more (the
    # reader's buffer mapped for it alone); a reused buffer leaves the few
    # pages of the record's parse that the last one did not reach.
    tw.check(f"{label}: the later records fault in under 500 pages each", long - short < 500 * extra,
             f"{long - short} more minor faults for {extra} more records")
tw.equal("the same report on every CPU", reports["every CPU"], reports["one CPU"])

for box in boxes.values():
    os.remove(box)
tw.finish()
