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
    os.unlink(fifo)

    # A reader that goes away inside a large record: the run stops reading
    # where it stands, not at the end of the record it was reading. The first
    # record's report is larger than the output buffer, so it is written
    # while the second, a 150 MB attachment, is being read; the reader takes
    # 1,000 bytes and closes the pipe. What the run read after the close is
    # counted by the kernel (rchar of /proc/PID/io, read once more after the
    # process has ended but before it is reaped), never by a clock.
    giant = os.path.join(work, "giant.mbox")
    with open(giant, "wb") as f:
        f.write(b"From a@example.com Mon Jan  1 00:00:00 2024\nSubject: wide\n")
        # About 600 KB of header fields (within the parser's count of
        # fields), shown by --raw-headers: more than the output buffer holds.
        f.write(b"".join(b"X-Filler-%05d: %s\n" % (i, b"f" * 640) for i in range(900)))
        f.write(b"\nfirst body\n\n")
        f.write(b"From b@example.com Mon Jan  1 00:00:00 2024\nSubject: giant\nMIME-Version: 1.0\n"
                b"Content-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n\n")
        line = b"QUJD" * 19 + b"\n"
        for _ in range(150 * 1000 * 1000 // len(line)):
            f.write(line)
        f.write(b"\n")
        f.write(record(3))
    few_mib = 4 << 20

    def read_chars(pid):
        with open(f"/proc/{pid}/io") as io:
            for entry in io:
                if entry.startswith("rchar:"):
                    return int(entry.split()[1])
        raise RuntimeError("no rchar")

    if not os.path.exists(f"/proc/{os.getpid()}/io"):
        print("skipped: giant record case: no /proc/PID/io here")
    else:
        for pin in (True, False):
            name = f"giant second record on {'one CPU' if pin else 'every CPU'}"
            command = (["taskset", "-c", "0"] if pin else []) + [BIN, "inspect", "--format", "json", "--raw-headers",
                                                               giant]
            proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE)
            try:
                head = proc.stdout.read(1000)
                at_close = read_chars(proc.pid)
                proc.stdout.close()
                os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOWAIT)
                after = read_chars(proc.pid) - at_close
                err = proc.stderr.read()
                status = proc.wait(timeout=120)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
            check(name + ": the report began", len(head) == 1000 and b"X-Filler" not in head[:10], repr(head[:60]))
            equal(name + ": status and stderr", (status, err), (3, b""))
            check(name + ": read at most a few MiB after the close", after <= few_mib, f"{after} bytes read after it")
finally:
    shutil.rmtree(work, ignore_errors=True)

finish()
