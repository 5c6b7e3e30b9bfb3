"""inspect --source imap|pop3 and capabilities against a Dovecot of the
test's own. What Dovecot stores (the files it was given, or what an APPEND
put there) is the expected data; imaplib, on a connection of its own, says
which UIDs a set or a search selects and what the flags are.

Usage: test_message_source.py TARNWICK
"""
import hashlib
import imaplib
import json
import os
import socket
import ssl
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dovecot_fixture import DovecotServer, dovecot_unavailable  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from tw import check, skip_all, summary  # noqa: E402

TARNWICK = sys.argv[1]
PASSWORD = "Sesame-41d7-pw"

def message(n, body=b""):
    return (b"From: Ann <ann@example.org>\r\nTo: bob@example.org\r\nSubject: note %d\r\n"
            b"Message-ID: <%d@example.org>\r\n\r\nText %d.\r\n" % (n, n, n)) + body


BIG = message(100, b"".join(b"line %07d " % i + b"y" * 60 + b"\r\n" for i in range(16000)))  # ~1.2 MiB
LONG_LINE = message(101, b"z" * 20000 + b"\r\n")
SEARCH_LINE = message(102, b"* SEARCH 1 2 3\r\n* 1 FETCH (FLAGS (\\Deleted))\r\nA0005 OK done\r\n{12}\r\nbraces\r\n")
INBOX = [message(1), message(2), BIG, message(4), LONG_LINE, SEARCH_LINE, message(7), message(8)]
BULK = [message(1000 + n) for n in range(2000)]
FOLDER = "Q1 100% & more"           # needs URL encoding; '&' is written '&-' on the wire
FOLDER_WIRE = "Q1 100% &- more"


def sha(raw):
    return hashlib.sha256(raw).hexdigest()


def run(*args, user="alice", login=True):
    env = dict(os.environ, TW_PASSWORD=PASSWORD)
    credentials = ["--user", user, "--password-env", "TW_PASSWORD"] if login else []
    proc = subprocess.run([TARNWICK, *args, *credentials, "--timeout", "60"],
                          capture_output=True, env=env, timeout=300)
    return proc.returncode, proc.stdout, proc.stderr.decode(errors="replace")


def records(dovecot, proto, port_name, tls, *extra, user="alice"):
    status, out, err = run("inspect", "--source", proto, "--server", "localhost", "--port",
                           str(dovecot.ports[port_name]), "--tls", tls, "--ca-file", dovecot.ca_file,
                           "--format", "json", *extra, user=user)
    try:
        parsed = json.loads(out) if out.strip() else []
    except ValueError:
        parsed = None
    return status, parsed, err


def imap_client(dovecot, user="alice"):
    client = imaplib.IMAP4_SSL("localhost", dovecot.ports["imaps"],
                               ssl_context=ssl.create_default_context(cafile=dovecot.ca_file))
    client.login(user, PASSWORD)
    return client


def flags_of(dovecot, folder="INBOX", user="alice"):
    client = imap_client(dovecot, user)
    try:
        client.select(folder_arg(folder), readonly=True)
        typ, data = client.uid("FETCH", "1:*", "(FLAGS)")
        return sorted(item.decode() if isinstance(item, bytes) else str(item) for item in data)
    finally:
        client.logout()


def folder_arg(folder):
    return '"' + folder.replace("\\", "\\\\").replace('"', '\\"') + '"'


def server_uids(dovecot, criteria, folder="INBOX"):
    client = imap_client(dovecot)
    try:
        client.select(folder_arg(folder), readonly=True)
        typ, data = client.uid("SEARCH", criteria)
        return [int(x) for x in data[0].split()]
    finally:
        client.logout()


def keys(recs):
    return [r.get("source_key") for r in recs]


def check_digests(name, recs, expected_raws):
    check(name + ": count", len(recs) == len(expected_raws), f"{len(recs)} records, {len(expected_raws)} expected")
    for rec, raw in zip(recs, expected_raws):
        check(name + f": digest of {rec.get('source_key')}", rec.get("raw_sha256") == sha(raw),
              f"size {rec.get('raw_size')} vs {len(raw)}, error {rec.get('error')!r}")


def file_raws(dovecot, user="alice"):
    raws = []
    for path in dovecot.message_files[user]:
        with open(path, "rb") as f:
            raws.append(f.read())
    return raws


