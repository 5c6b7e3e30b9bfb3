"""save and bulk extract onto a small tmpfs that fills part way: on every CPU
the run stops at the same file as on one, with the same files named, the
same lines printed and the same error. Needs a mount namespace of its own
(unshare -m, as root); skipped where one cannot be had."""
import base64
import json
import os
import shutil
import subprocess
import sys

from tw import BIN, check, equal, equal_runs, skip_all, temp_dir, finish


def files(top):
    found = {}
    for root, _dirs, names in os.walk(top):
        for name in names:
            path = os.path.join(root, name)
            with open(path, "rb") as handle:
                found[os.path.relpath(path, top)] = handle.read().hex()
    return found


if len(sys.argv) > 3 and sys.argv[2] == "--inside":
    # In the namespace: a fresh 2 MiB tmpfs, one run into it, and what it
    # left, as JSON on standard output.
    place, pin, command = sys.argv[3], sys.argv[4], json.loads(sys.argv[5])
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", place], check=True)
    out = os.path.join(place, "out")
    argv = (["taskset", "-c", pin] if pin != "all" else []) + [BIN, *command[:-1], out, command[-1]]
    proc = subprocess.run(argv, capture_output=True, timeout=120)
    json.dump([proc.returncode, proc.stdout.decode(), proc.stderr.decode(), files(place)], sys.stdout)
    sys.exit(0)

if shutil.which("taskset") is None or shutil.which("unshare") is None:
    skip_all("no taskset or unshare")
work = temp_dir()
probe = os.path.join(work, "probe")
os.mkdir(probe)
if subprocess.run(["unshare", "-m", "--propagation", "private", "mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs",
                   probe], capture_output=True).returncode != 0:
    skip_all("cannot mount a tmpfs in a mount namespace of its own (needs root)")

# 40 records of 60 attachments of 4000 bytes, a page each: about 2400 pages
# for a disk of 512.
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


def run(pin, command):
    place = os.path.join(work, "place")
    os.makedirs(place, exist_ok=True)
    proc = subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable, os.path.abspath(__file__),
                           BIN, "--inside", place, pin, json.dumps([*command, mbox])],
                          capture_output=True, timeout=180)
    if proc.returncode != 0:
        return (proc.returncode, "", proc.stderr.decode(), {})
    status, out, err, left = json.loads(proc.stdout)
    return (status, out, err, left)


for name, command in (("save", ["save", "--attachments"]),
                      ("save, go on", ["save", "--continue-on-error", "--attachments"])):
    one = run("0", command)
    equal(name + ": the disk fills on one CPU", (one[0], "Failed while writing output file" in one[2]), (3, True))
    check(name + ": part of the files written", 100 < len(one[3]) < 2400, len(one[3]))
    for attempt in range(2):
        every = run("all", command)
        equal_runs(f"{name}, every CPU, run {attempt + 1}", every, one)

finish()
