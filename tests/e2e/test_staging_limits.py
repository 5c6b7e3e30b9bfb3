"""save and bulk extract within the process's limits, on every CPU as on one.

Usage: test_staging_limits.py TARNWICK [GROUP]: the group "descriptors" runs
under ulimit -n 128, where the files written ahead keep within the limit and
a descriptor that cannot be had is never taken for a containment violation,
and under limits so low that the threads' own descriptors would count;
"full_disk" onto a 2 MiB tmpfs that fills part way, and "inodes" onto a
tmpfs of 150 (or 80) inodes, where the run stops at the same file with the same
files named, lines printed and error. The latter two need a mount namespace
of their own (unshare -m, as root) and are skipped where one cannot be had."""
import base64
import json
import os
import resource
import shutil
import subprocess
import sys

from tw import BIN, check, equal, equal_runs, skip_all, temp_dir, finish


def files(top, as_text=False):
    found = {}
    for root, _dirs, names in os.walk(top):
        for name in names:
            path = os.path.join(root, name)
            with open(path, "rb") as handle:
                data = handle.read()
            found[os.path.relpath(path, top)] = data.hex() if as_text else data
    return found


if len(sys.argv) > 3 and sys.argv[2] == "--inside":
    # In the namespace: a fresh 2 MiB tmpfs, one run into it, and what it
    # left, as JSON on standard output.
    place, pin, command, size = sys.argv[3], sys.argv[4], json.loads(sys.argv[5]), sys.argv[6]
    subprocess.run(["mount", "-t", "tmpfs", "-o", size, "tmpfs", place], check=True)
    out = os.path.join(place, "out")
    argv = (["taskset", "-c", pin] if pin != "all" else []) + [BIN, *command[:-1], out, command[-1]]
    proc = subprocess.run(argv, capture_output=True, timeout=120)
    json.dump([proc.returncode, proc.stdout.decode(), proc.stderr.decode(), files(place, True)], sys.stdout)
    sys.exit(0)

group = sys.argv[2] if len(sys.argv) > 2 else None
if shutil.which("taskset") is None:
    skip_all("no taskset")
work = temp_dir()
if group in (None, "full_disk", "inodes"):
    probe = os.path.join(work, "probe")
    os.mkdir(probe)
    if shutil.which("unshare") is None or subprocess.run(
            ["unshare", "-m", "--propagation", "private", "mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", probe],
            capture_output=True).returncode != 0:
        skip_all("cannot mount a tmpfs in a mount namespace of its own (needs root and unshare)")

# 40 records of 60 attachments of 4000 bytes, a page each: about 2400 pages,
# against a tmpfs of 512, and many more files than a low limit lets be open.
mbox = os.path.join(work, "many.mbox")
with open(mbox, "wb") as handle:
    for index in range(1, 41):
        parts = []
        for number in range(60):
            body = base64.encodebytes(bytes([(index * 61 + number) % 251]) * 4000)
            parts.append(b"--b\nContent-Type: application/octet-stream\nContent-Disposition: attachment; "
                         b"filename=\"f%d-%d.bin\"\nContent-Transfer-Encoding: base64\n\n" % (index, number) + body)
        handle.write(b"From a@example.com Mon Jan  1 00:00:00 2024\nSubject: files %d\n"
                     b"MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n" % index
                     + b"".join(parts) + b"--b--\n\n")


# 60 records of 3 small attachments: a folder and three files, four inodes,
# a record.
small = os.path.join(work, "small.mbox")
with open(small, "wb") as handle:
    for index in range(1, 61):
        parts = b"".join(b"--b\nContent-Type: application/octet-stream\nContent-Disposition: attachment; "
                         b"filename=\"s%d-%d.bin\"\n\n%s\n" % (index, number, b"%d.%d " % (index, number) * 20)
                         for number in range(3))
        handle.write(b"From a@example.com Mon Jan  1 00:00:00 2024\nSubject: small %d\nMIME-Version: 1.0\n"
                     b"Content-Type: multipart/mixed; boundary=b\n\n%s--b--\n\n" % (index, parts))


def run_limited(pin, command, limit=128, box=mbox):
    out = os.path.join(work, "out")
    shutil.rmtree(out, ignore_errors=True)
    argv = (["taskset", "-c", pin] if pin else []) + [BIN, *command, out, box]
    proc = subprocess.run(argv, capture_output=True, timeout=120,
                          preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit)))
    return (proc.returncode, proc.stdout.replace(out.encode(), b"{out}"),
            proc.stderr.replace(out.encode(), b"{out}"), files(out))


def run_on_tmpfs(pin, command, size="size=2m", box=mbox):
    place = os.path.join(work, "place")
    os.makedirs(place, exist_ok=True)
    proc = subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable, os.path.abspath(__file__),
                           BIN, "--inside", place, pin, json.dumps([*command, box]), size],
                          capture_output=True, timeout=180)
    if proc.returncode != 0:
        return (proc.returncode, "", proc.stderr.decode(), {})
    return tuple(json.loads(proc.stdout))


if group in (None, "descriptors"):
    for name, command in (("save", ["save", "--attachments"]), ("extract", ["extract", "--part", "3", "--output"])):
        one = run_limited("0", command)
        equal(name + " on one CPU succeeds", (one[0], one[2][-200:].count(b"failed=0")), (0, 1))
        check(name + " wrote its files", len(one[3]) >= 40, len(one[3]))
        every = run_limited(None, command)
        equal_runs(name + " under ulimit -n 128 on every CPU", every, one)
        check(name + ": no containment alarm", b"containment" not in every[2], every[2][-300:])
    # So few that the threads' own descriptors would decide whether record 1
    # can be written at all.
    for limit in (9, 10, 12, 16, 24):
        for name, command in (("save", ["save", "--attachments"]), ("extract", ["extract", "--part", "1",
                                                                                "--output"])):
            one = run_limited("0", command, limit, small)
            for attempt in range(3):
                equal_runs(f"{name} under ulimit -n {limit} on every CPU, run {attempt + 1}",
                           run_limited(None, command, limit, small), one)

if group in (None, "full_disk"):
    for name, command in (("save", ["save", "--attachments"]),
                          ("save, go on", ["save", "--continue-on-error", "--attachments"])):
        one = run_on_tmpfs("0", command)
        equal(name + ": the disk fills on one CPU", (one[0], "Failed while writing output file" in one[2]),
              (3, True))
        check(name + ": part of the files written", 100 < len(one[3]) < 2400, len(one[3]))
        for attempt in range(2):
            every = run_on_tmpfs("all", command)
            equal_runs(f"{name}, every CPU, run {attempt + 1}", every, one)

if group in (None, "inodes"):
    # A record's folder takes an inode as its files do: where the inodes run
    # out, the run stops at the same record on every CPU as on one.
    for name, command, inodes in (("save", ["save", "--attachments"], 150),
                                  ("save, go on", ["save", "--continue-on-error", "--attachments"], 150),
                                  ("extract", ["extract", "--part", "2", "--output"], 80)):
        one = run_on_tmpfs("0", command, f"nr_inodes={inodes}", small)
        equal(name + ": the inodes run out on one CPU", one[0], 3)
        check(name + ": part of the files written", 20 < len(one[3]) < 180, len(one[3]))
        for attempt in range(2):
            every = run_on_tmpfs("all", command, f"nr_inodes={inodes}", small)
            equal_runs(f"{name}, every CPU, run {attempt + 1}", every, one)

finish()