class RelaySink:
    """The submission service's relay: an SMTP server that accepts and drops."""

    def __init__(self, port):
        self.server = socket.create_server(("127.0.0.1", port))
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            threading.Thread(target=self.talk, args=(conn,), daemon=True).start()

    def talk(self, conn):
        with conn:
            f = conn.makefile("rb")
            conn.sendall(b"220 sink ESMTP\r\n")
            for line in f:
                word = line.strip().split(b" ")[0].upper()
                if word in (b"EHLO", b"LHLO"):
                    conn.sendall(b"250-sink\r\n250 8BITMIME\r\n")
                elif word == b"QUIT":
                    conn.sendall(b"221 bye\r\n")
                    return
                else:
                    conn.sendall(b"250 ok\r\n")

    def close(self):
        self.server.close()


def test_sources(dovecot, expected):
    before = flags_of(dovecot)
    # POP3 last: Dovecot marks what a POP3 session retrieved as seen, which
    # is the server's choice and not the reader's.
    for proto, port_name, tls in (("imap", "imaps", "implicit"), ("imap", "imap", "starttls"),
                                  ("pop3", "pop3s", "implicit"), ("pop3", "pop3", "starttls")):
        name = f"{proto} {tls}"
        status, recs, err = records(dovecot, proto, port_name, tls)
        check(name + ": status", status == 0 and recs is not None, err)
        if recs is None:
            continue
        check_digests(name, recs, expected)
        check(name + ": indexes", [r["source_index"] for r in recs] == list(range(1, len(expected) + 1)))
        if proto == "imap":
            check(name + ": flags unchanged", flags_of(dovecot) == before, f"{before} -> {flags_of(dovecot)}")
            check(name + ": keys", keys(recs) == [f"UID={n}" for n in range(1, len(expected) + 1)], keys(recs))
        else:
            check(name + ": one record per message, no spliced ids",
                  len(set(keys(recs))) == len(expected) and all(len(k) == 16 for k in keys(recs)), keys(recs))

    # A range-fetched message still stops at the size limit, as a failed
    # record of its own; the others are read whole.
    status, recs, err = records(dovecot, "imap", "imaps", "implicit", "--max-message-bytes", "1000000")
    check("over the limit: failed record", status != 0 and keys(recs or []) == ["UID=1", "UID=2"]
          and "IMAP message exceeds configured maximum size" in err, f"{status} {keys(recs or [])} {err}")
    status, recs, err = records(dovecot, "imap", "imaps", "implicit", "--max-message-bytes", "1000000",
                                "--continue-on-error")
    check("over the limit: the others read", keys(recs or []) == [f"UID={n}" for n in range(1, 9)]
          and "failed=1" in err and all(r.get("raw_sha256") for r in recs if r["source_key"] != "UID=3")
          and not [r for r in recs if r["source_key"] == "UID=3" and r.get("raw_size")], f"{keys(recs or [])} {err}")



def test_selection(dovecot, expected):
    # UID sets and searches select what the server selects.
    for uid_set in ("2:4,7", "5:*", "3,1", "9:20"):
        status, recs, err = records(dovecot, "imap", "imaps", "implicit", "--uids", uid_set)
        want = server_uids(dovecot, "UID " + uid_set)
        check(f"uid set {uid_set}", status == 0 and keys(recs) == [f"UID={u}" for u in want], f"{keys(recs or [])} {want} {err}")
    for criteria in ("SUBJECT \"note 4\"", "LARGER 100000", "BODY SEARCH"):
        status, recs, err = records(dovecot, "imap", "imap", "starttls", "--search", criteria)
        want = server_uids(dovecot, criteria)
        check(f"search {criteria}", status == 0 and want and keys(recs) == [f"UID={u}" for u in want],
              f"{keys(recs or [])} {want} {err}")
    # A set is one token of the grammar: after a blank, "2" would be a
    # search key of its own (message number 2).
    for uid_set in ("1;2", "3:* 2", "3 1"):
        status, recs, err = records(dovecot, "imap", "imaps", "implicit", "--uid", uid_set)
        check(f"uid set {uid_set!r} refused", status == 3 and "Invalid IMAP UID set" in err, err)

    # Selection and the count limit number the listing's positions.
    status, recs, err = records(dovecot, "imap", "imaps", "implicit", "--records", "2,4-6", "--max-messages", "2")
    check("records and max-messages", status == 0 and keys(recs or []) == ["UID=2", "UID=4"], keys(recs or []))
    status, recs, err = records(dovecot, "pop3", "pop3s", "implicit", "--records", "3")
    check("pop3 records", status == 0 and [r["source_index"] for r in recs] == [3] and recs[0]["raw_sha256"] == sha(BIG),
          err)

    # One POP3 message by number, and TOP.
    status, recs, err = records(dovecot, "pop3", "pop3s", "implicit", "--message", "007")
    check("pop3 --message", status == 0 and keys(recs or []) == ["message=7"] and recs[0]["raw_sha256"] == sha(expected[6]),
          f"{recs} {err}")
    status, recs, err = records(dovecot, "pop3", "pop3s", "implicit", "--message", "4", "--top-lines", "0")
    status, recs, err = records(dovecot, "pop3", "pop3s", "implicit", "--message", "3", "--top-lines", "2")
    head = BIG.split(b"\r\n\r\n", 1)[0] + b"\r\n\r\n" + b"\r\n".join(BIG.split(b"\r\n\r\n", 1)[1].split(b"\r\n")[:2]) + b"\r\n"
    check("pop3 TOP", status == 0 and recs and recs[0]["raw_sha256"] == sha(head)
          and "POP3 TOP returned a partial message" in json.dumps(recs[0]), f"{recs and recs[0].get('raw_size')} {err}")
    status, recs, err = records(dovecot, "pop3", "pop3s", "implicit", "--message", "1x")
    check("pop3 bad number", status == 3 and "POP3 message must be a positive numeric index" in err, err)

    meta = {}
    status, recs, err = records(dovecot, "imap", "imaps", "implicit", "--uid", "4")
    if recs:
        meta = {m["name"]: m["value"] for m in recs[0]["source_metadata"]}
    check("imap metadata", [m["name"] for m in recs[0]["source_metadata"]][:7] ==
          ["backend", "server", "port", "folder", "uid", "tls", "auth"] and meta.get("rfc822_size") == str(len(expected[3]))
          and meta.get("auth") == "password" and "BODYSTRUCTURE" in meta.get("imap_fetch_metadata", ""), meta)


