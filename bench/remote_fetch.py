#!/usr/bin/env python3
"""Messages per second fetched from a loopback Dovecot over IMAPS and POP3S:
`tarnwick inspect --source imap|pop3` (digests on, JSON to /dev/null) beside
`curl` fetching the same messages over one connection with URL globbing.
1,000 messages of the synthetic corpus, CRLF line endings as a server holds
them; median of RUNS runs each (default 3), the commands taking turns run by
run so that a machine whose load changes weighs on each alike. Target:
tarnwick at 90% or more of curl's rate. A second binary (BASELINE, an
earlier build) is timed in the same turns.

Usage: bench/remote_fetch.py [TARNWICK_BINARY] [RUNS] [MESSAGES] [BASELINE]
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "remote"))
from dovecot_fixture import DovecotServer  # noqa: E402

GEN = os.path.join(HERE, "gen_mail.py")
PASSWORD = "bench-pw"


def corpus(work, count):
    maildir = os.path.join(work, "maildir")
    # About 25 KB a message: 40 MB for each 1,000 gives well over the count.
    megabytes = str(max(40, (count * 40 + 999) // 1000))
    subprocess.run([sys.executable, GEN, os.path.join(work, "corpus.mbox"), megabytes, "--maildir", maildir, "--seed", "7"],
                   check=True, stdout=subprocess.DEVNULL)
    files = []
    for sub in ("cur", "new"):
        folder = os.path.join(maildir, sub)
        if os.path.isdir(folder):
            files += [os.path.join(folder, name) for name in os.listdir(folder)]
    files.sort()
    raws = []
    for path in files[:count]:
        with open(path, "rb") as f:
            raws.append(f.read().replace(b"\r\n", b"\n").replace(b"\n", b"\r\n"))
    if len(raws) < count:
        raise SystemExit(f"the corpus has only {len(raws)} messages")
    return raws


def timed(command, env):
    start = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    return time.perf_counter() - start


def main():
    tarnwick = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "tarnwick")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 1000
    baseline = sys.argv[4] if len(sys.argv) > 4 else None
    curl = shutil.which("curl")
    work = tempfile.mkdtemp(prefix="tw-remote-bench-")
    try:
        raws = corpus(work, count)
        env = dict(os.environ, TW_PASSWORD=PASSWORD)
        with DovecotServer(users={"bench": PASSWORD}, messages={"bench": raws}, port_base=24360,
                           port_limit=24399) as dovecot:
            common = ["--server", "localhost", "--user", "bench", "--password-env", "TW_PASSWORD",
                      "--ca-file", dovecot.ca_file, "--format", "json"]
            commands = {
                "tarnwick imaps": [tarnwick, "inspect", "--source", "imap", "--port", str(dovecot.ports["imaps"]),
                                   *common],
                "tarnwick pop3s": [tarnwick, "inspect", "--source", "pop3", "--port", str(dovecot.ports["pop3s"]),
                                   *common],
            }
            if baseline:
                for proto in ("imap", "pop3"):
                    commands[f"baseline {proto}s"] = [baseline, *commands[f"tarnwick {proto}s"][1:]]
            if curl:
                auth = ["--cacert", dovecot.ca_file, "--user", f"bench:{PASSWORD}", "-s", "-o", "/dev/null"]
                commands["curl imaps"] = [curl, *auth,
                                          f"imaps://localhost:{dovecot.ports['imaps']}/INBOX;UID=[1-{count}]"]
                commands["curl pop3s"] = [curl, *auth, f"pop3s://localhost:{dovecot.ports['pop3s']}/[1-{count}]"]
            # One warm-up each, so the server's indexes are built before timing.
            for command in commands.values():
                timed(command, env)
            times = {name: [] for name in commands}
            for _ in range(runs):
                for name, command in commands.items():
                    times[name].append(timed(command, env))
            rates = {}
            for name in commands:
                seconds = statistics.median(times[name])
                rates[name] = count / seconds
                print(f"{name:16s} {rates[name]:8.0f} messages/s  ({seconds:.3f} s for {count})")
            for proto in ("imaps", "pop3s"):
                for who in ("tarnwick", "baseline"):
                    if f"curl {proto}" in rates and f"{who} {proto}" in rates:
                        share = rates[f"{who} {proto}"] / rates[f"curl {proto}"]
                        print(f"{proto}: {who} at {share:.0%} of curl's rate (target 90%)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
