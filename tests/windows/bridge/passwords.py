#!/usr/bin/env python3
"""The broker's password of a bridge, kept from view: `kvos protect-password`
makes the file protected for the Windows user (asked at a console without
echo, or read from a pipe), a bridge logs in with it beside a bridge with a
plain password file, a protected file of another Windows user's or a plain
file taken for a protected one is refused at start, and a wrong protected
password is turned away by the broker. No program's output and no file the
bridges write holds a password. One case per run; see desks.py for the
command line."""
import base64
import os
import pty
import re
import select
import subprocess
import sys
import threading
import tty
import time
import urllib.parse

from desks import LINE_WAIT, check, kill_group, run_case, windows_path
from security import Security

# What a Windows console writes to a terminal around its text.
TERMINAL_CODES = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z]")


def written_forms(password):
    """The bytes a password may be written as: UTF-8, UTF-16 either way
    round, the ANSI and OEM code pages of a Western desk, as a URL
    percent-encodes it, and the Base64 of its UTF-8 and UTF-16."""
    forms = {password.encode(encoding) for encoding in ("utf-8", "utf-16-le", "utf-16-be", "cp1252", "cp437", "cp850")}
    forms.add(urllib.parse.quote(password).encode("ascii"))
    for encoding in ("utf-8", "utf-16-le"):
        forms.add(base64.b64encode(password.encode(encoding)))
    return forms


def said_forms(password):
    """The password's written forms as they show in a line read as UTF-8
    (what is not UTF-8 is replaced), for output kept only as text."""
    return {form.decode("utf-8", "replace") for form in written_forms(password)}


class ConsoleProcess:
    """A program under Wine whose standard handles are a terminal, so that
    it runs in a console: what it writes, and lines typed to it."""

    def __init__(self, name, command, env=None):
        self.name = name
        master, slave = pty.openpty()
        # Raw from the start: Wine's console puts the terminal in raw mode
        # only once the program reads, and a line typed before that would be
        # echoed and its end translated by the terminal itself.
        tty.setraw(slave)
        self.proc = subprocess.Popen(command, stdin=slave, stdout=slave, stderr=slave, env=env,
                                     start_new_session=True)
        os.close(slave)
        self.master = master
        self.output = b""
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            ready, _, _ = select.select([self.master], [], [], 0.2)
            if not ready:
                if self.proc.poll() is not None:
                    return
                continue
            try:
                data = os.read(self.master, 4096)
            except OSError:
                return
            if not data:
                return
            with self.lock:
                self.output += data

    def text(self):
        return self.bytes().decode("utf-8", "replace")

    def bytes(self):
        with self.lock:
            return TERMINAL_CODES.sub(b"", self.output)

    def expect(self, pattern, within=LINE_WAIT):
        end = time.monotonic() + within
        while time.monotonic() < end:
            if re.search(pattern, self.text()):
                return
            time.sleep(0.05)
        raise AssertionError(f"{self.name}: no {pattern!r} within {within} s; the console shows {self.text()!r}")

    def type(self, line):
        os.write(self.master, line.encode("utf-8") + b"\r")

    def wait(self, within=LINE_WAIT):
        status = self.proc.wait(timeout=within)
        time.sleep(0.3)  # the last output, still on its way through the terminal
        print(f"[{self.name} console] {self.text()!r}", flush=True)
        return status

    def kill(self):
        kill_group(self.proc)


