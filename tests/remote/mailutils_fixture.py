"""A throw-away GNU mailutils imap4d and pop3d for tests: a second real
server beside Dovecot, with its own choice of login mechanisms (it offers
GSSAPI, EXTERNAL and the SCRAM family before PLAIN, and greets POP3 clients
with an APOP timestamp though it holds no APOP secret). Both listen on
127.0.0.1 high ports with a configuration of their own (nothing from /etc),
a virtual-domain password file and a Maildir made at start. Stopped and
removed on exit.

    with MailutilsServer({"alice@test": "pw"}, {"alice@test": [raw, ...]}) as mu:
        mu.ports["imap"], mu.ports["pop3"]

The Maildir starts empty and the messages are appended over IMAP, in list
order: mailutils keeps a message in its own form (LF line ends) and gives
back the bytes that were appended.
"""
import imaplib
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

CONFIG = """# written by tests/remote/mailutils_fixture.py
auth {{
  authorization virtdomain;
  authentication generic;
}}
virtdomain {{
  passwd-dir "{base}/domains";
}}
mailbox {{
  mailbox-type maildir;
}}
locking {{
  type null;
}}
mandatory-locking {{
  enable no;
}}
logging {{
  syslog no;
}}
mode daemon;
foreground yes;
{extra}
server 127.0.0.1:{port} {{
}}
"""
POP3_EXTRA = 'apop-database-file "{base}/apop.db";\n'


def mailutils_unavailable():
    """Why the mailutils servers cannot run here, or None."""
    for program in ("imap4d", "pop3d"):
        if shutil.which(program) is None:
            return f"no {program} (scripts/setup installs mailutils-imap4d and mailutils-pop3d)"
    if shutil.which("openssl") is None:
        return "no openssl to hash the test password"
    return None


def _listening(port, deadline, process):
    while time.monotonic() < deadline:
        if process.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def _port_free(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        try:
            probe.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


class MailutilsServer:
    def __init__(self, users, messages=None, port_base=25100, port_limit=None):
        self.users = dict(users)
        self.messages = {user: list(raws) for user, raws in (messages or {}).items()}
        self.port_base = port_base
        self.port_limit = port_limit if port_limit is not None else port_base + 100
        self.base = None
        self.ports = {}
        self.processes = {}

    def _make_mail(self):
        domains = os.path.join(self.base, "domains")
        os.makedirs(domains)
        lines = {}
        for user, password in self.users.items():
            local, _, domain = user.partition("@")
            hashed = subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=password.encode(),
                                    capture_output=True, check=True).stdout.decode().strip()
            home = os.path.join(self.base, "mail", domain, local)
            lines.setdefault(domain, []).append(f"{local}:{hashed}:{os.getuid()}:{os.getgid()}::{home}:/bin/sh\n")
            # The user's INBOX is the Maildir INBOX under the home directory.
            maildir = os.path.join(home, "INBOX")
            for sub in ("cur", "new", "tmp"):
                os.makedirs(os.path.join(maildir, sub))
        for domain, entries in lines.items():
            with open(os.path.join(domains, domain), "w") as f:
                f.writelines(entries)

    def _start(self, program, port):
        config = os.path.join(self.base, f"{program}.conf")
        extra = POP3_EXTRA.format(base=self.base) if program == "pop3d" else ""
        with open(config, "w") as conf:
            conf.write(CONFIG.format(base=self.base, port=port, extra=extra))
        log = open(os.path.join(self.base, f"{program}.log"), "ab")
        try:
            process = subprocess.Popen([program, f"--config-file={config}"], stdin=subprocess.DEVNULL,
                                       stdout=log, stderr=log, start_new_session=True)
        finally:
            log.close()
        # Another server may have taken the port since it was found free: then
        # this one ends at once, and what answers there is not ours.
        if _listening(port, time.monotonic() + 60, process):
            time.sleep(0.2)
            if process.poll() is None:
                return process
        self._end(process)
        return None

    @staticmethod
    def _end(process):
        # The sessions are children of the server, in its process group.
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGTERM)
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()

    def sessions(self, name):
        """The session processes the server `name` has running: the
        children it forked for connections."""
        server = self.processes[name].pid
        children = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            # The parent's pid is the second field after the command's ")".
            fields = stat[stat.rfind(")") + 2:].split()
            if len(fields) > 1 and fields[1] == str(server) and fields[0] != "Z":
                children.append(int(entry))
        return children

    def wait_idle(self, timeout=30):
        """Waits until neither server has a session running: a client's
        connection is over only once the server is done with it (pop3d
        updates the mailbox after QUIT)."""
        deadline = time.monotonic() + timeout
        while any(self.sessions(name) for name in self.processes):
            if time.monotonic() > deadline:
                raise RuntimeError("a mailutils session did not end")
            time.sleep(0.05)

    def log(self, program):
        try:
            with open(os.path.join(self.base, f"{program}.log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def start(self):
        self.base = tempfile.mkdtemp(prefix="tw-mu-")
        try:
            self._make_mail()
            port = self.port_base
            for name, program in (("imap", "imap4d"), ("pop3", "pop3d")):
                while True:
                    if port >= self.port_limit:
                        raise RuntimeError(f"{program} did not start on a port in {self.port_base}-"
                                           f"{self.port_limit}:\n{self.log(program)[-2000:]}")
                    if _port_free(port):
                        process = self._start(program, port)
                        if process is not None:
                            self.processes[name] = process
                            self.ports[name] = port
                            port += 1
                            break
                    port += 1
            self._append()
            return self
        except BaseException:
            self.stop()
            raise

    def _append(self):
        for user, raws in self.messages.items():
            client = imaplib.IMAP4("127.0.0.1", self.ports["imap"])
            try:
                client.login(user, self.users[user])
                for raw in raws:
                    status, answer = client.append("INBOX", None, None, raw)
                    if status != "OK":
                        raise RuntimeError(f"imap4d refused an APPEND: {answer}")
            finally:
                client.logout()

    def stop(self):
        for process in self.processes.values():
            self._end(process)
        self.processes = {}
        if self.base is not None:
            shutil.rmtree(self.base, ignore_errors=True)
            self.base = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False
