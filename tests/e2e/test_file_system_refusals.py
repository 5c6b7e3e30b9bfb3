"""save, extract and inspect --output where the file system or a limit
refuses what the writer asks of it.

Usage: test_file_system_refusals.py TARNWICK [GROUP]. "links" and the three
"links_sweep_*" groups: every link refused with each errno (a preload
stands for the file system), with and without unnamed files: a refusal that means the file system has no links
falls back to a hidden name and a checked rename and writes every file; one
that a rename would meet too fails the file, and nothing hidden is left.
"overwrite": the check after a replacing rename forced to fail, where the
file system can exchange two names and where it cannot. "file_size": a save
under ulimit -f, which fails the record that meets the limit."""
import errno
import os
import resource
import subprocess
import sys

from tw import BIN, check, equal, skip_all, temp_dir, finish

SHIM = os.environ.get("TARNWICK_NO_TMPFILE", "")
REFUSAL = os.environ.get("TARNWICK_LINK_REFUSAL", "")
if not (SHIM and os.path.exists(SHIM) and REFUSAL and os.path.exists(REFUSAL)):
    skip_all("the preloaded stand-ins are not built")
with open(BIN, "rb") as binary:
    SANITIZED = b"__asan_init" in binary.read()

group = sys.argv[2] if len(sys.argv) > 2 else None
work = temp_dir()

# Three records of three attachments each.
mbox = os.path.join(work, "three.mbox")
with open(mbox, "wb") as handle:
    for index in range(1, 4):
        parts = b"".join(b"--b\nContent-Type: application/octet-stream\nContent-Disposition: attachment; "
                         b"filename=\"f%d-%d.bin\"\n\n%s\n" % (index, number, b"x%d%d" % (index, number) * 50)
                         for number in range(3))
        handle.write(b"From a@example.com Mon Jan  1 00:00:00 2024\nSubject: files %d\nMIME-Version: 1.0\n"
                     b"Content-Type: multipart/mixed; boundary=b\n\n%s--b--\n\n" % (index, parts))
single = os.path.join(work, "one.eml")
with open(single, "wb") as handle:
    handle.write(b"Subject: one\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n--b\n"
                 b"Content-Type: text/plain\n\nhello\n--b\nContent-Type: application/octet-stream\n"
                 b"Content-Disposition: attachment; filename=\"a.bin\"\n\npayload\n--b--\n")


def tree(top):
    """Every entry beneath `top` with its content (None for a folder)."""
    found = {}
    for root, dirs, names in os.walk(top):
        for name in dirs:
            found[os.path.relpath(os.path.join(root, name), top)] = None
        for name in names:
            with open(os.path.join(root, name), "rb") as handle:
                found[os.path.relpath(os.path.join(root, name), top)] = handle.read()
    return found


def hidden(found):
    return [path for path in found if os.path.basename(path).startswith(".")]


def preload_env(*libraries, **extra):
    env = dict(os.environ, LD_PRELOAD=" ".join(libraries), **extra)
    if SANITIZED:
        env["ASAN_OPTIONS"] = "verify_asan_link_order=0:detect_leaks=0"
    return env


def run(args, env=None, limit=None, cwd=None):
    proc = subprocess.run([BIN, *args], capture_output=True, timeout=60, env=env, cwd=cwd, preexec_fn=limit)
    return proc.returncode, proc.stdout.decode(), proc.stderr.decode()


def commands(place):
    """Each command with the folder it writes into."""
    return [("save", ["save", mbox, "--attachments", os.path.join(place, "out")]),
            ("extract", ["extract", mbox, "--part", "2", "--output", os.path.join(place, "out")]),
            ("extract one", ["extract", single, "--part", "2", "--output", os.path.join(place, "out", "a.bin")]),
            ("inspect", ["inspect", mbox, "--output", os.path.join(place, "out", "report.json")])]


