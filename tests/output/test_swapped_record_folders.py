"""save and bulk extract while another process swaps each new record folder
out of the folder the user named (RENAME_EXCHANGE, no link involved): no file
is left outside it, each record is either written inside or failed with the
containment error, the summary counts match, and every printed path names a
file that is there.

usage: test_swapped_record_folders.py TARNWICK RECORD_SWAPPER"""
import base64
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import tw  # noqa: E402
from tw import check, equal, temp_dir, finish, skip  # noqa: E402

SWAPPER = sys.argv[2]
RECORDS = 12
# Large enough that writing one takes longer than the swapper needs to
# react to its folder, small enough to keep the run short.
ATTACHMENT = 1 << 20


def message(i):
    payload = base64.encodebytes(bytes([i]) * ATTACHMENT)
    return (f"Subject: record {i}\nContent-Type: multipart/mixed; boundary=b\n\n--b\n"
            f"Content-Type: application/pdf; name=\"r{i}.pdf\"\nContent-Disposition: attachment\n"
            f"Content-Transfer-Encoding: base64\n\n").encode() + payload + b"--b--\n"


def files_under(top):
    found = []
    for root, _dirs, names in os.walk(top):
        found += [os.path.join(root, name) for name in names]
    return sorted(found)


def swapped(log):
    """record folder name -> (slot, "early" or "late") from the swapper's log."""
    result = {}
    with open(log) as f:
        for line in f:
            name, slot, how = line.split()[:3]
            result[name] = (slot, how)
    return result


def run_with_swapper(name, work, args, folder):
    outside = os.path.join(work, name + "-outside")
    os.makedirs(folder)
    os.makedirs(outside)
    log = os.path.join(work, name + ".log")
    racer = subprocess.Popen([SWAPPER, folder, outside, log, "60"], stdout=subprocess.PIPE)
    try:
        check(name + " swapper ready", racer.stdout.readline() == b"ready\n")
        status, out, err = tw.run(*args)
    finally:
        racer.terminate()
        racer.wait(timeout=10)
    return status, out.decode(), err.decode(), outside, swapped(log)


def check_run(name, status, out, err, folder, outside, swaps, counter):
    lines = err.splitlines()
    summary = lines[-1] if lines else ""
    m = re.fullmatch(r"Tarnwick summary: attempted=(\d+), succeeded=(\d+), failed=(\d+), " + counter + r"=(\d+)",
                     summary)
    check(name + " summary line", m is not None, summary)
    if m is None:
        return False
    attempted, succeeded, failed, written = map(int, m.groups())
    failures = lines[:-1]
    printed = out.splitlines()
    equal(name + " attempted", attempted, RECORDS)
    equal(name + " counts add up", succeeded + failed, attempted)
    equal(name + " one failure line a failed record", len(failures), failed)
    equal(name + " one printed path a written file", len(printed), written)
    equal(name + " one file a succeeded record", written, succeeded)
    equal(name + " status", status, 3 if failed else 0)
    for line in failures:
        check(name + " failure is the containment error",
              re.fullmatch(r"Record \d+ failed: Output containment violation: .* resolved outside its root "
                           r"\(handle landed at .*\)", line), line)

    late = {slot for slot, how in swaps.values() if how == "late"}
    early = [record for record, (_slot, how) in swaps.items() if how == "early"]
    for path in printed:
        record = os.path.relpath(path, folder).split(os.sep)[0]
        if swaps.get(record, ("", "early"))[1] == "late":
            continue  # the swapper moved the finished file out itself
        check(name + " printed path names a file inside", os.path.isfile(path), path)
    for path in files_under(outside):
        slot = os.path.relpath(path, outside).split(os.sep)[0]
        check(name + " no file written outside", slot in late, path)
    if not early:
        # Which record the swapper catches depends on the machine's timing; a
        # writer that names its staged content at once may outrun it in one
        # run. The test skips only when no run was raced at all.
        print(f"note: {name}: the swapper was never quicker than the writer")
    return bool(early)


