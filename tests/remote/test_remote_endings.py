"""A remote source that fails before its first message (its options, the
login, the listing) ends the run as a local source that cannot be read
ends it: the report's framing closed, the summary line, the budget line when
budgets are set, then the error, status 3, and a collected report dropped.
The same table runs against small servers of the test's own and against a
missing mbox, in every format, on every CPU and on one, and the two endings
must be one. A failure before the source is called leaves no framing.

Usage: test_remote_endings.py TARNWICK
"""
import csv
import io
import json
import os
import re
import shutil
import sys
import tempfile
import xml.etree.ElementTree as ElementTree

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from small_servers import ImapServer, Pop3Server, runner, small  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from tw import check, equal, summary  # noqa: E402

tarnwick = runner(sys.argv[1])
FORMATS = ("json", "xml", "csv", "jsonl", "text")
LOGIN = ["--user", "alice", "--password-env", "TW_PASSWORD"]
ENV = {"TW_PASSWORD": "not-the-password"}
REFUSED = "Remote transfer failed: Quote command returned error"
SUMMARY = "Tarnwick summary: attempted=0, succeeded=0, failed=0"

# name, protocol, server, arguments, the error the run ends with
CASES = [
    ("refused SEARCH", "imap", lambda: ImapServer({1: small(1)}), ["--auth", "none", "--search", "BOGUS"], REFUSED),
    ("missing folder", "imap", lambda: ImapServer({1: small(1)}), ["--auth", "none", "--folder", "Missing"], REFUSED),
    ("invalid UID set", "imap", lambda: ImapServer({1: small(1)}), ["--auth", "none", "--uids", "1;2"],
     "Invalid IMAP UID set"),
    ("IMAP login refused", "imap", lambda: ImapServer({1: small(1)}, refuse_login=True),
     LOGIN + ["--allow-insecure-plaintext"], "Remote transfer failed: Login denied"),
    ("plaintext refused", "imap", lambda: ImapServer({1: small(1)}), LOGIN,
     "Refusing to send credentials over plaintext; use TLS or --allow-insecure-plaintext"),
    ("POP3 message 0", "pop3", lambda: Pop3Server({1: small(1)}), ["--auth", "none", "--message", "0"],
     "POP3 message must be a positive numeric index"),
    ("POP3 login refused", "pop3", lambda: Pop3Server({1: small(1)}, refuse_login=True),
     LOGIN + ["--allow-insecure-plaintext"], "Remote transfer failed: Login denied"),
    ("POP3 login refused, one message", "pop3", lambda: Pop3Server({1: small(1)}, refuse_login=True),
     LOGIN + ["--allow-insecure-plaintext", "--message", "1"], "Remote transfer failed: Login denied"),
    ("refused UIDL", "pop3", lambda: Pop3Server({1: small(1)}, refuse_uidl=True), ["--auth", "none"],
     "Remote transfer failed: Weird server reply"),
]


def remote(proto, port, *args, **kwargs):
    return tarnwick(*args, "--source", proto, "--server", "127.0.0.1", "--port", str(port), "--tls", "off",
                    env=ENV, **kwargs)


def closed_report(name, fmt, out):
    """The framing of a report with no records, read by the format's own
    reader."""
    text = out.decode("utf-8", errors="replace")
    if fmt == "json":
        try:
            check(name + ": an empty JSON array", json.loads(text) == [], text)
        except ValueError as error:
            check(name + ": an empty JSON array", False, f"{error}: {text!r}")
    elif fmt == "xml":
        try:
            root = ElementTree.fromstring(out)
            check(name + ": an empty XML root", root.tag == "tarnwick-results" and len(root) == 0, text)
        except ElementTree.ParseError as error:
            check(name + ": an empty XML root", False, f"{error}: {text!r}")
    elif fmt == "csv":
        rows = list(csv.reader(io.StringIO(text, newline="")))
        check(name + ": the CSV header alone", len(rows) == 1 and rows[0] and text.endswith("\r\n"), text)
    else:
        check(name + ": no report", out == b"", text)


