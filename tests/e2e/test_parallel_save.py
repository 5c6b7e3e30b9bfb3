"""save and bulk extract on every CPU write each file where its bytes are
decoded and name it in record order: what appears, in what order, and where
a failed run stops (a budget, a disk that refuses a write) are what one CPU
gives, and nothing staged is left behind, in the folder or above it."""
import atexit
import base64
import os
import random
import re
import resource
import shutil
import signal
import subprocess

from tw import BIN, check, equal, equal_runs, skip_all, temp_dir, finish

if shutil.which("taskset") is None:
    skip_all("no taskset")

work = temp_dir()
atexit.register(shutil.rmtree, work, ignore_errors=True)
mbox = os.path.join(work, "attachments.mbox")
# The elapsed time in the budget line is the one thing two runs never share.
elapsed = re.compile(rb"elapsed_ms=\d+")


def message(index, sizes, rng):
    parts = [b"--b\nContent-Type: text/plain\n\nSee the files.\n"]
    for number, size in enumerate(sizes):
        body = base64.encodebytes(rng.randbytes(size))
        parts.append(b"--b\nContent-Type: application/octet-stream\nContent-Disposition: attachment; "
                     b"filename=\"f%d-%d.bin\"\nContent-Transfer-Encoding: base64\n\n" % (index, number) + body)
    return (b"From a@example.com Mon Jan  1 00:00:00 2024\nFrom: a@example.com\nSubject: files %d\n"
            b"MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n" % index
            + b"".join(parts) + b"--b--\n\n")


# Records with one to three attachments of 2 KB to 300 KB, between records
# with none: enough that workers stage files well ahead of the commit.
rng = random.Random(57)
with open(mbox, "wb") as handle:
    for index in range(1, 49):
        if index % 4 == 0:
            handle.write(b"From a@example.com Mon Jan  1 00:00:00 2024\nSubject: plain %d\n\nhello\n\n" % index)
            continue
        handle.write(message(index, [rng.choice((2_000, 40_000, 300_000)) for _ in range(1 + index % 3)], rng))


def snapshot(directory):
    """Every entry under `directory`, hidden ones included, with file bytes."""
    entries = {}
    for root, dirs, files in os.walk(directory):
        for name in dirs:
            entries[os.path.relpath(os.path.join(root, name), directory) + "/"] = None
        for name in files:
            path = os.path.join(root, name)
            with open(path, "rb") as handle:
                entries[os.path.relpath(path, directory)] = handle.read()
    return entries


def file_size_limit(limit):
    """A disk that refuses any file past `limit` bytes (EFBIG)."""
    def apply():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply


SAVE = ["save", "--attachments"]
EXTRACT = ["extract", "--part", "2", "--continue-on-error", "--output"]


def run(pin, args, prepare=None, limit=None, command=SAVE):
    """One run in a fresh place of its own; the folder it saves into is
    `place`/out, missing unless `prepare` makes it. Status, streams, and
    everything in the place (the folder and what lies beside it)."""
    place = os.path.join(work, "place-" + (pin or "all"))
    shutil.rmtree(place, ignore_errors=True)
    os.mkdir(place)
    out = os.path.join(place, "out")
    if prepare:
        prepare(out)
    argv = (["taskset", "-c", pin] if pin else []) + [BIN, *command, out, *args, mbox]
    proc = subprocess.run(argv, capture_output=True, timeout=120,
                          preexec_fn=file_size_limit(limit) if limit else None)
    return (proc.returncode, proc.stdout.replace(out.encode(), b"{out}"),
            elapsed.sub(b"elapsed_ms=N", proc.stderr.replace(out.encode(), b"{out}")), snapshot(place))


def same(name, args, prepare=None, limit=None, expect_status=None, command=SAVE):
    one = run("0", args, prepare, limit, command)
    hidden = [path for path in one[3] if os.path.basename(path.rstrip("/")).startswith(".")]
    equal(name + ": nothing hidden on one CPU", hidden, [])
    pins = [None] + (["0-1"] if len(os.sched_getaffinity(0)) > 2 else [])
    for pin in pins:
        every = run(pin, args, prepare, limit, command)
        label = f"{name} ({pin or 'every'} CPU)"
        equal_runs(label, every, one)
    if expect_status is not None:
        equal(name + " status", one[0], expect_status)
    return one


def existing(out):
    os.mkdir(out)


def saved_once(out):
    """The folder as a first save left it, one file changed since."""
    subprocess.run([BIN, "save", "--attachments", out, mbox], capture_output=True, check=True, timeout=120)
    record = sorted(os.listdir(out))[0]
    first = os.path.join(out, record, sorted(os.listdir(os.path.join(out, record)))[0])
    with open(first, "wb") as handle:
        handle.write(b"changed\n")
    os.chmod(first, 0o600)


whole = same("into a missing folder", [], expect_status=0)
check("files written", sum(1 for path, data in whole[3].items() if data is not None) >= 60, len(whole[3]))
same("into an existing folder", [], prepare=existing, expect_status=0)
same("over an earlier save, overwrite", ["--overwrite"], prepare=saved_once, expect_status=0)
same("over an earlier save, refused", ["--continue-on-error"], prepare=saved_once, expect_status=3)
# About half of what the run writes: the stop falls in the middle of the
# files the workers have staged ahead.
same("saved budget, stop", ["--max-total-saved-bytes", "3000000"], expect_status=3)
same("saved budget, go on", ["--continue-on-error", "--max-total-saved-bytes", "3000000"], expect_status=3)
# Files of 300 KB fail as the disk refuses them; the others are written.
refused = same("failing disk, stop", [], limit=100_000, expect_status=3)
check("failing disk: the write failed", b"Failed while writing output file" in refused[2], refused[2][-300:])
same("failing disk, go on", ["--continue-on-error"], limit=100_000, expect_status=3)
# Bulk extract of each record's first attachment stages it the same way.
same("extract", [], command=EXTRACT, expect_status=3)
same("extract, saved budget", ["--max-total-saved-bytes", "1500000"], command=EXTRACT, expect_status=3)
same("extract, failing disk", [], limit=100_000, command=EXTRACT, expect_status=3)

finish()
