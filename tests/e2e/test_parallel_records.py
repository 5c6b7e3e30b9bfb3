"""The record run on every CPU gives byte for byte what one CPU gives: standard
output, standard error, written files and exit status, over a synthetic mbox
and Maildir with failing and oversized records, every format, save and
extract, and every way a run stops early.

Usage: test_parallel_records.py TARNWICK [GROUP]: a group (inspect_mbox,
inspect_maildir, files_mbox, files_maildir, nested, reports, refusals) runs its cases
alone, so that the groups run side by side; none runs them all."""
import atexit
import base64
import json
import os
import re
import shutil
import subprocess
import sys

from tw import BIN, check, equal, equal_runs, skip_all, temp_dir, finish

# A sanitizer tree is there for memory errors and races, not for the many
# ways of a run: with TARNWICK_PARALLEL_SHARE=small (its build sets it) one
# case of each kind runs, over the mbox only and against every CPU only, and
# the allowance case over fewer records.
small = os.environ.get("TARNWICK_PARALLEL_SHARE") == "small"
group = sys.argv[2] if len(sys.argv) > 2 else None


def wanted(name):
    return group is None or group == name

here = os.path.dirname(os.path.abspath(__file__))
generator = os.path.join(here, "..", "..", "bench", "gen_mail.py")
if shutil.which("taskset") is None:
    skip_all("no taskset")