def endings(base):
    missing = os.path.join(base, "missing.mbox")
    local_error = "Cannot open mbox file: " + missing
    # The local ending, in every format, is the one to match.
    local = {}
    for fmt in FORMATS:
        for cpu0 in (False, True):
            status, out, err = tarnwick("inspect", "--source", "mbox", missing, "--format", fmt, cpu0=cpu0)
            local[fmt, cpu0] = (status, out, err.replace(local_error, "ERROR"))
            check(f"missing mbox ({fmt}): status", status == 3, status)
            equal(f"missing mbox ({fmt}): standard error", err, f"{SUMMARY}\ntarnwick: {local_error}\n")
            closed_report(f"missing mbox ({fmt})", fmt, out)

    for name, proto, make_server, args, message in CASES:
        server = make_server()
        try:
            for fmt in FORMATS:
                for cpu0 in (False, True):
                    label = f"{name} ({fmt}{', one CPU' if cpu0 else ''})"
                    status, out, err = remote(proto, server.port, "inspect", "--format", fmt, *args, cpu0=cpu0)
                    equal(label + ": standard error", err, f"{SUMMARY}\ntarnwick: {message}\n")
                    equal(label + ": the local ending", (status, out, err.replace(message, "ERROR")), local[fmt, cpu0])
                    closed_report(label, fmt, out)
        finally:
            server.close()


def with_budgets_and_files(base):
    """The budget line, the summary of save and extract, and a collected
    report dropped: the same for both sources."""
    missing = os.path.join(base, "missing.mbox")
    server = ImapServer({1: small(1)})
    report = os.path.join(base, "report.json")
    out_dir = os.path.join(base, "out")
    runs = [
        ("budgets", ["inspect", "--format", "json", "--max-runtime-ms", "600000", "--max-total-input-bytes", "5"],
         f"{SUMMARY}\nTarnwick budget: input_bytes=0, saved_bytes=0, elapsed_ms=N\ntarnwick: ERROR\n"),
        ("collected report", ["inspect", "--format", "json", "--output", report], f"{SUMMARY}\ntarnwick: ERROR\n"),
        ("save", ["save", "--attachments", out_dir], f"{SUMMARY}, attachments_saved=0\ntarnwick: ERROR\n"),
        ("extract", ["extract", "--part", "1", "--output", out_dir], f"{SUMMARY}, parts_extracted=0\ntarnwick: ERROR\n"),
    ]
    try:
        for name, args, expected in runs:
            results = {
                "mbox": tarnwick(*args, "--source", "mbox", missing),
                "imap": remote("imap", server.port, *args, "--auth", "none", "--search", "BOGUS"),
            }
            for source, (status, out, err) in results.items():
                err = re.sub(r"elapsed_ms=\d+", "elapsed_ms=N", err)
                err = err.replace("Cannot open mbox file: " + missing, "ERROR").replace(REFUSED, "ERROR")
                label = f"{name} ({source})"
                check(label + ": status", status == 3, status)
                equal(label + ": standard error", err, expected)
                if name == "budgets":
                    closed_report(label, "json", out)
                else:
                    check(label + ": nothing on standard output", out == b"", out)
                check(label + ": no report file", not os.path.exists(report), report)
    finally:
        server.close()


def before_the_source(base):
    """A failure before the source is called (here the secret resolution)
    leaves no framing and no summary."""
    server = ImapServer({1: small(1)})
    try:
        status, out, err = tarnwick("inspect", "--source", "imap", "--server", "127.0.0.1", "--port",
                                    str(server.port), "--tls", "off", "--format", "json", "--user", "alice",
                                    "--password-env", "TW_UNSET_PASSWORD_VARIABLE")
    finally:
        server.close()
    check("secret resolution fails: status", status == 3, status)
    equal("secret resolution fails: no framing, no summary", (out, err),
          (b"", "tarnwick: Environment variable is not set: TW_UNSET_PASSWORD_VARIABLE\n"))
    check("secret resolution fails: no connection", server.connections == 0, server.connections)


def main():
    base = tempfile.mkdtemp(prefix="tw-endings-")
    try:
        endings(base)
        with_budgets_and_files(base)
        before_the_source(base)
    finally:
        shutil.rmtree(base, ignore_errors=True)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
