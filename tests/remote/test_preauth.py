"""A server that greets with PREAUTH: the capability report must not say a
login happened, however the credentials were given, and the folder still
reads. Dovecot's imap binary is started directly on each accepted
connection (no login service, pipes between it and the socket), which makes
it greet with PREAUTH for the user in its environment.

Usage: test_preauth.py TARNWICK
"""
import hashlib
import json
import os
import shutil
import socket
import subprocess
import sys
import threading
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from tw import check, summary  # noqa: E402
from dovecot_fixture import server_folder  # noqa: E402

TARNWICK = sys.argv[1]
IMAP = "/usr/lib/dovecot/imap"
PORTS = range(24600, 24700)
MESSAGE = (b"From: Ann <ann@example.org>\r\nTo: bob@example.org\r\nSubject: preauth\r\n"
           b"Message-ID: <preauth@example.org>\r\n\r\nNo login was needed.\r\n")

CONFIG = """# written by tests/remote/test_preauth.py
base_dir = {base}/run
state_dir = {base}/state
log_path = {base}/imap.log
mail_location = maildir:{base}/mail/Maildir
mail_uid = dovecot
mail_gid = dovecot
first_valid_uid = 1
protocols = imap
ssl = no
"""

class PreauthServer:
    """Listens on the first free port of PORTS; each connection gets an imap
    process of its own with the socket as its standard input and output."""

    def __init__(self, base):
        self.base = base
        self.config = os.path.join(base, "dovecot.conf")
        with open(self.config, "w") as conf:
            conf.write(CONFIG.format(base=base))
        for sub in ("run", "state"):
            os.makedirs(os.path.join(base, sub))
        maildir = os.path.join(base, "mail", "Maildir")
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(maildir, sub))
        with open(os.path.join(maildir, "cur", f"1700000001.M1P1.localhost,S={len(MESSAGE)}:2,S"), "wb") as f:
            f.write(MESSAGE)
        subprocess.run(["chown", "-R", "dovecot:dovecot", os.path.join(base, "mail")], check=True)
        self.listener = None
        for port in PORTS:
            candidate = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            try:
                candidate.bind(("127.0.0.1", port))
            except OSError:
                candidate.close()
                continue
            self.listener = candidate
            self.port = port
            break
        if self.listener is None:
            raise RuntimeError("no free port in 24600-24699")
        self.listener.listen(8)
        self.processes = []
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        env = {"USER": "alice", "HOME": os.path.join(self.base, "mail"), "PATH": "/usr/bin:/bin"}
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            # imap refuses a socket as its standard input (that is inetd's
            # way, which wants imap-login), so pipes carry the bytes.
            with open(os.path.join(self.base, "imap.stderr"), "ab") as log:
                proc = subprocess.Popen([IMAP, "-c", self.config], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=log, env=env, bufsize=0)
            self.processes.append(proc)
            threading.Thread(target=self._to_imap, args=(conn, proc), daemon=True).start()
            threading.Thread(target=self._from_imap, args=(conn, proc), daemon=True).start()

    @staticmethod
    def _to_imap(conn, proc):
        try:
            while True:
                data = conn.recv(65536)
                if not data:
                    break
                proc.stdin.write(data)
        except OSError:
            pass
        finally:
            try:
                proc.stdin.close()
            except OSError:
                pass

    @staticmethod
    def _from_imap(conn, proc):
        try:
            while True:
                data = proc.stdout.read(65536)
                if not data:
                    break
                conn.sendall(data)
        except OSError:
            pass
        finally:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            conn.close()

    def close(self):
        self.listener.close()
        for proc in self.processes:
            if proc.poll() is None:
                proc.kill()
            proc.wait()


def run(port, *args):
    env = dict(os.environ, TW_PASSWORD="unused-secret")
    proc = subprocess.run([TARNWICK, *args, "--source", "imap", "--server", "127.0.0.1", "--port", str(port),
                           "--tls", "off", "--allow-insecure-plaintext", "--timeout", "30"],
                          capture_output=True, env=env, timeout=120)
    return proc.returncode, proc.stdout, proc.stderr.decode(errors="replace")


def main():
    if not os.access(IMAP, os.X_OK) or os.geteuid() != 0:
        print("skipped: needs Dovecot's imap binary and root to run it as the dovecot user")
        return 77
    base = server_folder("tw-preauth-")  # the imap process runs as the dovecot user
    server = None
    try:
        server = PreauthServer(base)
        credentials = ["--user", "alice", "--password-env", "TW_PASSWORD"]
        for extra in ([], ["--auth", "password"]):
            status, out, err = run(server.port, "capabilities", "--format", "json", *credentials, *extra)
            try:
                rep = json.loads(out)
            except ValueError:
                rep = None
            name = f"probe PREAUTH {extra}"
            check(name + ": status", status == 0 and rep is not None, err)
            if rep:
                check(name + ": not a login", rep["authenticated"] is False, rep)
                check(name + ": capabilities", "IMAP4rev1" in rep["capabilities"]
                      and "completed" not in rep["capabilities"], rep["capabilities"])
        status, out, err = run(server.port, "capabilities", "--format", "json")
        check("probe PREAUTH without credentials", status == 0 and json.loads(out)["authenticated"] is False, err)

        status, out, err = run(server.port, "inspect", "--format", "json", *credentials)
        try:
            recs = json.loads(out)
        except ValueError:
            recs = None
        check("inspect PREAUTH folder", status == 0 and isinstance(recs, list) and len(recs) == 1, f"{out[:300]} {err}")
        if recs:
            digest = hashlib.sha256(MESSAGE).hexdigest()
            check("inspect PREAUTH digest", digest in json.dumps(recs[0]), json.dumps(recs[0])[:400])
    finally:
        if server is not None:
            server.close()
        shutil.rmtree(base, ignore_errors=True)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
