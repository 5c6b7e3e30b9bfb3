"""The user's values that go on an IMAP command line are read by IMAP's
grammar before anything is sent, so none becomes other syntax: --uid must
be one sequence-set (a blank would start a search key of its own, "2" then
meaning message number 2), --search may not hold a literal (whose bytes a
command line cannot carry; the server would wait for them until the
time-out), nor an unclosed quoted string, and --folder goes out as a quoted
string, ASCII only. A refused value ends the run before any connection;
an accepted UID set is sent as given.

Usage: test_user_values.py TARNWICK
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from small_servers import ImapServer, runner, small  # noqa: E402
from tw import check, finish  # noqa: E402

run = runner(sys.argv[1])

VALID_SETS = ["1", "4294967295", "*", "1:*", "*:3", "3:*,1", "1,2,3", "2:4,7,9:20", "10:1"]
INVALID_SETS = ["3:* 2", "3 1", " 1", "1 ", "0", "1:0", "01", "4294967296", "1,", ",1", "1::2", "1:2:3", "1;2",
                "a", "1,,2", ":1", "1:", "**", "1*", "-1", "1.5"]


def imap(*args, timeout_seconds="20"):
    server = ImapServer({1: small(1), 2: small(2)})
    try:
        started = time.monotonic()
        status, out, err = run("inspect", "--source", "imap", "--server", "127.0.0.1", "--port", str(server.port),
                               "--tls", "off", "--auth", "none", "--format", "json", *args,
                               "--timeout", timeout_seconds)
        return status, err, server, time.monotonic() - started
    finally:
        server.close()


for uid_set in VALID_SETS:
    status, err, server, _ = imap("--uid", uid_set)
    sent = [c for c in server.commands if b"SEARCH" in c]
    check(f"uid set {uid_set!r} sent as given", len(sent) == 1 and sent[0].endswith(b" UID SEARCH UID " + uid_set.encode()),
          f"{sent} {err}")

for uid_set in INVALID_SETS:
    status, err, server, _ = imap("--uid", uid_set)
    check(f"uid set {uid_set!r} refused", status == 3 and "tarnwick: Invalid IMAP UID set" in err, err)
    check(f"uid set {uid_set!r}: no connection", server.connections == 0, server.commands)

# A literal in the criteria: refused at once, not left waiting for --timeout
# (the bound holds on a loaded machine; the time-out is far beyond it).
for criteria, error in (("SUBJECT {2}", "IMAP search criteria cannot hold a literal"),
                        ("SUBJECT {2+}", "IMAP search criteria cannot hold a literal"),
                        ("OR SUBJECT {2} FROM x", "IMAP search criteria cannot hold a literal"),
                        ('SUBJECT "open', "IMAP search criteria hold a quoted string that is not closed"),
                        ('SUBJECT "a\\b"', "IMAP search criteria hold a backslash")):
    status, err, server, took = imap("--search", criteria, timeout_seconds="120")
    check(f"search {criteria!r} refused", status == 3 and error in err, err)
    check(f"search {criteria!r}: no connection", server.connections == 0, server.commands)
    check(f"search {criteria!r}: ends well within the time-out", took < 60, took)

# A literal's braces inside a quoted string are text, and go as they are.
status, err, server, _ = imap("--search", 'SUBJECT "{2}" OR TEXT "a\\"b"')
sent = [c for c in server.commands if b"SEARCH" in c]
check("braces in a quoted string sent", sent and sent[0].endswith(b'UID SEARCH SUBJECT "{2}" OR TEXT "a\\"b"'), sent)

status, err, server, _ = imap("--folder", "Entw\u00fcrfe")
check("folder beyond ASCII refused", status == 3 and "IMAP folder must be ASCII" in err, err)
check("folder beyond ASCII: no connection", server.connections == 0, server.commands)
status, err, server, _ = imap("--folder", 'a "quoted" \\ name')
check("folder quoted", any(c.endswith(b'EXAMINE "a \\"quoted\\" \\\\ name"') for c in server.commands), server.commands)

finish()