work = temp_dir()
atexit.register(shutil.rmtree, work, ignore_errors=True)
mbox = os.path.join(work, "synthetic.mbox")
maildir = os.path.join(work, "maildir")
subprocess.run([sys.executable, generator, mbox, "2", "--maildir", maildir], check=True, capture_output=True)
# A link the Maildir walk skips with a warning, in the middle of the records.
names = sorted(os.listdir(os.path.join(maildir, "cur")))
os.symlink("/nonexistent", os.path.join(maildir, "cur", names[len(names) // 2] + "-link"))

cpus = len(os.sched_getaffinity(0))
# The elapsed time in the budget line is the one thing two runs never share.
elapsed = re.compile(rb"elapsed_ms=\d+")


def snapshot(directory):
    """Every file under `directory` with its bytes."""
    files = {}
    for root, _, entries in os.walk(directory):
        for entry in entries:
            path = os.path.join(root, entry)
            with open(path, "rb") as handle:
                files[os.path.relpath(path, directory)] = handle.read()
    return files


def run(pin, args, stdout_path=None, occupied=()):
    """One run, pinned to the CPUs `pin` names or free; its status, streams
    and files. `occupied` names files under the output directory that exist
    before the run, so that writing them is refused."""
    out_dir = os.path.join(work, "out-" + (pin or "all"))
    shutil.rmtree(out_dir, ignore_errors=True)
    os.mkdir(out_dir)
    for name in occupied:
        os.makedirs(os.path.dirname(os.path.join(out_dir, name)), exist_ok=True)
        with open(os.path.join(out_dir, name), "wb") as handle:
            handle.write(b"here first\n")
    argv = [a.replace("{out}", out_dir) for a in args]
    command = (["taskset", "-c", pin] if pin else []) + [BIN, *argv]
    if stdout_path is not None:
        with open(stdout_path, "wb") as sink:
            proc = subprocess.run(command, stdout=sink, stderr=subprocess.PIPE, timeout=120)
        stdout = b""
    else:
        proc = subprocess.run(command, capture_output=True, timeout=120)
        stdout = proc.stdout
    stdout = stdout.replace(out_dir.encode(), b"{out}")
    stderr = elapsed.sub(b"elapsed_ms=N", proc.stderr.replace(out_dir.encode(), b"{out}"))
    return proc.returncode, stdout, stderr, snapshot(out_dir)


def same(name, args, stdout_path=None, expect_status=None, occupied=()):
    one = run("0", args, stdout_path, occupied)
    # Two CPUs share them among more threads than that, and the committer
    # renders records there too.
    pins = [None] + (["0-1"] if cpus > 2 and not small else [])
    for pin in pins:
        every = run(pin, args, stdout_path, occupied)
        label = f"{name} ({pin or 'every'} CPU)"
        equal_runs(label, every, one)
    if expect_status is not None:
        equal(name + " expected status", one[0], expect_status)
    check(name + " says something", one[1] or one[2] or one[3], "empty run")


print(f"{cpus} CPUs")

# The corpus holds what the cases below lean on: enough records for the
# --records ranges, records over the size limit, multiparts past --max-parts,
# attachments in base64 and quoted-printable, and forwarded messages.
mix = subprocess.run([BIN, "inspect", "--format", "jsonl", "--compact", mbox], capture_output=True, timeout=120)
records = [json.loads(line) for line in mix.stdout.splitlines()]
kinds = set()
for record in records:
    stack = [record["root"]]
    while stack:
        part = stack.pop()
        kinds.add(part["mime_type"])
        if part["attachment"]:
            kinds.add("attachment " + part["transfer_encoding"])
        stack.extend(part["children"])
check("corpus: records", len(records) >= 60, len(records))
check("corpus: records over 20000 bytes", sum(r["raw_size"] > 20000 for r in records) >= 5, "too few")
check("corpus: records of more than 5 parts", sum(r["part_count"] > 5 for r in records) >= 5, "too few")
for kind in ("multipart/mixed", "multipart/alternative", "message/rfc822", "text/html", "attachment base64",
             "attachment quoted-printable"):
    check("corpus: " + kind, kind in kinds, sorted(kinds))
sources = (mbox,) if small else (mbox, maildir)
if small and group is not None and group.endswith("_maildir"):
    skip_all("a sanitizer's share runs the mbox only")


def source_group(kind, source):
    return kind + ("_maildir" if source == maildir else "_mbox")


cases = []
for source in sources:
    tag = os.path.basename(source)
    first = len(cases)
    for fmt in ("text", "json", "jsonl", "csv", "xml"):
        cases.append((f"{tag} {fmt}", ["inspect", "--format", fmt, source]))
    cases += [
        # Oversized records (the source's error) and records the parser refuses.
        (f"{tag} oversized, go on", ["inspect", "--format", "json", "--continue-on-error",
                                     "--max-message-bytes", "20000", source]),
        (f"{tag} failing, go on", ["inspect", "--format", "xml", "--continue-on-error", "--max-parts", "3",
                                   "--body-preview", source]),
        (f"{tag} failing, stop", ["inspect", "--format", "jsonl", "--max-parts", "3", source]),
        (f"{tag} oversized, stop", ["inspect", "--format", "csv", "--max-message-bytes", "20000", source]),
        (f"{tag} max messages", ["inspect", "--format", "json", "--max-messages", "17", source]),
        (f"{tag} records", ["inspect", "--format", "jsonl", "--records", "3-9,40-", "--max-messages", "20", source]),
        (f"{tag} input budget", ["inspect", "--format", "json", "--max-total-input-bytes", "300000", source]),
        (f"{tag} input budget, go on", ["inspect", "--format", "jsonl", "--continue-on-error",
                                        "--max-total-input-bytes", "300000", source]),
        (f"{tag} runtime budget", ["inspect", "--format", "jsonl", "--max-runtime-ms", "600000", source]),
        (f"{tag} collected output", ["inspect", "--format", "json", "--continue-on-error", "--max-parts", "3",
                                     "--output", "{out}/report.json", source]),
        (f"{tag} analyses", ["inspect", "--format", "jsonl", "--html-inventory", "--calendar",
                             "--regex", "invoice|[0-9]{4}", "--auth-analysis", "--secure-mail", source]),
        (f"{tag} save", ["save", "--attachments", "{out}", source]),
        (f"{tag} save budget", ["save", "--attachments", "{out}", "--continue-on-error",
                                "--max-total-saved-bytes", "200000", source]),
        (f"{tag} save budget, stop", ["save", "--attachments", "{out}", "--max-total-saved-bytes", "200000", source]),
        (f"{tag} extract", ["extract", "--part", "1", "--output", "{out}", "--continue-on-error", source]),
    ]
    # save and extract stop at the record a one-CPU run stops at, with the
    # files of the records before it and none of those after. Most stops
    # come late in the run, while the records after them are already parsed.
    for command, target in (("save", "--attachments"), ("extract", "--output")):
        # Every record has a part 0; many have no part 2.
        base = [command, target, "{out}"] + (["--part", "0"] if command == "extract" else [])
        saved = "600000" if command == "save" else "12000"  # about half of what the run writes
        cases += [
            (f"{tag} {command}", base + [source]),
            (f"{tag} {command} failing, stop", base + ["--records", "30-", "--max-parts", "5", source]),
            (f"{tag} {command} failing, go on", base + ["--continue-on-error", "--max-parts", "5", source]),
            (f"{tag} {command} oversized, go on", base + ["--continue-on-error", "--max-message-bytes", "20000",
                                                        source]),
            (f"{tag} {command} oversized, stop", base + ["--records", "20-", "--max-message-bytes", "20000",
                                                       source]),
            (f"{tag} {command} max messages", base + ["--records", "5-", "--max-messages", "37", source]),
            (f"{tag} {command} input budget", base + ["--max-total-input-bytes", "1200000", source]),
            (f"{tag} {command} input budget, go on", base + ["--continue-on-error", "--max-total-input-bytes",
                                                           "1200000", source]),
            (f"{tag} {command} saved budget", base + ["--max-total-saved-bytes", saved, source]),
            (f"{tag} {command} saved budget, go on", base + ["--continue-on-error", "--max-total-saved-bytes",
                                                           saved, source]),
            (f"{tag} {command} runtime budget", base + ["--max-runtime-ms", "600000", source]),
        ]
    cases += [
        (f"{tag} extract missing part, stop", ["extract", "--part", "2", "--output", "{out}", "--records", "30-",
                                               source]),
        (f"{tag} extract missing part, go on", ["extract", "--part", "2", "--raw", "--output", "{out}",
                                                "--continue-on-error", source]),
    ]
    cases[first:] = [(name, args, source_group("inspect" if args[0] == "inspect" else "files", source))
                     for name, args in cases[first:]]
if small:
    # One of each way a record fails or the run stops, for each command.
    kept = ("json", "xml", "failing, go on", "failing, stop", "oversized, go on", "collected output", "analyses",
            "saved budget", "max messages", "extract missing part, stop")
    cases = [case for case in cases if case[0].endswith(kept) or case[0].split(" ", 1)[1] in ("save", "extract")]
for name, args, kind in cases:
    if wanted(kind):
        same(name, args)


def printed_paths(args):
    """The files a one-CPU run writes, in the order it prints them."""
    scratch = os.path.join(work, "scratch")
    shutil.rmtree(scratch, ignore_errors=True)
    os.mkdir(scratch)
    argv = [a.replace("{out}", scratch) for a in args]
    proc = subprocess.run(["taskset", "-c", "0", BIN, *argv], capture_output=True, timeout=120)
    return [os.path.relpath(line.decode(), scratch) for line in proc.stdout.splitlines()]


# Messages whose nested quoted-printable parts decode to many times their
# size, behind a record that is slow to parse: the messages kept for the
# committer outgrow the pipeline's byte allowance, and it goes on one record
# at a time.
nested = os.path.join(work, "nested.mbox")
with open(nested, "wb") as handle:
    envelope = b"From a@example.com Mon Jan  1 00:00:00 2024\n"
    handle.write(envelope + b"Subject: large\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n"
                 b"--b\nContent-Type: application/octet-stream\nContent-Disposition: attachment; filename=a.bin\n"
                 b"Content-Transfer-Encoding: base64\n\n" + base64.encodebytes(bytes(range(256)) * 65536) +
                 b"\n--b--\n\n")
    body = b"Subject: inner\nContent-Disposition: attachment; filename=inner.txt\n\n" + b"abcdefghij" * 7 * 1500
    for level in range(60):
        body = (b"Subject: level %d\nContent-Type: message/rfc822\nContent-Transfer-Encoding: quoted-printable\n\n"
                % level) + body
    for index in range(12 if small else 40):
        handle.write(envelope + body + b"\n\n")
for name, args in [] if not wanted("nested") else [
    ("nested save", ["save", "--attachments", "{out}", nested]),
    # The budget runs out part way through the records.
    ("nested save, saved budget", ["save", "--attachments", "{out}", "--max-total-saved-bytes",
                                   "17300000" if small else "18350000", nested]),
    ("nested extract", ["extract", "--part", "0", "--output", "{out}", nested]),
]:
    same(name, args)

# Records of 3.4 MB reports between runs of tiny ones: their report buffers go
# round in order, a record waiting for one that a record before it holds.
# Every fourth header is over the limit, so a record that asked for a buffer
# fails before it takes one; and the run stops while some wait.
reports = os.path.join(work, "reports.mbox")
with open(reports, "wb") as handle:
    for index in range(8 if small else 24):
        size = 420_000 if index % 4 == 3 else 285_000
        handle.write(envelope + b"Subject: control %d\nX-Ctl: " % index + b"\x01" * size + b"\n\nbody\n\n")
        for tiny in range(40):
            handle.write(envelope + b"Subject: tiny %d %d\n\nhello\n\n" % (index, tiny))
report_args = ["inspect", "--format", "jsonl", "--raw-headers", "--max-header-bytes", "400000"]
if wanted("reports"):
    same("large reports", report_args + ["--continue-on-error", reports], expect_status=3)
    same("large reports, stop at the first failure", report_args + [reports], expect_status=3)
if wanted("reports") and os.path.exists("/dev/full"):
    same("large reports, full stdout", report_args + ["--continue-on-error", reports], stdout_path="/dev/full",
         expect_status=3)

# A file that is there already is refused: the run stops at its record, or
# names the record and goes on, as on one CPU.
for source in sources if wanted("refusals") else ():
    tag = os.path.basename(source)
    for command, target in (("save", "--attachments"), ("extract", "--output")):
        base = [command, target, "{out}"] + (["--part", "0"] if command == "extract" else [])
        written = printed_paths(base + ["--continue-on-error", source])
        check(f"{tag} {command} writes files", len(written) > 10, str(written[:3]))
        taken = [written[len(written) * 2 // 3]]
        same(f"{tag} {command} refused file, stop", base + [source], occupied=taken, expect_status=3)
        same(f"{tag} {command} refused file, go on", base + ["--continue-on-error", source], occupied=taken,
             expect_status=3)

# Standard output that cannot be written.
if wanted("refusals") and os.path.exists("/dev/full"):
    for source in sources:
        same(os.path.basename(source) + " full stdout", ["inspect", "--format", "jsonl", source],
             stdout_path="/dev/full", expect_status=3)
        same(os.path.basename(source) + " save, full stdout", ["save", "--attachments", "{out}", source],
             stdout_path="/dev/full", expect_status=3)
        same(os.path.basename(source) + " extract, full stdout",
             ["extract", "--part", "0", "--output", "{out}", "--max-messages", "50", source],
             stdout_path="/dev/full", expect_status=3)

finish()
