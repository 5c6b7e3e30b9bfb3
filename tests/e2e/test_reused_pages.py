"""A run over many records of the same shape reuses the pages its first
records touched, on one CPU and on every CPU: what the allocator frees stays
with the process rather than going back to the kernel after every record, to
be faulted in afresh for the next (on some machines a fresh page costs ten
microseconds, a large part of a record's parse). Counted in minor page faults,
which do not depend on how busy the machine is: the long run may fault in
little more than the short one.

Skipped where the CPUs cannot be chosen (no taskset) or the binary carries a
sanitizer, whose allocator decides what is faulted in."""
import os
import random

import tw

SHORT, LONG = 30, 300
tw.require_cpu_choice_and_plain_allocator("what is faulted in")


def html_record(index, rng):
    """About 150 kB of HTML; its analysis allocates and frees a few hundred
    kB at a time, above the allocator's first mapping threshold."""
    words = b"alpha bravo charlie delta echo foxtrot golf hotel india juliet".split()
    blocks = []
    for n in range(700):
        text = b" ".join(rng.choice(words) for _ in range(10))
        blocks.append(b'<div class="c%d" style="margin:%dpx"><p>%s <a href="https://example.com/%d/%d">link</a>'
                      b'</p><img src="https://img.example.com/%d.png" alt="%d"></div>\n'
                      % (n % 40, n % 20, text, index, n, n, n))
    return (b"From a@example.com Mon Jan  1 00:00:00 2024\nFrom: a@example.com\nSubject: html %d\n"
            b"MIME-Version: 1.0\nContent-Type: text/html; charset=utf-8\n\n<html><body>\n" % index
            + b"".join(blocks) + b"</body></html>\n\n")


def faults(box, pin):
    proc, count = tw.run_counting_faults(["inspect", "--format", "jsonl", "--analyze", box], pin, work)
    tw.equal(f"status of {os.path.basename(box)}", proc.returncode, 0)
    return count


work = tw.temp_dir()
rng = random.Random(7)
records = [html_record(index, rng) for index in range(1, LONG + 1)]
boxes = {}
for count in (SHORT, LONG):
    boxes[count] = os.path.join(work, f"html-{count}.mbox")
    with open(boxes[count], "wb") as f:
        f.write(b"".join(records[:count]))

for pin, label in ((True, "one CPU"), (False, "every CPU")):
    short, long = faults(boxes[SHORT], pin), faults(boxes[LONG], pin)
    extra = LONG - SHORT
    print(f"{label}: {short} minor faults for {SHORT} records, {long} for {LONG}")
    # Freed pages given back after every record came to 120 faults a record
    # more on one CPU and 55 on every CPU. Pages kept leave a few a record on
    # one CPU, as a record slightly larger than any before comes. On every
    # CPU the long run also warms the pools of the workers the short one
    # left cold, some 300 to 450 pages each: on a busy machine the short run
    # may warm only one or two of seven (3,200 more faults), which the 270
    # more records spread to 12 a record.
    bound = 25 if pin else 30
    tw.check(f"{label}: the later records fault in under {bound} pages each", long - short < bound * extra,
             f"{long - short} more minor faults for {extra} more records")

for box in boxes.values():
    os.remove(box)
tw.finish()
