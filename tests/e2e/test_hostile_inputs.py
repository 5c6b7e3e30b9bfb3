"""Inputs made to mislead or flood: a Maildir walk that meets directories it
cannot read, characters that reorder displayed text, and a warning flood seen
through every report format."""
import os
import shutil
import subprocess
import sys

from tw import BIN, check, equal, finish, parse_json, run, skip, skip_all, temp_dir

work = temp_dir()


def put(path, data=b"Subject: s\n\nbody\n"):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


# Root reads every directory: the walks run as root without the two
# capabilities that pass over permissions. They stay root, unlike a switch to
# nobody, so they can still enter the test's folder, whatever mode and owner
# the host gave TMPDIR.
if os.geteuid() == 0:
    DROP = "-dac_override,-dac_read_search"
    WALKER = ["setpriv", "--inh-caps=" + DROP, "--bounding-set=" + DROP, "--"] if shutil.which("setpriv") else None
else:
    WALKER = []


def walk(*args):
    return subprocess.run([*WALKER, BIN, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)


def unreadable(path):
    """Whether the walks meet "Permission denied" at path, as the test needs."""
    probe = subprocess.run([*WALKER, sys.executable, "-c", "import os, sys; os.listdir(sys.argv[1])", path],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)
    return probe.returncode != 0 and b"PermissionError" in probe.stderr


# ---- The recursive Maildir walk goes on past what it cannot read ----
box = os.path.join(work, "box")
put(os.path.join(box, "cur", "1:2,S"))
put(os.path.join(box, "a", "cur", "2"))
put(os.path.join(box, "locked", "cur", "3"))
put(os.path.join(box, "z", "new", "4"))
# A directory whose path is longer than the system allows to be opened. The
# walk opens each directory beneath the root by its path from there, and
# prints it joined to the root, so the levels are measured from the root's
# own length: the parent of the last level fits as a whole path, and the last
# level is too long even beneath the root, whatever TMPDIR is.
PATH_MAX = os.pathconf(work, "PC_PATH_MAX")
NAME_MAX = os.pathconf(work, "PC_NAME_MAX")
deep = os.path.join(box, "m")
# The parent's whole path takes at most PATH_MAX - 1 bytes.
room = PATH_MAX - 1 - len(deep.encode())
levels = []
while room >= 2:
    levels.append("d" * min(250, room - 1))
    room -= 1 + len(levels[-1])
levels.append("e" * NAME_MAX)
long_path = os.path.join(deep, *levels)
if len(os.path.relpath(long_path, box).encode()) < PATH_MAX:
    skip_all(f"TMPDIR is too long for the deep-path case ({len(box.encode())} bytes to the walk's root)")
os.makedirs(deep)
fd = os.open(deep, os.O_RDONLY)
for name in levels:
    os.mkdir(name, dir_fd=fd)
    nxt = os.open(name, os.O_RDONLY, dir_fd=fd)
    os.close(fd)
    fd = nxt
os.close(fd)
os.chmod(os.path.join(box, "locked"), 0)
if WALKER is None:
    why = "running as root, and no setpriv to drop the capabilities that read any directory"
elif not unreadable(os.path.join(box, "locked")):
    why = "a folder of mode 0 stays readable here, even without CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH"
else:
    why = None
if why:
    skip("the walks past unreadable folders: " + why)
else:
    proc = walk("inspect", "--recursive", "--format", "jsonl", "--compact", box)
    keys = [parse_json("walk record", line)["source_key"] for line in proc.stdout.splitlines()
            if line.startswith(b"{\"record_type\":\"message\"")]
    equal("walk status", proc.returncode, 0)
    equal("walk keys: mail on both sides of the failures is read", keys,
          ["a/cur/2", "cur/1:2,S", "z/new/4"])
    warnings = [line for line in proc.stderr.decode().splitlines() if "warning" in line]
    equal("walk warnings", warnings, [
        "tarnwick: warning: cannot read Maildir directory: " + os.path.join(box, "locked") + ": Permission denied",
        "tarnwick: warning: cannot read Maildir directory: " + long_path + ": File name too long",
    ])

    # A directory name that would drive or disguise the terminal is escaped.
    odd = os.path.join(work, "odd")
    put(os.path.join(odd, "cur", "1"))
    odd_dir = os.path.join(odd, "x\x1b[31m\u202egnp")
    os.makedirs(odd_dir)
    os.chmod(odd_dir, 0)
    proc = walk("inspect", "--recursive", "--format", "jsonl", "--compact", odd)
    equal("escaped walk warning", proc.stderr.split(b"\n")[0],
          b"tarnwick: warning: cannot read Maildir directory: " + odd.encode() +
          b"/x\\x1B[31m\\xE2\\x80\\xAEgnp: Permission denied")
os.chmod(os.path.join(box, "locked"), 0o755)

# ---- Characters that reorder displayed text ----
controls = "\u202e\u2066\u200e\u2028"
message = ("Subject: a" + controls + "b\nContent-Type: application/octet-stream\n"
           "Content-Disposition: attachment; filename=\"\u202egnp.exe\"\n\nMZ\n").encode()
eml = os.path.join(work, "bidi.eml")
put(eml, message)
escaped = b"\\xE2\\x80\\xAE\\xE2\\x81\\xA6\\xE2\\x80\\x8E\\xE2\\x80\\xA8"
status, out, _ = run("inspect", "--format", "text", eml)
check("text report escapes the subject", b"Subject: a" + escaped + b"b\n" in out, out)
check("text report escapes the file name", b"filename=\\xE2\\x80\\xAEgnp.exe," in out, out)
check("text report holds none raw", all(c.encode() not in out for c in controls), out)
status, out, _ = run("inspect", "--format", "json", eml)
record = parse_json("bidi json", out)
if record:
    equal("json keeps the subject", record["headers"][0]["value"], "a" + controls + "b")
    equal("json keeps the file name", record["root"]["filename"], "\u202egnp.exe")
status, out, _ = run("inspect", "--format", "xml", eml)
check("xml keeps the text", ("a" + controls + "b").encode() in out, out)
saved = os.path.join(work, "saved")
status, out, err = run("save", eml, "--attachments", saved)
equal("save status", status, 0)
equal("saved name", os.listdir(saved), ["part-0-_gnp.exe"])
equal("printed path", out, os.path.join(saved, "part-0-_gnp.exe").encode() + b"\n")
# A folder of the user's own is printed as it was given, so that the line
# names the file written; only the name taken from the message is made safe.
own = os.path.join(work, "own\x1b[1m")
status, out, err = run("save", eml, "--attachments", own)
equal("own folder: printed as given", (status, out), (0, os.path.join(own, "part-0-_gnp.exe").encode() + b"\n"))
check("own folder: the printed line opens the file", os.path.isfile(out.decode().rstrip("\n")), out)

# ---- A warning flood, through every format ----
flood = os.path.join(work, "flood.eml")
put(flood, b"From: a@example.com\n" + b"x\n" * 5000 + b"\nbody\n")
malformed = "Malformed header line without a field name and colon"
status, out, _ = run("inspect", "--format", "json", flood)
record = parse_json("flood json", out)
if record:
    equal("flood message warnings", record["warnings"], [malformed] * 1000 + ["4000 further warnings were omitted"])
    equal("flood part warnings", record["root"]["warnings"], record["warnings"])
# The text report shows the message's list and the part's, XML the part's.
for fmt, lists in (("text", 2), ("xml", 1)):
    status, out, _ = run("inspect", "--format", fmt, flood)
    equal(fmt + " flood status", status, 0)
    equal(fmt + " flood closing warnings", out.count(b"4000 further warnings were omitted"), lists)
    equal(fmt + " flood kept warnings", out.count(malformed.encode()), 1000 * lists)
# An mbox record's own warnings come first and share the message's cap.
mbox = os.path.join(work, "flood.mbox")
put(mbox, b"From a@b Sat Jan  1 00:00:00 2000\n" + b"Content-Length: x\n" * 1500 + b"x\n" * 700 +
    b"\nbody\n")
status, out, _ = run("inspect", "--format", "json", mbox)
records = parse_json("mbox flood json", out)
if records:
    equal("mbox flood warnings", records[0]["warnings"],
          ["Ignored invalid mbox Content-Length header"] * 1000 + ["1200 further warnings were omitted"])

shutil.rmtree(work, ignore_errors=True)
finish()
