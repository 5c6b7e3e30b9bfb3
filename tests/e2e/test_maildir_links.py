"""A Maildir from elsewhere cannot make the tool read a file outside it: links
out of the tree are skipped with and without --recursive, a link that stays
inside is taken by the walk, and every other record is read, in every
report format."""
import csv
import io
import json
import os
import subprocess

from tw import BIN, check, equal, finish, temp_dir

work = temp_dir()
box = os.path.join(work, "box")
SECRET = b"analyst-only: do not print"


def put(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


put(os.path.join(work, "secret.txt"), SECRET + b"\n")
put(os.path.join(box, "cur", "1:2,S"), b"Subject: one\n\nbody\n")
put(os.path.join(box, "new", "2"), b"Subject: two\n\nbody\n")
put(os.path.join(box, "store", "kept"), b"Subject: kept inside\n\nbody\n")
os.symlink(os.path.join(work, "secret.txt"), os.path.join(box, "cur", "abs-out"))
os.symlink("../../secret.txt", os.path.join(box, "cur", "rel-out"))
os.symlink("../store/kept", os.path.join(box, "cur", "rel-in"))
os.symlink(work, os.path.join(box, "new", "dir-out"))
# Below the root only the recursive walk looks, and it names links out of
# the tree in words of its own.
put(os.path.join(box, "deep", "new", "3"), b"Subject: three\n\nbody\n")
os.symlink("../../../secret.txt", os.path.join(box, "deep", "new", "deep-out"))


def inspect(fmt, recursive):
    args = [BIN, "inspect", "--format", fmt] + (["--recursive"] if recursive else []) + [box]
    proc = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    return proc.returncode, proc.stdout, proc.stderr


def keys_of(fmt, out):
    """The source keys of the message records, read by an independent parser."""
    if fmt == "jsonl":
        return [json.loads(line)["source_key"] for line in out.splitlines()
                if json.loads(line)["record_type"] == "message"]
    if fmt == "json":
        return [r["source_key"] for r in json.loads(out) if r["record_type"] == "message"]
    if fmt == "csv":
        rows = list(csv.DictReader(io.StringIO(out.decode(), newline="")))
        return [r["source_key"] for r in rows if r["record_type"] == "message"]
    if fmt == "xml":
        lint = subprocess.run(["xmllint", "--xpath", "//message/source-key/text()", "-"], input=out,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        check("xml parses", lint.returncode == 0, lint.stderr)
        # One key per message: every key here ends in a line break from its
        # own element, so the text nodes are joined with none.
        return [k for k in subprocess.run(
            ["xmllint", "--xpath", "//message/source-key", "-"], input=out,
            stdout=subprocess.PIPE).stdout.decode().replace("<source-key>", "").split("</source-key>") if k.strip()]
    return [line[len(b"Source key: "):].decode() for line in out.splitlines() if line.startswith(b"Source key: ")]


skipped = "tarnwick: warning: skipping Maildir link/reparse entry: "
outside = "tarnwick: warning: skipping Maildir link outside the tree: "
listing = [skipped + os.path.join(box, "cur", name) for name in ("abs-out", "rel-in", "rel-out")]
listing.append(skipped + os.path.join(box, "new", "dir-out"))
# One warning for each link, however many listings come across it.
cases = [
    (False, ["cur/1:2,S", "new/2"], listing),
    (True, ["cur/1:2,S", "store/kept", "deep/new/3", "new/2"],
     listing + [outside + os.path.join(box, "deep", "new", "deep-out")]),
]
for recursive, keys, warnings in cases:
    for fmt in ("text", "json", "jsonl", "csv", "xml"):
        name = f"{fmt}{' --recursive' if recursive else ''}"
        status, out, err = inspect(fmt, recursive)
        equal(name + ": status", status, 0)
        check(name + ": nothing of the outside file", SECRET not in out and SECRET not in err, out)
        check(name + ": no outside name", b"secret.txt" not in out and b"../" not in out, out)
        equal(name + ": every other record", [k.strip() for k in keys_of(fmt, out)], keys)
        equal(name + ": warnings", [line for line in err.decode().splitlines() if "warning" in line], warnings)

finish()
