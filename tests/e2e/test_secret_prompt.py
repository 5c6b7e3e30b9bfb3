"""The no-echo prompt on a real pseudo-terminal: echo is off while the secret
is typed and back on afterwards, also when the tool is interrupted."""
import fcntl
import os
import select
import signal
import subprocess
import termios
import time

from tw import BIN, check, equal, finish

TYPED = b"pty-typed-Secret-42"


def echo_on(fd):
    return bool(termios.tcgetattr(fd)[3] & termios.ECHO)


def read_until(master, wanted, seconds=10):
    data = b""
    deadline = time.monotonic() + seconds
    while wanted not in data and time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 0.1)
        if ready:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            if not chunk:
                break
            data += chunk
    return data


def wait_for(condition, seconds=10):
    deadline = time.monotonic() + seconds
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.01)
    return condition()


def start(*args):
    """Runs tarnwick with the pty as its controlling terminal, standard input
    and standard error; standard output goes to a pipe."""
    master, slave = os.openpty()

    def become_terminal_owner():
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    proc = subprocess.Popen([BIN, *args], stdin=slave, stdout=subprocess.PIPE, stderr=slave,
                            preexec_fn=become_terminal_owner)
    return proc, master, slave


def drain(master):
    data = b""
    while True:
        ready, _, _ = select.select([master], [], [], 0.2)
        if not ready:
            return data
        try:
            chunk = os.read(master, 4096)
        except OSError:
            return data
        if not chunk:
            return data
        data += chunk


PROMPTED = ("inspect", "--source", "imap", "--server", "127.0.0.1", "--port", "1", "--tls", "off",
            "--allow-insecure-plaintext", "--user", "u", "--password-prompt")

# A typed password: echo off from the prompt to the Enter key, on again after.
proc, master, slave = start(*PROMPTED)
seen = read_until(master, b"Password: ")
check("prompt shown", seen.endswith(b"Password: "), seen)
check("echo off while typing", wait_for(lambda: not echo_on(slave)), "echo stayed on")
os.write(master, TYPED + b"\r")
proc.wait(timeout=60)
after = drain(master)
check("echo restored after the line", echo_on(slave), "echo left off")
check("typed secret not echoed", TYPED not in seen + after, after)
check("cursor moved on", after.startswith(b"\r\n"), after)
check("run went on past the prompt", proc.returncode == 3, proc.returncode)
check("secret not on standard output", TYPED not in proc.stdout.read())
for fd in (master, slave):
    os.close(fd)

# Interrupted while the secret is typed: the terminal is put back before the
# signal takes the process down, the way it would have without the prompt.
for how, sig in ((b"\x03", signal.SIGINT), (b"\x1c", signal.SIGQUIT), (None, signal.SIGTERM), (None, signal.SIGHUP)):
    proc, master, slave = start(*PROMPTED)
    read_until(master, b"Password: ")
    check(f"{sig.name}: echo off", wait_for(lambda: not echo_on(slave)), "echo stayed on")
    os.write(master, TYPED[:5])
    if how is not None:
        os.write(master, how)
    else:
        time.sleep(0.1)
        proc.send_signal(sig)
    proc.wait(timeout=60)
    after = drain(master)
    equal(f"{sig.name}: ended by the signal", proc.returncode, -sig)
    check(f"{sig.name}: echo restored", echo_on(slave), "echo left off")
    check(f"{sig.name}: nothing echoed", TYPED[:5] not in after, after)
    for fd in (master, slave):
        os.close(fd)

# Standard input that is not a terminal: nothing is switched, the line is read.
master, slave = os.openpty()
proc = subprocess.run([BIN, *PROMPTED], input=b"piped\r\n", stdout=subprocess.PIPE, stderr=slave, timeout=60)
check("piped input: terminal left alone", echo_on(slave), "echo changed")
shown = drain(master)
check("piped input: prompt and line end", shown.startswith(b"Password: \r\n"), shown)
os.close(master)
os.close(slave)

finish()
