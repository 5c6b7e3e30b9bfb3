"""save and bulk extract under a low descriptor limit (ulimit -n 128) on every
CPU give what one CPU gives: the files staged ahead keep within the limit,
and a descriptor that cannot be had is never taken for a containment
violation."""
import base64
import os
import resource
import shutil

from tw import BIN, check, equal, equal_runs, skip_all, temp_dir, finish
import subprocess

if shutil.which("taskset") is None:
    skip_all("no taskset")

work = temp_dir()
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


def low_limit():
    resource.setrlimit(resource.RLIMIT_NOFILE, (128, 128))


def files(top):
    found = {}
    for root, _dirs, names in os.walk(top):
        for name in names:
            path = os.path.join(root, name)
            with open(path, "rb") as handle:
                found[os.path.relpath(path, top)] = handle.read()
    return found


def run(pin, command):
    out = os.path.join(work, "out")
    shutil.rmtree(out, ignore_errors=True)
    argv = (["taskset", "-c", pin] if pin else []) + [BIN, *command, out, mbox]
    proc = subprocess.run(argv, capture_output=True, timeout=120, preexec_fn=low_limit)
    return (proc.returncode, proc.stdout.replace(out.encode(), b"{out}"),
            proc.stderr.replace(out.encode(), b"{out}"), files(out))


for name, command in (("save", ["save", "--attachments"]), ("extract", ["extract", "--part", "3", "--output"])):
    one = run("0", command)
    equal(name + " on one CPU succeeds", (one[0], one[2][-200:].count(b"failed=0")), (0, 1))
    check(name + " wrote its files", len(one[3]) >= 40, len(one[3]))
    every = run(None, command)
    equal_runs(name + " under ulimit -n 128 on every CPU", every, one)
    check(name + ": no containment alarm", b"containment" not in every[2], every[2][-300:])

finish()