# What a file system without links answers, and what a rename would be
# refused with as well; every other errno only has to end cleanly.
NO_LINKS = {errno.ENOSYS, errno.EOPNOTSUPP, errno.EMLINK, errno.EPERM, errno.ENOENT}
FAILS = {errno.EROFS, errno.EACCES, errno.ENOSPC, errno.EDQUOT}
if group is None or group.startswith("links"):
    normal = {}
    for name, args in commands(os.path.join(work, "normal")):
        status, out, err = run(args)
        equal(name + " without a preload", status, 0)
        normal[name] = (out.replace(os.path.join(work, "normal"), "{place}"), tree(os.path.join(work, "normal")))
        os.rename(os.path.join(work, "normal"), os.path.join(work, "normal-" + name.replace(" ", "-")))
    # The table: each command under the errnos named, on a file system
    # without unnamed files (a FUSE mount), with them (the descriptor copied
    # under a hidden name), and without renameat2 flags either. The sweeps:
    # every errno there is, in three groups, for save and inspect.
    table = sorted(NO_LINKS | FAILS | {errno.EIO})
    cases = []
    if group in (None, "links"):
        cases += [(code, "no unnamed files", [SHIM, REFUSAL], {}, None) for code in table]
        cases += [(code, "unnamed files", [REFUSAL], {}, None) for code in table]
        # A FUSE daemon without a link operation may have no renameat2
        # flags either: the name is checked free just before a plain rename.
        cases += [(code, "no unnamed files, no rename flags", [SHIM, REFUSAL], {"TARNWICK_NO_EXCHANGE": "2"}, None)
                  for code in sorted(NO_LINKS)]
    for part, codes in (("links_sweep_1", range(1, 46)), ("links_sweep_2", range(46, 91)),
                        ("links_sweep_3", range(91, 134))):
        if group in (None, part):
            cases += [(code, "no unnamed files", [SHIM, REFUSAL], {}, ("save", "inspect")) for code in codes]
    for code, kind, libraries, extra, only in cases:
        env = preload_env(*libraries, TARNWICK_LINK_ERRNO=str(code), **extra)
        for name, args in commands(os.path.join(work, "p")):
            if only is not None and name not in only:
                continue
            label = f"{name}, {kind}, links refused with {errno.errorcode.get(code, code)}"
            status, out, err = run(args, env)
            found = tree(os.path.join(work, "p"))
            check(label + ": nothing hidden left", not hidden(found), hidden(found))
            written = (status, out.replace(os.path.join(work, "p"), "{place}"), found) == (0, *normal[name])
            if code in NO_LINKS:
                check(label + ": every file written", written, (status, err[-300:]))
            elif code in FAILS:
                check(label + ": the file fails with its reason",
                      status == 3 and f"(error {code})" in err and not written, (status, err[-300:]))
            elif code == errno.EEXIST:
                check(label + ": the name taken", status == 3 and "Refusing to overwrite existing file" in err,
                      (status, err[-300:]))
            else:
                check(label + ": written, or failed with its reason",
                      written or (status == 3 and f"(error {code})" in err), (status, err[-300:]))
            subprocess.run(["rm", "-rf", os.path.join(work, "p")], check=True)

if group in (None, "overwrite"):
    for kind, extra in (("exchanged", {}), ("no exchange", {"TARNWICK_NO_EXCHANGE": "1"})):
        place = os.path.join(work, "replaced-" + kind.replace(" ", "-"))
        out = os.path.join(place, "out")
        equal(kind + ": the first save", run(["save", mbox, "--attachments", out])[0], 0)
        before = tree(out)
        for path in before:
            if before[path] is not None:
                with open(os.path.join(out, path), "wb") as handle:
                    handle.write(b"EXISTING " + path.encode())
        before = tree(out)
        status, printed, err = run(["save", mbox, "--attachments", out, "--overwrite", "--continue-on-error"],
                                   preload_env(REFUSAL, TARNWICK_SWAP_HIDDEN="1", **extra))
        # The decoys are the racer's: they keep the hidden names they took.
        after = tree(out)
        decoys = {path: data for path, data in after.items() if data == b"DECOY"}
        after = {path: data for path, data in after.items() if path not in decoys}
        lines = [line for line in err.splitlines() if line.startswith("Record ")]
        equal(kind + ": every record refused", (status, printed, len(lines)), (3, "", 3))
        check(kind + ": a refusal names the mismatch",
              all("final name mismatch" in line for line in lines), lines)
        if kind == "exchanged":
            equal(kind + ": every existing file kept as it was", after, before)
        else:
            # Without an exchange the rename has replaced the file before
            # the check: the message says so, and the decoy is taken away.
            check(kind + ": a refusal says the file was replaced",
                  all("was replaced" in line for line in lines), lines)
            check(kind + ": no decoy keeps a name", not decoys, sorted(decoys))
        check(kind + ": nothing hidden left", not hidden(after), hidden(after))

if group in (None, "file_size"):
    big = os.path.join(work, "big.mbox")
    with open(big, "wb") as handle:
        for index in range(1, 6):
            body = b"".join(b"%07d\n" % line for line in range(index * 20000, index * 20000 + 30000))
            handle.write(b"From a@example.com Mon Jan  1 00:00:00 2024\nSubject: big %d\nMIME-Version: 1.0\n"
                         b"Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n"
                         b"Content-Disposition: attachment; filename=\"small.txt\"\n\nsmall %d\n--b\n"
                         b"Content-Type: text/plain\nContent-Disposition: attachment; filename=\"big.txt\"\n\n"
                         % (index, index) + body[:index * 60000] + b"\n--b--\n\n")

    def file_limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (200000, 200000))

    for kind, env in (("unnamed files", None), ("no unnamed files", preload_env(SHIM))):
        for go_on in ([], ["--continue-on-error"]):
            label = kind + (", go on" if go_on else "")
            out = os.path.join(work, "sized")
            status, printed, err = run(["save", big, "--attachments", out, *go_on], env, file_limit)
            found = tree(out)
            files = sorted(path for path, data in found.items() if data is not None)
            paths = printed.splitlines()
            equal(label + ": status and message", (status, "Failed while writing output file: " in err,
                                                   f"(error {errno.EFBIG})" in err), (3, True, True))
            equal(label + ": the paths printed are the files written",
                  sorted(os.path.relpath(path, out) for path in paths), files)
            check(label + ": every file whole", all(len(found[path]) < 200000 for path in files), files)
            check(label + ": nothing hidden left", not hidden(found), hidden(found))
            equal(label + ": the first record's files written", len(paths) >= 2, True)
            check(label + ": the summary counts every file printed", f"attachments_saved={len(paths)}\n" in err,
                  err[-300:])
            subprocess.run(["rm", "-rf", out], check=True)

finish()