class Passwords(Security):
    def password_of(self, user):
        # Outside ASCII, so that its UTF-8 is what travels from the console
        # or the pipe to the protected file and on to the broker.
        return f"pässwört of {user}"

    # ---- the verb -----------------------------------------------------------

    def wine_command(self, prefix, *arguments):
        return [self.args.wine_run, os.path.join(self.args.desks, prefix), self.args.kvos, *arguments]

    def protect_typed(self, prefix, name, typings):
        """`kvos protect-password` at a console, each of `typings` typed at
        its prompt; the console and the exit status."""
        console = ConsoleProcess(f"protect {name}", self.wine_command(prefix, "protect-password", name))
        self.processes.append(console)
        for prompt, typed in zip([r"password \(not shown\):", r"the same again:"], typings):
            console.expect(prompt)
            console.type(typed)
        return console, console.wait()

    def protect_piped(self, prefix, name, text, user=None):
        """`kvos protect-password` with `text` on its standard input, as the
        Windows user `user` (the case's own by default); its output lines and
        exit status."""
        env = dict(os.environ, USER=user) if user else None
        verb = self.start(f"protect {name}", self.wine_command(prefix, "protect-password", name), env=env)
        verb.proc.stdin.write(text.encode("utf-8"))
        verb.proc.stdin.close()
        status = verb.wait()
        return everything_said(verb), status

    def path(self, name):
        return os.path.join(self.work, name)

    def protected_bridge(self, prefix, desk, file, **kwargs):
        return self.bridge(prefix, desk, broker_keys=[f"password_file = {file}", "password_protection = dpapi"],
                           **kwargs)

    def refused_bridge(self, prefix, desk, file):
        """A bridge whose protected password file cannot be read: its lines."""
        config = self.config(desk, exports=["x"], broker_keys=[f"password_file = {file}",
                                                               "password_protection = dpapi"])
        bridge = self.kvos(prefix, f"bridge {desk} with {file}", "bridge", config)
        check(bridge.wait() == 6, f"a bridge with {file} ends with status 6")
        return everything_said(bridge)

    def check_unsaid(self, lines, what):
        secrets = [password for password in self.passwords.values()
                   if any(form in line for form in said_forms(password) for line in lines)]
        check(not secrets, f"{what} holds no password, in any form it may be written in")

    def holds_a_password(self, data):
        return any(form in data for password in self.passwords.values() for form in written_forms(password))

    # ---- cases --------------------------------------------------------------

    def protected_and_plain(self):
        """Desk A logs in with a file typed at its console, desk B with a
        plain file; texts cross both ways, and no password shows."""
        alpha, beta, desk_a, desk_b = self.titles()
        self.secure_broker([desk_a, desk_b])
        password = self.passwords[desk_a]
        console, status = self.protect_typed("a", windows_path(self.path("a.protected")), [password, password])
        check(status == 0, "protect-password at a console writes the file")
        check(not self.holds_a_password(console.bytes()), "the console holds no password, in any form")
        with open(self.path("a.protected"), "rb") as f:
            protected = f.read()
        check(not self.holds_a_password(protected), "the protected file does not hold the password in the clear")

        bridge_a = self.protected_bridge("a", desk_a, "a.protected", exports=[alpha], imports=[(beta, desk_b)])
        bridge_b = self.secure_bridge("b", desk_b, exports=[beta], imports=[(alpha, desk_a)])
        listen_beta = self.listener("b", beta)
        listen_alpha = self.listener("a", alpha)
        check(self.send("a", beta, "from the protected desk") == 0, "a send from desk A answers 0")
        listen_beta.expect("out", r'^UnitDataArrival "from the protected desk"$')
        check(self.send("b", alpha, "from the plain desk") == 0, "a send from desk B answers 0")
        listen_alpha.expect("out", r'^UnitDataArrival "from the plain desk"$')

        for process in self.processes:
            if process is not console:
                self.check_unsaid(everything_said(process, within=0.2), f"what {process.name} said")
        # The plain files are the test's own; the broker's holds hashes.
        written = [os.path.join(folder, name) for folder, _, names in os.walk(self.work) for name in names
                   if not name.endswith(".password")]
        holding = [path for path in written if self.holds_a_password(open(path, "rb").read())]
        check(not holding, f"no file the bridges or the broker wrote holds a password, in any form: {holding}")

    def verb_refusals(self):
        """What protect-password will not write, each with status 6, saying
        why and never what was typed."""
        typed = "what was typed"
        self.passwords = {"typed": typed}
        existing = self.path("existing.protected")
        with open(existing, "wb") as f:
            f.write(b"a password a bridge uses")
        console, status = self.protect_typed("a", windows_path(self.path("typo.protected")), [typed, typed + "!"])
        cases = [("typed twice differently", status, [console.text()], "typo.protected", r"the two passwords typed differ")]
        for what, name, text, why in [
            ("an empty first line", "empty.protected", "\nsecond line\n", r"first line of standard input is empty"),
            ("no input at all", "none.protected", "", r"standard input ended before a password"),
            ("a file that exists", "existing.protected", typed + "\n", r"existing\.protected exists already"),
        ]:
            lines, status = self.protect_piped("a", windows_path(self.path(name)), text)
            cases.append((what, status, lines, name, why))
        for what, status, lines, name, why in cases:
            check(status == 6, f"{what}: status 6")
            check(re.search(why + r".*nothing was written", "\n".join(lines)), f"{what}: it says why")
            self.check_unsaid(lines, f"{what}: its output")
        for name in ("typo.protected", "empty.protected", "none.protected"):
            check(not os.path.exists(self.path(name)), f"{name} was not made")
        with open(existing, "rb") as f:
            check(f.read() == b"a password a bridge uses", "the existing file is as it was")

    def refused_files(self):
        """A protected file this Windows user cannot read is refused at
        start, naming the file: one made by another user (on desk B, which
        stands for another machine too) and a plain file."""
        alpha, beta, desk_a, desk_b = self.titles()
        self.secure_broker([desk_a])
        password = self.passwords[desk_a]
        _, status = self.protect_piped("b", windows_path(self.path("other-user.protected")), password + "\n",
                                       user="kvos-other-user")
        check(status == 0, "desk B's other user made a protected file")
        for name in ("other-user.protected", f"{desk_a}.password"):
            lines = self.refused_bridge("a", desk_a, name)
            check([line for line in lines if re.search(rf"bridge {desk_a}: the password file .*\\{re.escape(name)} is "
                                                        r"not protected for this Windows user", line)],
                  f"the bridge says that {name} is not this user's")
            check(not [line for line in lines if "connecting" in line or "online" in line],
                  f"with {name}, the bridge did not connect")
            self.check_unsaid(lines, f"what the bridge with {name} said")

    def wrong_protected_password(self):
        alpha, beta, desk_a, desk_b = self.titles()
        self.secure_broker([desk_a])
        wrong = "not the password of desk A"
        self.passwords["wrong"] = wrong
        _, status = self.protect_piped("a", windows_path(self.path("wrong.protected")), wrong + "\r\n")
        check(status == 0, "a protected file of a wrong password is made")
        config = self.config(desk_a, exports=[alpha], broker_keys=["password_file = wrong.protected",
                                                                   "password_protection = dpapi"])
        bridge = self.kvos("a", "bridge with a wrong password", "bridge", config)
        bridge.expect("err", r"the broker cannot be used: .*CONNACK 5")
        check(bridge.wait() == 6, "the bridge ends with status 6")
        self.check_unsaid(everything_said(bridge), "what the bridge said")


def everything_said(process, within=0.5):
    """Every line `process` wrote on either stream, those seen already too."""
    for stream in ("out", "err"):
        process.drain(stream, within)
    return process.seen["out"] + process.seen["err"]


if __name__ == "__main__":
    sys.exit(run_case(Passwords))
