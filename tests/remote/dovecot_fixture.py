"""A throw-away Dovecot for tests: IMAP, IMAPS, POP3, POP3S and submission on
127.0.0.1 high ports, its own configuration (nothing from /etc/dovecot), a
passwd-file user database, a Maildir built fresh for each run, and a CA and
server certificate made by openssl at start. Stopped and removed on exit.

    with DovecotServer(users={"alice": "pw"}, messages={"alice": [raw, ...]},
                       port_base=24100) as dovecot:
        dovecot.ports["imaps"], dovecot.ca_file, dovecot.message_files["alice"]

Each test that uses it passes its own port_base; the server takes the first
free block of seven consecutive ports at or above it (up to port_limit), so
runs of the same test in parallel (two builds, two work trees) do not collide.
The certificate names "localhost" only: connecting to 127.0.0.1 is a host-name
mismatch. Dovecot runs its mail processes as the unprivileged `dovecot` user.
The server's folder is a short one of its own under /tmp, whatever TMPDIR is:
its Unix sockets live there, whose whole path must fit in 108 bytes, and the
dovecot user must be able to reach its mail, which it cannot beneath a TMPDIR
of mode 0700. Where the server cannot start, the error says why, from
Dovecot's own log.
"""
import base64
import hashlib
import os
import pwd
import shutil
import signal
import socket
import subprocess
import tempfile
import time

PORT_NAMES = ("imap", "imaps", "pop3", "pop3s", "submission", "submissions", "relay")

CONFIG = """# written by tests/remote/dovecot_fixture.py
base_dir = {base}/run
state_dir = {base}/state
log_path = {base}/dovecot.log
info_log_path = {base}/dovecot.log
instance_name = {instance}
protocols = imap pop3 submission
listen = 127.0.0.1
hostname = localhost
ssl = yes
ssl_cert = <{base}/tls/cert.pem
ssl_key = <{base}/tls/key.pem
ssl_min_protocol = TLSv1.2
disable_plaintext_auth = yes
auth_mechanisms = {mechanisms}
auth_verbose = yes
passdb {{
  driver = passwd-file
  args = scheme=PLAIN username_format=%u {base}/passwd
}}
userdb {{
  driver = static
  args = uid=dovecot gid=dovecot home={base}/mail/%u
}}
mail_location = maildir:~/Maildir
first_valid_uid = 1
service imap-login {{
  inet_listener imap {{
    address = 127.0.0.1
    port = {imap}
  }}
  inet_listener imaps {{
    address = 127.0.0.1
    port = {imaps}
    ssl = yes
  }}
}}
service pop3-login {{
  inet_listener pop3 {{
    address = 127.0.0.1
    port = {pop3}
  }}
  inet_listener pop3s {{
    address = 127.0.0.1
    port = {pop3s}
    ssl = yes
  }}
}}
service submission-login {{
  inet_listener submission {{
    address = 127.0.0.1
    port = {submission}
  }}
  inet_listener submissions {{
    address = 127.0.0.1
    port = {submissions}
    ssl = yes
  }}
}}
submission_relay_host = 127.0.0.1
submission_relay_port = {relay}
pop3_uidl_format = %08Xu%08Xv
auth_failure_delay = 0
"""


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def _pin_of(cert_path, cwd):
    """libcurl's pinned-key form: sha256// and the base64 SHA-256 of the DER public key."""
    pem = subprocess.run(["openssl", "x509", "-in", cert_path, "-pubkey", "-noout"], cwd=cwd, check=True,
                         capture_output=True).stdout
    der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "der"], input=pem, cwd=cwd, check=True,
                         capture_output=True).stdout
    return "sha256//" + base64.b64encode(hashlib.sha256(der).digest()).decode("ascii")


def _ports_free(ports):
    for port in ports:
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
            try:
                probe.bind(("127.0.0.1", port))
            except OSError:
                return False
    return True


def _wait_listening(port, deadline):
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def server_folder(prefix="tw-dovecot-"):
    """A new folder with a short path that other users may enter: beneath a
    long TMPDIR the sockets' paths pass the limit and the listeners fail, and
    beneath one of mode 0700 the dovecot user cannot reach the mail."""
    for parent in ("/tmp", "/run"):
        if os.path.isdir(parent) and os.access(parent, os.W_OK | os.X_OK):
            path = tempfile.mkdtemp(prefix=prefix, dir=parent)
            os.chmod(path, 0o755)
            return path
    raise RuntimeError("no writable /tmp or /run for Dovecot's folder")


def _errors(log):
    lines = [line for line in log.splitlines() if "Error:" in line or "Fatal:" in line]
    return "\n".join(lines[-12:]) if lines else log[-2000:]


def dovecot_unavailable():
    """Why a Dovecot of the test's own cannot run here, or None."""
    if shutil.which("dovecot") is None or shutil.which("doveadm") is None:
        return "no Dovecot (scripts/setup installs dovecot-core)"
    if os.geteuid() != 0:
        return "Dovecot's mail processes run as the dovecot user, which needs root"
    try:
        pwd.getpwnam("dovecot")
    except KeyError:
        return "no dovecot user"
    return None


