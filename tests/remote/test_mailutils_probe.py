"""capabilities against GNU mailutils imap4d and pop3d logs in as inspect
does. mailutils offers GSSAPI (with no Kerberos set up), EXTERNAL and the
SCRAM family before PLAIN, and greets POP3 clients with an APOP timestamp
without holding an APOP secret; libcurl's own choice (GSSAPI, APOP) is
refused there. With the right password the report says it logged in and
lists what the server offers; with a wrong one the probe fails as inspect
does.

Usage: test_mailutils_probe.py TARNWICK
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mailutils_fixture import MailutilsServer, mailutils_unavailable  # noqa: E402
from small_servers import runner  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from tw import check, skip_all, summary  # noqa: E402

tarnwick = runner(sys.argv[1])
USER = "carol@test"
PASSWORD = "Mu-Probe-41d7"
DENIED = "tarnwick: Remote transfer failed: Login denied\n"


def probe(proto, port, password, *args):
    return tarnwick("capabilities", "--source", proto, "--server", "127.0.0.1", "--port", str(port), "--tls", "off",
                    "--allow-insecure-plaintext", "--user", USER, "--password-env", "TW_PASSWORD", *args,
                    env={"TW_PASSWORD": password})


def main():
    reason = mailutils_unavailable()
    if reason:
        return skip_all(reason)
    with MailutilsServer({USER: PASSWORD}, port_base=25400, port_limit=25500) as mu:
        # imap4d lists GSSAPI alone over plaintext; pop3d lists no SASL.
        for proto, want in (("imap", "AUTH=GSSAPI"), ("pop3", "USER")):
            port = mu.ports[proto]
            program = "imap4d" if proto == "imap" else "pop3d"
            cut = mu.log(program).lower().count("eof on input")
            status, out, err = probe(proto, port, PASSWORD, "--format", "json")
            mu.wait_idle()
            check(f"mailutils {proto}: the probe's session ends with {'LOGOUT' if proto == 'imap' else 'QUIT'}",
                  mu.log(program).lower().count("eof on input") == cut, mu.log(program)[-300:])
            try:
                report = json.loads(out)
            except ValueError:
                report = None
            check(f"mailutils {proto}: the probe logs in", status == 0 and report is not None
                  and report["authenticated"] is True, f"{status} {err[-400:]}")
            if report:
                check(f"mailutils {proto}: its capabilities", want in report["capabilities"], report["capabilities"])
            status, out, err = probe(proto, port, PASSWORD, "--verbose-protocol")
            text = out.decode(errors="replace")
            check(f"mailutils {proto}: Authenticated: yes", status == 0 and "Authenticated: yes" in text
                  and "S: " in text and PASSWORD not in text + err, f"{status} {text[-400:]} {err[-300:]}")
            status, out, err = probe(proto, port, "Mu-Wrong-0000")
            check(f"mailutils {proto}: a wrong password is refused", status == 3 and err.endswith(DENIED),
                  f"{status} {err[-300:]}")
    return summary()


if __name__ == "__main__":
    sys.exit(main())
