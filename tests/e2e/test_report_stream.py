"""The report of --output FILE is streamed into its file as the run goes, not
kept whole: a run whose report is many times its input (records of
thousands of one-line parts) peaks within what the same run to standard
output peaks at and 16 MiB, on one CPU and on every CPU, where a report kept
whole was held once more in memory (and more while it grew). The file holds
the bytes standard output gets, in every format; a run that fails (a
record, the write of its file) leaves nothing under the file's name and no
staged file beside it; a name already taken is refused after the run's
closing lines, as before.

Peaks are read by /usr/bin/time; skipped there without it or under a
sanitizer, whose allocator decides the peak."""
import os
import shutil
import subprocess

import tw

work = tw.temp_dir()


def many_parts(index, parts):
    body = b"".join(b"--B\nContent-Type: text/plain\n\nline %d\n" % i for i in range(parts))
    return (b"From a@example.com Mon Jan  1 00:00:00 2024\nSubject: parts %d\nMIME-Version: 1.0\n"
            b"Content-Type: multipart/mixed; boundary=B\n\n" % index + body + b"--B--\n\n")


box = os.path.join(work, "parts.mbox")
with open(box, "wb") as f:
    for index in range(1, 21):
        f.write(many_parts(index, 4000))


def entries():
    return sorted(name for name in os.listdir(out_dir))


out_dir = os.path.join(work, "out")
os.mkdir(out_dir)

# The same bytes as standard output, and the same standard error.
for fmt in ("json", "jsonl", "xml", "csv", "text"):
    status, stdout, stderr = tw.run("inspect", "--format", fmt, "--max-messages", "3", box)
    target = os.path.join(out_dir, "report." + fmt)
    fstatus, fout, ferr = tw.run("inspect", "--format", fmt, "--max-messages", "3", "--output", target, box)
    tw.equal(f"{fmt}: status", (fstatus, fout), (status, b""))
    tw.equal(f"{fmt}: standard error", ferr, stderr)
    with open(target, "rb") as f:
        tw.check(f"{fmt}: the file holds what standard output gets", f.read() == stdout, f"{len(stdout)} bytes")
    os.remove(target)

# A failed run names nothing and leaves no staged file.
target = os.path.join(out_dir, "failed.json")
status, _, err = tw.run("inspect", "--format", "json", "--max-parts", "3000", "--output", target, box)
tw.equal("a failed record: status", status, 3)
tw.check("a failed record: the error last", err.endswith(b"tarnwick: MIME part count exceeds configured maximum\n"),
         err[-200:])
tw.equal("a failed record: nothing in the directory", entries(), [])

# A name already taken is refused after the run's closing lines, and keeps
# its content.
taken = os.path.join(out_dir, "taken.json")
with open(taken, "wb") as f:
    f.write(b"kept")
status, _, err = tw.run("inspect", "--format", "json", "--max-messages", "2", "--output", taken, box)
tw.equal("a taken name: status", status, 3)
tw.equal("a taken name: the lines", err, b"Tarnwick summary: attempted=2, succeeded=2, failed=0\n"
         b"tarnwick: Refusing to overwrite existing file: " + taken.encode() + b"\n")
with open(taken, "rb") as f:
    tw.equal("a taken name: its content kept", f.read(), b"kept")
os.remove(taken)

# A file system that takes no more: the write fails and ends the run, and
# the staged file goes with it. A small tmpfs needs root to mount.
full = os.path.join(work, "full")
os.mkdir(full)
mounted = os.geteuid() == 0 and shutil.which("mount") is not None and subprocess.run(
    ["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", full], capture_output=True).returncode == 0
if mounted:
    try:
        target = os.path.join(full, "report.json")
        status, _, err = tw.run("inspect", "--format", "json", "--output", target, box)
        tw.equal("a full file system: status", status, 3)
        tw.equal("a full file system: the failure alone", err,
                 b"tarnwick: Failed while writing output file: " + target.encode() + b" (error 28)\n")
        tw.equal("a full file system: nothing left", os.listdir(full), [])
    finally:
        subprocess.run(["umount", full], capture_output=True)
else:
    tw.skip("a small file system to fill needs root and mount")

# Peak memory: the report file costs no more than standard output.
if os.access(tw.TIME, os.X_OK) and shutil.which("taskset") is not None:
    with open(tw.BIN, "rb") as binary:
        sanitized = any(marker in binary.read() for marker in (b"__asan_init", b"__tsan_init"))
    if sanitized:
        tw.skip("a sanitizer's allocator decides the peak")
    else:
        def peak(pin, *output):
            peak_file = os.path.join(work, "peak")
            command = [tw.TIME, "-f", "%M", "-o", peak_file] + (["taskset", "-c", "0"] if pin else [])
            proc = subprocess.run(command + [tw.BIN, "inspect", "--format", "json", *output, box],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                  timeout=300)
            tw.equal("peak run: status", proc.returncode, 0)
            with open(peak_file) as f:
                return int(f.read().split()[-1]) * 1024

        target = os.path.join(out_dir, "peak.json")
        for pin, label in ((True, "one CPU"), (False, "every CPU")):
            to_stdout = peak(pin)
            to_file = peak(pin, "--overwrite", "--output", target)
            report = os.path.getsize(target)
            print(f"{label}: {to_stdout >> 20} MiB to standard output, {to_file >> 20} MiB to a file "
                  f"of {report >> 20} MiB")
            tw.check(f"{label}: the report file peaks within standard output's and 16 MiB",
                     to_file <= to_stdout + (16 << 20), f"{to_file >> 20} MiB against {to_stdout >> 20} MiB")
else:
    tw.skip("needs /usr/bin/time and taskset")
tw.finish()
