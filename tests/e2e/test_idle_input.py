"""Records finished while the input goes idle reach the reader at once: an
mbox written into a FIFO that its writer then holds open without writing. A
record can end only where the next begins, so the records before the last are
finished; they must come out while the writer still holds the FIFO, on one CPU
and on every CPU, and the whole report, once the writer closes it, is that of
the one-CPU run to the byte. Two records are the least that show it; two
thousand tiny ones, which the reader hands over together while it is ahead of
the workers, show that a batch goes out when the input idles rather than wait
to be filled. The test counts the bytes that came out before the writer let
go, never the time they took."""
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time

import tw

# How long the reader waits for the finished records; a busy machine (or a
# sanitizer's build) takes long to start the binary and work through two
# thousand tiny records, but never this long. A run that passes never waits
# for it.
PATIENCE = 60

if shutil.which("taskset") is None:
    print("skipped: needs taskset")
    sys.exit(77)


def message(index):
    return (b"From a@example.com Mon Jan  1 00:00:00 2024\nSubject: idle %06d\nMessage-ID: <%d@example.com>\n\n"
            b"body %d\n\n" % (index, index, index))


def subject(index):
    return b"idle %06d" % index


def run_idle(work, fmt, pin, extra=(), records=3):
    """Standard output before the writer let go of the FIFO, all of standard
    output, and the status. The writer holds the FIFO open until every record
    but the last is out (or the patience runs out)."""
    # One name for every run: the report names its source.
    fifo = os.path.join(work, "box.fifo")
    os.mkfifo(fifo)
    command = (["taskset", "-c", "0"] if pin else []) + [tw.BIN, "inspect", "--format", fmt, "--source", "mbox",
                                                       *extra, fifo]
    proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    early = b""
    try:
        with open(fifo, "wb", buffering=0) as writer:
            # Written as the reader takes it, beside reading the report: a
            # report larger than a pipe holds would otherwise stop the run
            # while the writer waited for it to read.
            os.set_blocking(writer.fileno(), False)
            data = memoryview(b"".join(message(i) for i in range(1, records + 1)))
            deadline = time.monotonic() + PATIENCE
            # Until the last finished record is out; the writer holds the
            # FIFO open all the while.
            last = subject(records - 1)
            found = False
            while not found and time.monotonic() < deadline:
                ready, writable, _ = select.select([proc.stdout], [writer] if data else [], [],
                                                   deadline - time.monotonic())
                if writable:
                    data = data[os.write(writer.fileno(), data[:1 << 16]):]
                if not ready and not writable:
                    break
                if ready:
                    chunk = os.read(proc.stdout.fileno(), 1 << 16)
                    if not chunk:
                        break
                    early += chunk
                    found = last in early[-(len(chunk) + len(last)):]
            # The rest of the last record, which ends only with the FIFO.
            os.set_blocking(writer.fileno(), True)
            writer.write(data)
        rest = proc.stdout.read()
        status = proc.wait(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stdout.close()
        os.unlink(fifo)
    return early, early + rest, status


work = tempfile.mkdtemp(prefix="tarnwick-e2e-")
try:
    for fmt in ("jsonl", "text"):
        one = run_idle(work, fmt, pin=True)
        every = run_idle(work, fmt, pin=False)
        for name, (early, _, status) in (("one CPU", one), ("every CPU", every)):
            tw.equal(f"{fmt} on {name}: status", status, 0)
            tw.check(f"{fmt} on {name}: the first record before the writer let go", subject(1) in early,
                     f"{early[:200]!r}")
        tw.check(f"{fmt}: every record", one[1].count(b"idle ") == 3, one[1][:400])
        tw.check(f"{fmt}: the same report on every CPU", every[1] == one[1], f"{len(every[1])} vs {len(one[1])} bytes")
    for records in (2, 2001):
        one = run_idle(work, "jsonl", True, records=records)
        every = run_idle(work, "jsonl", False, records=records)
        for name, (early, _, status) in (("one CPU", one), ("every CPU", every)):
            tw.equal(f"{records} records on {name}: status", status, 0)
            out = len(set(re.findall(rb"idle (\d{6})", early)) - {b"%06d" % records})
            tw.equal(f"{records} records on {name}: the finished records before the writer let go", out, records - 1)
        tw.check(f"{records} records: the same report on every CPU", every[1] == one[1] and
                 one[1].count(b"idle ") == records, f"{len(every[1])} vs {len(one[1])} bytes")
    # A DMARC run keeps one thread, so that its DNS queries keep one order;
    # its finished records come out while the input waits all the same.
    txt_map = os.path.join(work, "map.txt")
    with open(txt_map, "w") as f:
        f.write("# nothing is published\n")
    dmarc = ("--evaluate-dmarc", "--no-native-dns", "--dns-txt-file", txt_map)
    one = run_idle(work, "jsonl", True, dmarc)
    every = run_idle(work, "jsonl", False, dmarc)
    for name, (early, _, status) in (("one CPU", one), ("every CPU", every)):
        tw.equal(f"dmarc on {name}: status", status, 0)
        tw.check(f"dmarc on {name}: the first record before the writer let go", subject(1) in early,
                 f"{early[:200]!r}")
    tw.check("dmarc: the same report on every CPU", every[1] == one[1] and one[1].count(b"idle ") == 3,
             f"{len(every[1])} vs {len(one[1])} bytes")
finally:
    shutil.rmtree(work, ignore_errors=True)
tw.finish()
