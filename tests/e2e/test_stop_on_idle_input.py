"""A run that must stop ends while its input is idle: five records go into a
pipe or a FIFO whose writer then holds it open without writing, and the
first failed write (standard output on /dev/full, or a pipe whose reader
has gone away), a record over a budget or the run time running out must end
the run at once, on one CPU and on every CPU, with the status and the words
of that failure; the run time ends a wait for a FIFO's first writer too. The test counts events, never time: the run must have ended
while the writer still held the input, which it holds for as long as the
patience lasts, and far longer than the run time given."""
import os
import shutil
import subprocess
import sys
import tempfile
import time

import tw

# How long the writer holds the input open; a run that stops as it should
# ends long before, and one that does not is caught holding it.
PATIENCE = 60

if shutil.which("taskset") is None:
    print("skipped: needs taskset")
    sys.exit(77)

RECORDS = b"".join(b"From a@example.com Mon Jan  1 00:00:00 2024\nSubject: held %d\n\nbody %d\n\n" % (i, i)
                   for i in range(1, 6))


def inspect_mbox(pin, *args):
    return (["taskset", "-c", "0"] if pin else []) + [tw.BIN, "inspect", "--format", "jsonl", "--source", "mbox", *args]


def ends_within_patience(proc):
    """Whether the run ended while the test still held its input."""
    deadline = time.monotonic() + PATIENCE
    while proc.poll() is None and time.monotonic() < deadline:
        time.sleep(0.02)
    return proc.poll() is not None


def reap(proc):
    if proc.poll() is None:
        proc.kill()
        proc.wait()
    proc.stderr.close()


def held_run(work, via, failure, pin):
    """(ended while the input was held, status, stderr) of one run."""
    fifo = os.path.join(work, "box.fifo")
    extra = {"budget": ["--max-total-input-bytes", "10"], "runtime": ["--max-runtime-ms", "1500"]}.get(failure, [])
    command = inspect_mbox(pin, *extra, fifo if via == "fifo" else "/dev/stdin")
    out = tw.output_descriptor(failure)
    if via == "fifo":
        os.mkfifo(fifo)
        stdin = subprocess.DEVNULL
    else:
        stdin = subprocess.PIPE
    proc = subprocess.Popen(command, stdin=stdin, stdout=out, stderr=subprocess.PIPE)
    os.close(out)
    try:
        writer = open(fifo, "wb", buffering=0) if via == "fifo" else proc.stdin
        try:
            writer.write(RECORDS)
            writer.flush()
            ended_while_held = ends_within_patience(proc)
        finally:
            try:
                writer.close()
            except BrokenPipeError:
                pass
        status = proc.wait(timeout=120)
        err = proc.stderr.read()
    finally:
        reap(proc)
        if via == "fifo":
            os.unlink(fifo)
    return ended_while_held, status, err


def writerless_run(work, pin):
    """(ended while no writer had opened the FIFO, status, stderr) of a run
    whose time runs out before any writer comes."""
    fifo = os.path.join(work, "none.fifo")
    os.mkfifo(fifo)
    command = inspect_mbox(pin, "--max-runtime-ms", "1500", fifo)
    proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        ended_while_held = ends_within_patience(proc)
        if not ended_while_held:
            # A writer that comes and goes lets a run stuck in its open end.
            os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
        status = proc.wait(timeout=120)
        err = proc.stderr.read()
    finally:
        reap(proc)
        os.unlink(fifo)
    return ended_while_held, status, err


EXPECTED_ERROR = {
    "/dev/full": b"tarnwick: Failed while writing standard output\n",
    "EPIPE": b"",
    "budget": b"tarnwick: Global input-byte budget exceeded\n",
    "runtime": b"tarnwick: Global runtime budget exceeded\n",
}

work = tempfile.mkdtemp(prefix="tarnwick-e2e-")
try:
    for via in ("pipe", "fifo"):
        for failure in ("/dev/full", "EPIPE", "budget", "runtime"):
            for pin in (True, False):
                where = f"{via}, {failure}, {'one CPU' if pin else 'every CPU'}"
                ended, status, err = held_run(work, via, failure, pin)
                tw.check(f"{where}: ended while the input was held", ended, err[-300:])
                tw.equal(f"{where}: status", status, 3)
                tw.check(f"{where}: the failure's words last", err.endswith(EXPECTED_ERROR[failure]), err[-300:])
                if failure == "budget":
                    # The summary of a run a record ended: nothing past it.
                    tw.check(f"{where}: the summary", b"Tarnwick summary: attempted=1, succeeded=0, failed=1" in err,
                             err[-300:])
                if failure == "runtime":
                    # Ended on the clock between records: none failed, and
                    # the budget line comes before the error.
                    tw.check(f"{where}: no record failed", b", failed=0\nTarnwick budget: input_bytes=" in err, err[-300:])
    # A FIFO no writer ever opens: the run's time ends the wait for one.
    for pin in (True, False):
        where = f"FIFO with no writer, {'one CPU' if pin else 'every CPU'}"
        ended, status, err = writerless_run(work, pin)
        tw.check(f"{where}: ended on the clock", ended, err[-300:])
        tw.equal(f"{where}: status", status, 3)
        tw.check(f"{where}: nothing read, the error last",
                 b"attempted=0" in err and err.endswith(EXPECTED_ERROR["runtime"]), err[-300:])
finally:
    shutil.rmtree(work, ignore_errors=True)
tw.finish()