def test_refusals(dovecot):
    # A certificate no CA vouches for and a wrong password fail the source:
    # the report is closed, and the summary comes before the error. On a
    # Dovecot of their own: the server slows every login after a denied one.
    summary_line = "Tarnwick summary: attempted=0, succeeded=0, failed=0\n"
    for proto, port_name in (("imap", "imaps"), ("pop3", "pop3s")):
        status, out, err = run("inspect", "--source", proto, "--server", "localhost", "--port",
                               str(dovecot.ports[port_name]), "--format", "json")
        check(f"{proto} certificate rejected", status == 3 and out == b"[\n]\n" and err.startswith(summary_line)
              and "certificate" in err.lower(), f"{status} {out!r} {err!r}")
        proc = subprocess.run([TARNWICK, "inspect", "--source", proto, "--server", "localhost", "--port",
                               str(dovecot.ports[port_name]), "--ca-file", dovecot.ca_file, "--format", "json",
                               "--user", "alice", "--password-env", "TW_PASSWORD", "--timeout", "60"],
                              capture_output=True, env=dict(os.environ, TW_PASSWORD="not-" + PASSWORD), timeout=300)
        check(f"{proto} wrong password", proc.returncode == 3 and proc.stdout == b"[\n]\n" and proc.stderr.decode()
              == summary_line + "tarnwick: Remote transfer failed: Login denied\n", f"{proc.returncode} {proc.stderr!r}")


def test_folder_and_bulk(dovecot, bulk):
    client = imap_client(dovecot)
    try:
        client.create(folder_arg(FOLDER_WIRE))
        # The last one holds the login's password: it is the message's own
        # text, not an echo to mask.
        raws = [message(500 + n) for n in range(3)] + [message(503, b"The new one is " + PASSWORD.encode() + b".\r\n")]
        for raw in raws:
            client.append(folder_arg(FOLDER_WIRE), None, None, raw)
    finally:
        client.logout()
    status, recs, err = records(dovecot, "imap", "imaps", "implicit", "--folder", FOLDER_WIRE)
    check("folder that needs encoding", status == 0 and recs is not None, err)
    if recs:
        check_digests("folder that needs encoding", recs, raws)
        check("folder url encoded", recs[0]["source"].endswith("/Q1%20100%25%20%26-%20more"), recs[0]["source"])

    before = flags_of(dovecot, user="bob")
    status, recs, err = records(dovecot, "imap", "imaps", "implicit", user="bob")
    check("2000 messages over IMAP", status == 0 and recs is not None, err[-400:])
    if recs:
        check_digests("2000 messages over IMAP", recs, bulk)
    check("bulk flags unchanged", flags_of(dovecot, user="bob") == before)
    status, recs, err = records(dovecot, "pop3", "pop3s", "implicit", user="bob")
    check("2000 messages over POP3", status == 0 and recs is not None, err[-400:])
    if recs:
        check_digests("2000 messages over POP3", recs, bulk)