class DovecotServer:
    def __init__(self, users, messages=None, port_base=24100, port_limit=None, mechanisms="plain login xoauth2"):
        self.users = dict(users)
        self.messages = {user: list(raws) for user, raws in (messages or {}).items()}
        self.port_base = port_base
        self.port_limit = port_limit if port_limit is not None else port_base + 100
        self.mechanisms = mechanisms
        self.base = None
        self.ports = {}
        self.message_files = {}
        self._config = None
        self._pid = None

    # -- set-up ---------------------------------------------------------------
    def _make_certificates(self):
        tls = os.path.join(self.base, "tls")
        os.makedirs(tls)
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        for name in ("ca", "wrong-ca"):
            _openssl("req", "-x509", *ec, "-keyout", f"{name}.key", "-out", f"{name}.pem", "-days", "2",
                     "-subj", f"/CN=tarnwick test {name}", "-addext", "basicConstraints=critical,CA:TRUE",
                     "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=tls)
        _openssl("req", "-new", *ec, "-keyout", "key.pem", "-out", "server.csr", "-subj", "/CN=localhost", cwd=tls)
        with open(os.path.join(tls, "server.ext"), "w") as ext:
            ext.write("subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
        _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                 "-out", "cert.pem", "-days", "2", "-extfile", "server.ext", cwd=tls)
        self.ca_file = os.path.join(tls, "ca.pem")
        self.wrong_ca_file = os.path.join(tls, "wrong-ca.pem")
        self.pinned_public_key = _pin_of(os.path.join(tls, "cert.pem"), tls)
        self.wrong_pinned_public_key = _pin_of(self.ca_file, tls)

    def _make_mail(self):
        with open(os.path.join(self.base, "passwd"), "w") as passwd:
            for user, password in self.users.items():
                passwd.write(f"{user}:{{PLAIN}}{password}::::::\n")
        mail = os.path.join(self.base, "mail")
        for user in self.users:
            maildir = os.path.join(mail, user, "Maildir")
            for sub in ("cur", "new", "tmp"):
                os.makedirs(os.path.join(maildir, sub))
            files = []
            # Names sort in delivery order, so the UIDs follow the list order.
            for n, raw in enumerate(self.messages.get(user, []), start=1):
                path = os.path.join(maildir, "cur", f"{1700000000 + n}.M{n}P1.localhost,S={len(raw)}:2,")
                with open(path, "wb") as f:
                    f.write(raw)
                files.append(path)
            self.message_files[user] = files
        subprocess.run(["chown", "-R", "dovecot:dovecot", mail], check=True)

    def _try_ports(self, first):
        """Starts the server on the block of ports from first: True once it
        listens, False when one of them was taken meanwhile; raises with
        Dovecot's own errors when it fails for any other reason."""
        self.ports = {name: first + i for i, name in enumerate(PORT_NAMES)}
        settings = dict(self.ports, base=self.base, instance=os.path.basename(self.base),
                        mechanisms=self.mechanisms)
        with open(self._config, "w") as conf:
            conf.write(CONFIG.format(**settings))
        logged = len(self.log())
        # The daemon keeps the descriptors it was started with: a pipe here
        # would never reach its end.
        with open(os.path.join(self.base, "start.log"), "ab") as start_log:
            status = subprocess.run(["dovecot", "-c", self._config], stdin=subprocess.DEVNULL, stdout=start_log,
                                    stderr=start_log).returncode
        if status != 0:
            log = self.log()[logged:]
            if "Address already in use" in log:
                return False
            raise RuntimeError(f"Dovecot did not start (status {status}):\n" + _errors(log))
        # Generous: the machine may be busy, and a server that starts returns at once.
        deadline = time.monotonic() + 60
        for name in PORT_NAMES[:-1]:
            if not _wait_listening(self.ports[name], deadline):
                self._stop_master()
                log = self.log()[logged:]
                if "Address already in use" in log:
                    return False
                raise RuntimeError(f"Dovecot did not listen on {name} port {self.ports[name]} within 60 s:\n"
                                   + _errors(log))
        # The master writes its pid file after it has forked into the background.
        pid_file = os.path.join(self.base, "run", "master.pid")
        while time.monotonic() < deadline:
            try:
                with open(pid_file) as pid:
                    self._pid = int(pid.read().strip())
                return True
            except (OSError, ValueError):
                time.sleep(0.05)
        self._stop_master()
        raise RuntimeError("Dovecot wrote no pid file within 60 s:\n" + _errors(self.log()[logged:]))

    def start(self):
        self.base = server_folder()
        self._config = os.path.join(self.base, "dovecot.conf")
        try:
            self._make_certificates()
            self._make_mail()
            block = len(PORT_NAMES)
            for first in range(self.port_base, self.port_limit - block + 1, block):
                if _ports_free(range(first, first + block)) and self._try_ports(first):
                    return self
            raise RuntimeError(f"no free port block for Dovecot in {self.port_base}-{self.port_limit}:\n"
                               + _errors(self.log()))
        except BaseException:
            self.stop()
            raise

    # -- tear-down ------------------------------------------------------------
    def _stop_master(self):
        subprocess.run(["doveadm", "-c", self._config, "stop"], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        pid_file = os.path.join(self.base, "run", "master.pid")
        pid = self._pid
        if pid is None and os.path.exists(pid_file):
            try:
                with open(pid_file) as f:
                    pid = int(f.read().strip())
            except (OSError, ValueError):
                pid = None
        if pid is None:
            return
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                break
            time.sleep(0.05)
        else:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self._pid = None

    def stop(self):
        if self.base is None:
            return
        try:
            if self._config and os.path.exists(self._config):
                self._stop_master()
        finally:
            shutil.rmtree(self.base, ignore_errors=True)
            self.base = None

    def log(self):
        text = ""
        for name in ("start.log", "dovecot.log"):
            try:
                with open(os.path.join(self.base, name), errors="replace") as f:
                    text += f.read()
            except (OSError, TypeError):
                pass
        return text

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False
