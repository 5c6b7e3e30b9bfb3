"""A reader that goes away ends the run at once: the first failed write to
standard output stops it before any further record is read or parsed, on
one CPU and on all, in every format. A closed pipe (EPIPE) ends it quietly
with status 3, as the standard tools do; any other write failure (a full
device) keeps its error line. No summary or budget line counts records whose
output never left."""
import os
import shutil
import subprocess
import tempfile
import threading

from tw import BIN, check, equal, finish, fixture

FAILED_WRITE = b"tarnwick: Failed while writing standard output\n"
FORMATS = ("text", "json", "jsonl", "csv", "xml")


def closed_pipe():
    """The write end of a pipe whose reader has already gone."""
    read_end, write_end = os.pipe()
    os.close(read_end)
    return write_end


def run_to(stdout, args, pin=False, timeout=120):
    command = (["taskset", "-c", "0"] if pin else []) + [BIN, *args]
    proc = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.PIPE, timeout=timeout)
    return proc.returncode, proc.stderr


def record(index):
    return (b"From sender@example.com Mon Jan  1 00:00:00 2024\n"
            b"From: Sender <sender@example.com>\nTo: reader@example.com\n"
            b"Subject: record %d\nMessage-ID: <%d@example.com>\n\n" % (index, index)
            + b"A line of the body of this record.\n" * 6)


# Commands that write a little and end: the text is lost, the run is not a success.
for args in (["version"], ["help"]):
    pipe = closed_pipe()
    try:
        status, err = run_to(pipe, args)
    finally:
        os.close(pipe)
    equal(" ".join(args) + " into a closed pipe", (status, err), (3, b""))

# A full device keeps the error line, and an mbox run writes no summary after it.
work = tempfile.mkdtemp(prefix="tarnwick-closed-")
try:
    small = os.path.join(work, "small.mbox")
    with open(small, "wb") as f:
        f.write(b"".join(record(i) for i in range(1, 4)))
    for fmt in FORMATS:
        with open("/dev/full", "wb") as full:
            status, err = run_to(full, ["inspect", "--format", fmt, small])
        equal(f"{fmt} mbox to a full device", (status, err), (3, FAILED_WRITE))
        # Under budgets the budget line is left out as well.
        pipe = closed_pipe()
        try:
            status, err = run_to(pipe, ["inspect", "--format", fmt, "--max-runtime-ms", "600000", small])
        finally:
            os.close(pipe)
        equal(f"{fmt} mbox into a closed pipe", (status, err), (3, b""))

    # An mbox fed through a FIFO that is never finished: the writer keeps it
    # open after its last byte, so only a run that stops on its own ends.
    # What the writer got rid of before the reader went away shows how far
    # the run read.
    records = b"".join(record(i) for i in range(1, 2001))
    total = 20 * len(records)  # about 8 MB, far more than one output buffer's worth of records
    fifo = os.path.join(work, "box.fifo")
    os.mkfifo(fifo)
    for pin in (True, False):
        for fmt in FORMATS:
            name = f"{fmt} on {'one CPU' if pin else 'every CPU'} from a FIFO"
            written = [0]
            ended = threading.Event()

            def feed():
                with open(fifo, "wb", buffering=0) as out:
                    try:
                        for _ in range(20):
                            view = memoryview(records)
                            while view:
                                n = out.write(view[:65536])
                                written[0] += n
                                view = view[n:]
                    except BrokenPipeError:
                        return
                    ended.wait()

            writer = threading.Thread(target=feed, daemon=True)
            writer.start()
            pipe = closed_pipe()
            try:
                status, err = run_to(pipe, ["inspect", "--format", fmt, "--source", "mbox", fifo], pin=pin,
                                     timeout=60)
            except subprocess.TimeoutExpired:
                status, err = None, b"did not end"
            finally:
                os.close(pipe)
                ended.set()
            writer.join(10)
            equal(name + ": status and stderr", (status, err), (3, b""))
            check(name + ": stopped reading early", written[0] < total // 4, f"{written[0]} of {total} bytes read")
finally:
    shutil.rmtree(work, ignore_errors=True)

finish()
