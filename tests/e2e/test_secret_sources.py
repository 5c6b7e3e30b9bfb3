"""The secret sources as the binary meets them: their refusals end the run
with the source's own message, and never show the secret."""
import os

from tw import check, equal, finish, run, temp_dir

REMOTE = ("inspect", "--source", "imap", "--server", "127.0.0.1", "--port", "1", "--tls", "off",
          "--allow-insecure-plaintext", "--user", "u")
SECRET = b"Sources-Secret-77"

work = temp_dir()
big = os.path.join(work, "big")
with open(big, "wb") as handle:
    handle.write(SECRET + b"x" * 65536)

cases = [
    (("--password-env", "TW_E2E_UNSET"), b"tarnwick: Environment variable is not set: TW_E2E_UNSET\n"),
    (("--password-file", big), b"tarnwick: Secret file exceeds 64 KiB\n"),
    (("--oauth-token-command", f"printf {SECRET.decode()}; exit 3"),
     b"tarnwick: OAuth token helper returned a nonzero status\n"),
    (("--oauth-token-command", f"printf '{SECRET.decode()}\\000'"), b"tarnwick: Secret source contains a NUL byte\n"),
    # A helper that writes on past its write errors still ends once it is cut
    # off: it runs with SIGPIPE as a shell gives it, not ignored as the tool has it.
    (("--oauth-token-command", f"while :; do printf {SECRET.decode()} 2>/dev/null; done"),
     b"tarnwick: OAuth token helper output exceeds 64 KiB\n"),
]
for args, expected in cases:
    status, out, err = run(*REMOTE, *args)
    equal(f"refused: {args[0]}", (status, out, err), (3, b"", expected))
    check(f"no secret shown: {args[0]}", SECRET not in out + err)

finish()
