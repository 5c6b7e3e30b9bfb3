"""A remote record run on every CPU gives byte for byte what one CPU gives:
standard output, standard error, written files and exit status, for IMAP and
POP3 against a Dovecot of the test's own, every format, failing records with
and without --continue-on-error, and the runs that stop early.

Usage: test_remote_parallel.py TARNWICK [imap|pop3]
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dovecot_fixture import DovecotServer, dovecot_unavailable  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from tw import check, skip_all, summary  # noqa: E402

TARNWICK = sys.argv[1]
# A protocol as the second argument runs its cases alone, beside the other's.
PROTOCOLS = (sys.argv[2],) if len(sys.argv) > 2 else ("imap", "pop3")
PASSWORD = "Parallel-7c2e-pw"
GENERATOR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench", "gen_mail.py")

def corpus(work):
    """About 90 messages of the synthetic corpus (multiparts, attachments,
    forwarded messages, encoded words, 8-bit bodies, one of over 256 KiB,
    read in ranges) with CRLF line endings, as a server holds them."""
    maildir = os.path.join(work, "maildir")
    subprocess.run([sys.executable, GENERATOR, os.path.join(work, "corpus.mbox"), "2", "--maildir", maildir,
                    "--seed", "11"], check=True, capture_output=True)
    raws = []
    for name in sorted(os.listdir(os.path.join(maildir, "cur"))):
        with open(os.path.join(maildir, "cur", name), "rb") as f:
            raws.append(f.read().replace(b"\r\n", b"\n").replace(b"\n", b"\r\n"))
    return raws


# A sanitizer's build (which sets TARNWICK_PARALLEL_SHARE=small) runs one
# format and one case of each kind of stop: the tree is there for memory
# errors and races, and every run there is many times slower.
SMALL = os.environ.get("TARNWICK_PARALLEL_SHARE") == "small"
SMALL_SHARE = {"json", "oversized, go on", "failing, stop", "records", "input budget", "save", "extract"}

# The elapsed time in the budget line is the one thing two runs never share.
ELAPSED = re.compile(rb"elapsed_ms=\d+")


def snapshot(directory):
    files = {}
    for root, _, entries in os.walk(directory):
        for entry in entries:
            path = os.path.join(root, entry)
            with open(path, "rb") as handle:
                files[os.path.relpath(path, directory)] = handle.read()
    return files


def run(work, pin, args):
    out_dir = os.path.join(work, "out-" + ("one" if pin else "all"))
    shutil.rmtree(out_dir, ignore_errors=True)
    os.mkdir(out_dir)
    argv = [a.replace("{out}", out_dir) for a in args]
    command = (["taskset", "-c", "0"] if pin else []) + [TARNWICK, *argv, "--timeout", "60"]
    env = dict(os.environ, TW_PASSWORD=PASSWORD)
    proc = subprocess.run(command, capture_output=True, env=env, timeout=300)
    stdout = proc.stdout.replace(out_dir.encode(), b"{out}")
    stderr = ELAPSED.sub(b"elapsed_ms=N", proc.stderr.replace(out_dir.encode(), b"{out}"))
    return proc.returncode, stdout, stderr, snapshot(out_dir)


def same(work, name, args, expect_status=None):
    one = run(work, True, args)
    every = run(work, False, args)
    check(name + ": status", every[0] == one[0], f"{every[0]} vs {one[0]}")
    check(name + ": stdout", every[1] == one[1], f"{len(every[1])} vs {len(one[1])} bytes")
    check(name + ": stderr", every[2] == one[2], f"{every[2][-300:]!r} vs {one[2][-300:]!r}")
    check(name + ": files", every[3] == one[3], f"{sorted(every[3])[:5]} vs {sorted(one[3])[:5]}")
    check(name + ": says something", one[1] or one[3], one[2][-300:])
    if expect_status is not None:
        check(name + ": expected status", one[0] == expect_status, f"{one[0]} {one[2][-300:]!r}")


def main():
    if shutil.which("taskset") is None:
        skip_all("no taskset")
    if dovecot_unavailable():
        skip_all(dovecot_unavailable())
    print(f"{len(os.sched_getaffinity(0))} CPUs")
    work = tempfile.mkdtemp(prefix="tw-remote-parallel-")
    try:
        raws = corpus(work)
        check("corpus: a message read in ranges", max(len(raw) for raw in raws) > 256 * 1024,
              max(len(raw) for raw in raws))
        with DovecotServer(users={"carol": PASSWORD}, messages={"carol": raws}, port_base=24400,
                           port_limit=24499) as dovecot:
            def remote(proto, *extra):
                port = dovecot.ports["imaps" if proto == "imap" else "pop3s"]
                return ["--source", proto, "--server", "localhost", "--port", str(port), "--ca-file",
                        dovecot.ca_file, "--user", "carol", "--password-env", "TW_PASSWORD", *extra]

            cases = []
            # IMAP first: a POP3 session lets Dovecot mark messages seen, which
            # changes the flags an IMAP record shows (never within one pair).
            for proto in PROTOCOLS:
                for fmt in ("text", "json", "jsonl", "csv", "xml"):
                    cases.append((f"{proto} {fmt}", ["inspect", "--format", fmt, *remote(proto)], 0))
                cases += [
                    # Over the size limit: a failed fetch (IMAP) or transfer
                    # (POP3), each a failed record of its own.
                    (f"{proto} oversized, go on", ["inspect", "--format", "json", "--continue-on-error",
                                                   "--max-message-bytes", "20000", *remote(proto)], 3),
                    (f"{proto} oversized, stop", ["inspect", "--format", "csv", "--max-message-bytes", "20000",
                                                  *remote(proto)], 3),
                    # Records the parser refuses.
                    (f"{proto} failing, go on", ["inspect", "--format", "xml", "--continue-on-error",
                                                 "--max-parts", "3", "--body-preview", *remote(proto)], 3),
                    (f"{proto} failing, stop", ["inspect", "--format", "jsonl", "--max-parts", "3",
                                                *remote(proto)], 3),
                    (f"{proto} max messages", ["inspect", "--format", "json", "--max-messages", "17",
                                               *remote(proto)], 0),
                    (f"{proto} records", ["inspect", "--format", "jsonl", "--records", "3-9,40-",
                                          "--max-messages", "20", *remote(proto)], 0),
                    (f"{proto} input budget", ["inspect", "--format", "json", "--max-total-input-bytes", "300000",
                                               *remote(proto)], None),
                    (f"{proto} collected output", ["inspect", "--format", "json", "--continue-on-error",
                                                   "--max-parts", "3", "--output", "{out}/report.json",
                                                   *remote(proto)], 3),
                    (f"{proto} analyses", ["inspect", "--format", "jsonl", "--html-inventory", "--calendar",
                                           "--regex", "invoice", "--auth-analysis", "--secure-mail",
                                           *remote(proto)], 0),
                    (f"{proto} save", ["save", "--attachments", "{out}", "--continue-on-error",
                                       *remote(proto)], 0),
                    (f"{proto} extract", ["extract", "--part", "1", "--output", "{out}", "--continue-on-error",
                                          *remote(proto)], None),
                ]
            if SMALL:
                cases = [case for case in cases if case[0].split(" ", 1)[1] in SMALL_SHARE]
            for name, args, status in cases:
                same(work, name, args, status)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
