"""A Dovecot of the test's own whose Maildir holds one message file cut
short after it was listed (UID 10 of 20: its name still gives the full
size, so Dovecot logs "Cached message size larger than expected", says BYE
and drops the connection when the message is fetched). Only that record fails, on
every run, on one CPU and on all: the messages answered before the drop
are read, and those left unanswered are fetched on a new connection. Without
--continue-on-error the run stops at that record, with the records before
it in the report.

Usage: test_dovecot_cut_message.py TARNWICK
"""
import hashlib
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dovecot_fixture import DovecotServer, dovecot_unavailable  # noqa: E402
from small_servers import sized  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from tw import check, skip_all, summary  # noqa: E402

TARNWICK = sys.argv[1]
PASSWORD = "Cut-Message-pw"
CUT = 10
# Dovecot says BYE before it drops the connection.
LOST = "IMAP server ended the session with BYE"
RUNS = 3


def main():
    reason = dovecot_unavailable()
    if reason:
        skip_all(reason)
    raws = [sized(n, 3000 + 10 * n) for n in range(1, 21)]
    whole = {n: hashlib.sha256(raw).hexdigest() for n, raw in enumerate(raws, start=1)}
    with DovecotServer(users={"alice": PASSWORD}, messages={"alice": raws}, port_base=24800,
                       port_limit=24899) as dovecot:
        with open(dovecot.message_files["alice"][CUT - 1], "r+b") as f:
            f.truncate(1000)
        base = [TARNWICK, "inspect", "--source", "imap", "--server", "localhost", "--port",
                str(dovecot.ports["imaps"]), "--user", "alice", "--password-env", "TW_PASSWORD", "--ca-file",
                dovecot.ca_file, "--format", "jsonl", "--timeout", "60"]
        env = dict(os.environ, TW_PASSWORD=PASSWORD)
        go_on, stop = set(), set()
        for run in range(2 * RUNS):
            pin = ["taskset", "-c", "0"] if run % 2 else []
            proc = subprocess.run(pin + base + ["--continue-on-error"], capture_output=True, env=env, timeout=300)
            records = [json.loads(line) for line in proc.stdout.splitlines()]
            got = {int(r["source_key"][4:]): r.get("error") or r.get("raw_sha256") for r in records}
            check(f"run {run}: only UID {CUT} fails", proc.returncode == 3 and got == {**whole, CUT: LOST},
                  f"{proc.returncode} {got} {proc.stderr[-300:]!r}")
            go_on.add(proc.stdout)
            proc = subprocess.run(pin + base, capture_output=True, env=env, timeout=300)
            records = [json.loads(line) for line in proc.stdout.splitlines()]
            check(f"run {run}: without --continue-on-error it stops at UID {CUT}", proc.returncode == 3
                  and [r.get("raw_sha256") for r in records] == [whole[n] for n in range(1, CUT)]
                  and proc.stderr.decode() == f"Tarnwick summary: attempted={CUT}, succeeded={CUT - 1}, failed=1\n"
                  f"tarnwick: {LOST}\n", f"{proc.returncode} {len(records)} records {proc.stderr[-300:]!r}")
            stop.add(proc.stdout + proc.stderr)
        check("the same report every run, on one CPU and on all", len(go_on) == 1 and len(stop) == 1,
              f"{len(go_on)} and {len(stop)} different")
        check("Dovecot dropped the connection on the cut message",
              "Cached message size larger than expected" in dovecot.log(), dovecot.log()[-500:])
    return summary()


if __name__ == "__main__":
    sys.exit(main())