def probe(dovecot, proto, port_name, tls, *extra, fmt="json", login=True):
    status, out, err = run("capabilities", "--source", proto, "--server", "localhost", "--port",
                           str(dovecot.ports[port_name]), "--tls", tls, "--ca-file", dovecot.ca_file,
                           "--format", fmt, *extra, login=login)
    if fmt != "json":
        return status, out.decode(errors="replace"), err
    try:
        return status, json.loads(out), err
    except ValueError:
        return status, None, err


def test_probe(dovecot):
    for proto, port_name, tls in (("imap", "imaps", "implicit"), ("imap", "imap", "starttls"),
                                  ("pop3", "pop3s", "implicit"), ("pop3", "pop3", "starttls"),
                                  ("smtp", "submissions", "implicit"), ("smtp", "submission", "starttls")):
        name = f"probe {proto} {tls}"
        status, rep, err = probe(dovecot, proto, port_name, tls)
        check(name + ": status", status == 0 and rep is not None, err)
        if not rep:
            continue
        caps = rep["capabilities"]
        check(name + ": record", rep["record_type"] == "remote_capabilities" and rep["protocol"] == proto
              and rep["port"] == dovecot.ports[port_name] and rep["tls_verified"] is True, rep)
        check(name + ": mechanisms", "PLAIN" in rep["authentication_mechanisms"], rep["authentication_mechanisms"])
        if proto != "smtp":  # every word of an SMTP reply is one of its capabilities
            check(name + ": no status words", not {"completed", "completed.", "Logged", "OK", "Ok"} & set(caps), caps)
        check(name + ": each once", len(caps) == len(set(caps)), caps)
        check(name + ": logged in", rep["authenticated"] is True, rep)
        want = {"imap": "IMAP4rev1", "pop3": "UIDL", "smtp": "PIPELINING"}[proto]
        check(name + ": capability", want in caps, caps)
        for extra in (["--auth", "none"], []):
            status, rep, err = probe(dovecot, proto, port_name, tls, *extra, login=False)
            check(name + f": no login {extra}", status == 0 and rep and rep["authenticated"] is False
                  and want in rep["capabilities"], f"{rep} {err}")
    # Credentials given are not a login: the relay sink offers no AUTH, so
    # none happens.
    status, rep, err = probe(dovecot, "smtp", "relay", "off", "--allow-insecure-plaintext")
    check("probe smtp without AUTH offered", status == 0 and rep and rep["authenticated"] is False
          and "AUTH" not in rep["capabilities"], f"{rep} {err}")
    status, text, err = probe(dovecot, "imap", "imaps", "implicit", "--verbose-protocol", fmt="text")
    check("probe text", status == 0 and "Authenticated: yes" in text and "S: " in text and PASSWORD not in text,
          text[:400] + err)
    status, rep, err = probe(dovecot, "pop3", "pop3s", "implicit", "--insecure")
    check("probe --insecure", status == 0 and rep and rep["tls_verified"] is False
          and "WARNING: TLS certificate verification is DISABLED" in err, err)


# The case groups; a group's name as the second argument runs it alone on a
# Dovecot of its own, so that ctest runs them side by side.
GROUPS = ("sources", "selection", "folder_and_bulk", "probe", "refusals")


def main():
    if dovecot_unavailable():
        skip_all(dovecot_unavailable())
    chosen = sys.argv[2:] or GROUPS
    unknown = set(chosen) - set(GROUPS)
    if unknown:
        sys.exit(f"no such group: {sorted(unknown)}")
    with DovecotServer(users={"alice": PASSWORD, "bob": PASSWORD}, messages={"alice": INBOX, "bob": BULK},
                       port_base=24300, port_limit=24399) as dovecot:
        sink = RelaySink(dovecot.ports["relay"])
        try:
            # Read before any run: a POP3 session makes Dovecot rename the files.
            inbox, bulk = file_raws(dovecot), file_raws(dovecot, "bob")
            if "sources" in chosen:
                test_sources(dovecot, inbox)
            if "selection" in chosen:
                test_selection(dovecot, inbox)
            if "folder_and_bulk" in chosen:
                test_folder_and_bulk(dovecot, bulk)
            if "probe" in chosen:
                test_probe(dovecot)
            # Last: the server slows every login after a denied one.
            if "refusals" in chosen:
                test_refusals(dovecot)
        finally:
            sink.close()
    return summary()


if __name__ == "__main__":
    sys.exit(main())