work = temp_dir()
box = os.path.join(work, "big.mbox")
with open(box, "wb") as f:
    for i in range(1, RECORDS + 1):
        f.write(b"From a Tue Dec 15 09:00:00 2026\n" + message(i) + b"\n")
maildir = os.path.join(work, "Maildir")
for sub in ("cur", "new", "tmp"):
    os.makedirs(os.path.join(maildir, sub))
for i in range(1, RECORDS + 1):
    with open(os.path.join(maildir, "cur", f"{i:04d}.host:2,S"), "wb") as f:
        f.write(message(i))

raced = False
for name, source in (("mbox", box), ("maildir", maildir)):
    folder = os.path.join(work, name + "-saved")
    result = run_with_swapper("save " + name, work,
                              ["save", source, "--attachments", folder, "--continue-on-error"], folder)
    raced |= check_run("save " + name, *result[:3], folder, *result[3:], "attachments_saved")

folder = os.path.join(work, "extracted")
result = run_with_swapper("extract", work,
                          ["extract", box, "--part", "1", "--output", folder, "--continue-on-error"], folder)
raced |= check_run("extract", *result[:3], folder, *result[3:], "parts_extracted")
# The hidden names: each is swapped for a hard link to a file outside as it
# appears. A replacing save (--overwrite) holds one for its rename only;
# where there are no unnamed files (the O_TMPFILE shim) every file has one
# while it is written. No file is ever named that is the outside file.
victim = os.path.join(work, "victim")
with open(victim, "wb") as f:
    f.write(b"VICTIM")
shim = os.environ.get("TARNWICK_NO_TMPFILE", "")
cases = [("overwrite", ["--overwrite"], {})]
if shim and os.path.exists(shim):
    cases.append(("no unnamed files", [], {"LD_PRELOAD": shim,
                                           "ASAN_OPTIONS": "verify_asan_link_order=0:detect_leaks=0"}))
for name, extra, env in cases:
    folder = os.path.join(work, "names-" + name.replace(" ", "-"))
    os.makedirs(folder)
    args = ["save", box, "--attachments", folder, "--continue-on-error", *extra]
    existing = []
    if extra:
        # The files the replacing run replaces: whatever a swap does, each
        # keeps its name and holds either what it held or what was written.
        existing = tw.run(*args)[1].decode().splitlines()
    log = os.path.join(work, "names.log")
    racer = subprocess.Popen([SWAPPER, "--names", folder, victim, log, "60"], stdout=subprocess.PIPE)
    try:
        check(name + " name swapper ready", racer.stdout.readline() == b"ready\n")
        proc = subprocess.run([tw.BIN, *args], capture_output=True, timeout=120, env=dict(os.environ, **env))
    finally:
        racer.terminate()
        racer.wait(timeout=10)
    with open(log) as f:
        swaps = [line for line in f if line.endswith(" swapped\n")]
    printed = proc.stdout.decode().splitlines()
    for path in printed:
        with open(path, "rb") as f:
            check(name + ": a printed file holds what was written", f.read() != b"VICTIM", path)
        check(name + ": a printed file is no link to the outside", os.stat(path).st_ino != os.stat(victim).st_ino,
              path)
    for line in proc.stderr.decode().splitlines()[:-1]:
        check(name + ": a failure is the name mismatch",
              "Refusing to write through a link or reparse point (final name mismatch)" in line, line)
    for path in existing:
        check(name + ": an existing file keeps its name", os.path.isfile(path) and not os.path.islink(path), path)
        if os.path.isfile(path):
            with open(path, "rb") as f:
                check(name + ": an existing file holds a written content", f.read() != b"VICTIM", path)
    with open(victim, "rb") as f:
        equal(name + ": the outside file unchanged", f.read(), b"VICTIM")
    equal(name + ": every record accounted for", len(printed) + len(proc.stderr.decode().splitlines()[:-1]),
          RECORDS)
    print(f"note: {name}: {len(swaps)} hidden names swapped")
    raced |= bool(swaps)

if not raced:
    skip("the swapper was never quicker than the writer")

finish()
