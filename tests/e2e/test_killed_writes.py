"""save, bulk extract and inspect --output ended by a signal part way: no
hidden .tarnwick-* name is left anywhere, and no partial file under a final
name. Run on a file system with unnamed files and, through a preloaded shim
that refuses O_TMPFILE, as on one without, where a hidden name exists only
while one file is written and a SIGTERM, SIGINT or SIGHUP removes it.

Usage: test_killed_writes.py TARNWICK [GROUP]: "save", "extract" or
"report" (inspect --output) alone, so that the groups run side by side."""
import base64
import errno
import os
import random
import signal
import subprocess
import sys
import threading
import time

from tw import BIN, check, equal, temp_dir, finish, skip

work = temp_dir()
mbox = os.path.join(work, "many.mbox")
rng = random.Random(66)
SIZE = 200_000
with open(mbox, "wb") as handle:
    for index in range(1, 41):
        parts = []
        for number in range(3):
            body = base64.encodebytes(bytes([index % 251]) * SIZE)
            parts.append(b"--b\nContent-Type: application/octet-stream\nContent-Disposition: attachment; "
                         b"filename=\"f%d-%d.bin\"\nContent-Transfer-Encoding: base64\n\n" % (index, number) + body)
        handle.write(b"From a@example.com Mon Jan  1 00:00:00 2024\nSubject: files %d\n"
                     b"MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n" % index
                     + b"".join(parts) + b"--b--\n\n")

shim = os.environ.get("TARNWICK_NO_TMPFILE", "")
modes = [("unnamed", {})]
if shim and os.path.exists(shim):
    # A sanitizer build's runtime would rather come first; the shim only
    # wraps openat.
    modes.append(("named", {"LD_PRELOAD": shim, "ASAN_OPTIONS": "verify_asan_link_order=0:detect_leaks=0"}))
else:
    skip("no O_TMPFILE shim built: the named-file mode is not run")


def hidden_and_partial(top):
    hidden, partial = [], []
    for root, _dirs, files in os.walk(top):
        for name in files:
            path = os.path.join(root, name)
            if name.startswith(".tarnwick-"):
                hidden.append(path)
            elif name.endswith(".bin") and os.path.getsize(path) != SIZE:
                partial.append(path)
    return hidden, partial


def wait_for_files(top, count, proc):
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and proc.poll() is None:
        seen = sum(len(files) for _root, _dirs, files in os.walk(top))
        if seen >= count:
            return True
        time.sleep(0.002)
    return False


# The runs read the mbox through a FIFO that holds its last record back
# until the run has ended, so a busy machine cannot let one finish before
# its signal: it is stopped part way whenever the signal comes.
records = os.path.join(work, "records.fifo")
os.mkfifo(records)
with open(mbox, "rb") as handle:
    data = handle.read()
held_back = data.rindex(b"\nFrom a@example.com ") + 1


def feed():
    """Writes all but the last record into the FIFO from a thread; the
    returned call closes it once the run has ended."""
    done = threading.Event()

    def write():
        # Opened without blocking, so that a run that never opens the FIFO
        # leaves no writer behind.
        fd = -1
        while fd < 0 and not done.is_set():
            try:
                fd = os.open(records, os.O_WRONLY | os.O_NONBLOCK)
            except OSError as error:
                if error.errno != errno.ENXIO:
                    raise
                time.sleep(0.002)
        if fd < 0:
            return
        os.set_blocking(fd, True)
        try:
            with os.fdopen(fd, "wb") as writer:
                writer.write(data[:held_back])
                writer.flush()
                done.wait(120)
        except BrokenPipeError:
            pass

    thread = threading.Thread(target=write)
    thread.start()

    def close():
        done.set()
        thread.join()
    return close


group = sys.argv[2] if len(sys.argv) > 2 else None
COMMANDS = {
    "save": lambda out: [BIN, "save", "--source", "mbox", "--attachments", out, records],
    "extract": lambda out: [BIN, "extract", "--source", "mbox", "--part", "2", "--output", out, records],
    "save --overwrite": lambda out: [BIN, "save", "--source", "mbox", "--overwrite", "--attachments", out, records],
}
COMMANDS = {name: argv for name, argv in COMMANDS.items() if group is None or name.split()[0] == group}

for mode, extra in modes:
    env = dict(os.environ, **extra)
    for command, argv in COMMANDS.items():
        for sig in (signal.SIGKILL, signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            for after in (3, 20):
                label = f"{mode} {command} {sig.name} after {after}"
                place = os.path.join(work, "place")
                subprocess.run(["rm", "-rf", place], check=True)
                os.mkdir(place)
                out = os.path.join(place, "out")
                proc = subprocess.Popen(argv(out), env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                close = feed()
                try:
                    started = wait_for_files(out, after, proc)
                    if proc.poll() is None:
                        proc.send_signal(sig)
                    _out, err = proc.communicate(timeout=60)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                    close()
                check(label + ": stopped part way", started and proc.returncode == -sig, (proc.returncode, err[-300:]))
                hidden, partial = hidden_and_partial(place)
                # Nothing can remove a name at SIGKILL: where there are no
                # unnamed files, the one file being written may keep its
                # hidden name.
                allowed = 1 if mode == "named" and sig == signal.SIGKILL else 0
                check(label + ": no hidden name", len(hidden) <= allowed, hidden)
                equal(label + ": no partial file under its name", partial, [])

# inspect --output FILE reading a FIFO: the report is never named, and
# nothing is left beside it.
fifo = os.path.join(work, "input.fifo")
os.mkfifo(fifo)
with open(mbox, "rb") as handle:
    head = handle.read(4 << 20)
for mode, extra in modes if group in (None, "report") else []:
    env = dict(os.environ, **extra)
    for sig in (signal.SIGKILL, signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        label = f"{mode} inspect --output {sig.name}"
        place = os.path.join(work, "report-place")
        subprocess.run(["rm", "-rf", place], check=True)
        os.mkdir(place)
        report = os.path.join(place, "report.json")
        proc = subprocess.Popen([BIN, "inspect", "--source", "mbox", "--format", "json", "--output", report, fifo],
                                env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        writer = open(fifo, "wb")
        writer.write(head)
        writer.flush()
        # The run has read what was written and waits for more.
        time.sleep(0.3)
        proc.send_signal(sig)
        _out, err = proc.communicate(timeout=60)
        writer.close()
        equal(label + ": ended by the signal", proc.returncode, -sig)
        left = os.listdir(place)
        allowed = 1 if mode == "named" and sig == signal.SIGKILL else 0
        check(label + ": no report, nothing hidden beside it",
              len(left) <= allowed and all(name.startswith(".tarnwick-") for name in left), left)

finish()
