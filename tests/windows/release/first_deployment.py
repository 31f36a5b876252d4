#!/usr/bin/env python3
"""The guide's first-deployment recipes, run as the guide shows them with
the release's kvos.exe, each case in a Wine prefix of its own made for it
(its server is ended with the case):

  no_display       a prefix made without a display: kvos.exe and its bridge
                   say that they cannot make their window and how to give the
                   prefix the null graphics driver, which the guide's two
                   commands do; after them the first message goes through.
  bridge_at_logon  the guide's batch file, put in the Run key by the guide's
                   command, starts the bridge when `wineboot` does the logon's
                   part: its lines go to the log file, and a bridge that ends
                   with a failure (its desk held by another bridge) is
                   started again.

  first_deployment.py CASE --release FOLDER --guide GUIDE.md --work FOLDER
                      [--mosquitto PATH]

FOLDER is the release's folder of one architecture (kvos.exe, its manifest,
kvos.ocx and its manifest). The programs' output goes to files, not pipes:
Wine's desktop process would hold a pipe open past a program's end.
"""
import argparse
import getpass
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "bridge"))
from desks import STAMP, check, free_loopback_port, run_named, unstamped  # noqa: E402

EXTRACTOR = os.path.join(HERE, "..", "..", "..", "tools", "guide_examples.py")
RELEASE_FILES = ("kvos.exe", "kvos.exe.manifest", "kvos.ocx", "kvos.manifest")
WAIT = 30.0


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read().replace("\r\n", "\n")
    except FileNotFoundError:
        return ""


def wait_for_line(path, pattern, within=WAIT):
    """The first line of the file `path` that matches `pattern`, waited
    for up to `within` seconds."""
    end = time.monotonic() + within
    while True:
        for line in read(path).splitlines():
            if re.search(pattern, line):
                return line
        if time.monotonic() > end:
            raise AssertionError(f"no line matching {pattern!r} in {path} within {within} s: {read(path)!r}")
        time.sleep(0.2)


class Prefix:
    """A Wine prefix of the case's own, made with the environment a user's
    shell has: no display, and none of the test prefixes' settings."""

    def __init__(self, folder):
        self.folder = folder
        shutil.rmtree(folder, ignore_errors=True)
        self.env = {name: value for name, value in os.environ.items()
                    if name not in ("DISPLAY", "WAYLAND_DISPLAY") and not name.startswith("WINE")}
        self.env.update(WINEPREFIX=folder, WINEDEBUG="-all", LC_ALL="C.UTF-8")
        started = time.monotonic()
        # No browser or .NET runtime: nothing here needs them, and fetching
        # them would fail offline anyway.
        subprocess.run(["wineboot", "-i"], env=dict(self.env, WINEDLLOVERRIDES="mscoree,mshtml="), check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["wineserver", "-w"], env=self.env, check=True)
        print(f"made the prefix {folder} in {time.monotonic() - started:.1f} s", flush=True)

    def drive_c(self, *parts):
        return os.path.join(self.folder, "drive_c", *parts)

    def shell(self, script, cwd=None):
        """Runs `script` in a Unix shell, as a user types it."""
        print(f"$ {script.strip()}", flush=True)
        subprocess.run(["bash", "-euc", script], env=self.env, cwd=cwd, check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def start(self, arguments, output, cwd, stdin=subprocess.DEVNULL):
        """`wine` with `arguments`, its standard output and error to the
        files output.out and output.err."""
        with open(output + ".out", "wb") as out, open(output + ".err", "wb") as err:
            return subprocess.Popen(["wine", *arguments], env=self.env, cwd=cwd, stdin=stdin, stdout=out,
                                    stderr=err, start_new_session=True)

    def stop(self):
        subprocess.run(["wineserver", "-k"], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Case:
    def __init__(self, args):
        self.args = args
        shutil.rmtree(args.work, ignore_errors=True)
        os.makedirs(args.work)
        self.examples = os.path.join(args.work, "examples")
        subprocess.run([sys.executable, EXTRACTOR, args.guide, self.examples], check=True)
        self.prefix = None
        self.processes = []

    def example(self, name):
        path = os.path.join(self.examples, name)
        check(os.path.exists(path), f"the guide shows {name}")
        return read(path)

    def release_in(self, folder):
        os.makedirs(folder, exist_ok=True)
        for name in RELEASE_FILES:
            shutil.copy(os.path.join(self.args.release, name), folder)
        return folder

    def stop_all(self):
        if self.prefix:
            self.prefix.stop()
        for process in self.processes:
            if process.poll() is None:
                process.kill()
                process.wait(timeout=10)

    # ---- the cases ----------------------------------------------------------

    def no_display(self):
        commands = self.example("null_driver.sh")
        lines = commands.strip().splitlines()
        check(len(lines) == 2 and lines[0].startswith("wine reg add ") and lines[1] == "wineserver -k",
              f"the guide sets the driver and stops the server: {lines}")
        hint = ("; under Wine without a display, the prefix needs the null graphics driver: "
                f"{lines[0]}, then {lines[1]}")
        self.prefix = Prefix(os.path.join(self.args.work, "prefix"))
        folder = self.release_in(os.path.join(self.args.work, "release"))
        out = lambda name: os.path.join(self.args.work, name)
        config = os.path.join(folder, "deskA.ini")
        with open(config, "w", encoding="utf-8") as f:
            f.write("[broker]\nurl = mqtt://127.0.0.1:1\n\n[desk]\nid = deskA\n\n[export]\nAlpha\n")

        refused = [
            (["kvos.exe", "listen", "Beta"], 'kvos: cannot create a window titled "Beta"' + hint),
            (["kvos.exe", "bridge", "deskA.ini"], "kvos: bridge deskA: cannot create the bridge's window" + hint),
        ]
        # The prefix's server stays, as it does while any program of the
        # prefix runs, until the guide's second command ends it.
        self.prefix.shell("wineserver -p")
        for index, (arguments, line) in enumerate(refused):
            program = self.prefix.start(arguments, out(f"refused{index}"), folder)
            check(program.wait(timeout=60) == 6, f"{' '.join(arguments)} ends with status 6 without a display")
            printed = read(out(f"refused{index}.err")).splitlines()
            if arguments[1] == "bridge":
                printed = [said[found.end():] for said in printed if (found := re.match(STAMP, said))]
            check(line in printed, f"{' '.join(arguments)} says why and what to do: {printed}")

        # The driver alone is not enough while the server runs: its desktop
        # keeps the driver it started with.
        self.prefix.shell(lines[0])
        program = self.prefix.start(["kvos.exe", "send", "Beta", "hi"], out("driver only"), folder)
        check(program.wait(timeout=60) == 6, "with the driver set and the server still running, kvos send fails")
        self.prefix.shell(lines[1])
        self.first_message(folder, out)

    def bridge_at_logon(self):
        script = self.example("kvos-bridge.cmd")
        run_key = self.example("run_at_logon.cmd").strip()
        logon = self.example("logon_under_wine.sh")
        check("\n" not in run_key, f"the Run key is set by one command: {run_key!r}")
        out = lambda name: os.path.join(self.args.work, name)
        self.prefix = Prefix(os.path.join(self.args.work, "prefix"))
        self.prefix.shell(self.example("null_driver.sh"))
        port = self.broker()
        # Where the guide has it: C:\kvos, the release's files, the guide's
        # configuration of desk A and the batch file beside it.
        folder = self.release_in(self.prefix.drive_c("kvos"))
        config = self.example("deskA.ini")
        urls = re.findall(r"^url = (\S+)$", config, re.MULTILINE)
        check(len(urls) == 1, f"deskA.ini names one broker: {urls}")
        with open(os.path.join(folder, "deskA.ini"), "w", encoding="utf-8") as f:
            f.write(config.replace(urls[0], f"mqtt://127.0.0.1:{port}"))
        with open(os.path.join(folder, "kvos-bridge.cmd"), "w", encoding="utf-8", newline="\r\n") as f:
            f.write(script)
        log = os.path.join(folder, "deskA.log")

        # A bridge of desk A runs already, so the one started at logon ends
        # with a failure, and is started again once this one is gone.
        first = self.prefix.start(["kvos.exe", "bridge", "deskA.ini"], out("first bridge"), folder)
        self.processes.append(first)
        wait_for_line(out("first bridge.err"), rf"^{STAMP}kvos: bridge deskA: online$")
        # Typed at a prompt: the line as it is, in a batch file of its own.
        with open(os.path.join(folder, "set-run-key.cmd"), "w", encoding="utf-8", newline="\r\n") as f:
            f.write(f"@{run_key}\n")
        setting = self.prefix.start(["cmd", "/c", "C:\\kvos\\set-run-key.cmd"], out("run key"), folder)
        check(setting.wait(timeout=60) == 0, f"the guide's command sets the Run key: {read(out('run key.err'))!r}")
        self.prefix.shell(logon)
        wait_for_line(log, rf"^{STAMP}kvos: bridge deskA: another bridge of desk deskA runs on this desktop already$")
        check("online" not in read(log), "the bridge started at logon did not go online beside the first")
        os.killpg(first.pid, signal.SIGKILL)
        first.wait(timeout=10)
        started = time.monotonic()
        wait_for_line(log, rf"^{STAMP}kvos: bridge deskA: online$", within=60)
        print(f"the bridge was started again and online {time.monotonic() - started:.1f} s after the first ended")
        # What the guide shows desk A's bridge print up to its online, after
        # the lines of the runs that were refused; the broker kept the
        # session of desk A that the first bridge had.
        expected = [line.replace(urls[0], f"mqtt://127.0.0.1:{port}")
                    for line in self.example("deskA.ini.out").splitlines()[:3]]
        expected[1] += " (session resumed)"
        # The time each line starts with is the moment's, not the guide's.
        expected = [unstamped(line) for line in expected]
        lines = [unstamped(line) for line in read(log).splitlines() if "another bridge of desk deskA" not in line]
        check(lines == expected, f"the log holds what the guide shows the bridge print: {lines}")

    def broker(self):
        """A Mosquitto on a free loopback port that lets anyone in; its port."""
        port = free_loopback_port()
        config = os.path.join(self.args.work, "mosquitto.conf")
        with open(config, "w") as f:
            f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\npersistence false\nuser {getpass.getuser()}\n")
        broker = subprocess.Popen([self.args.mosquitto, "-c", config], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, start_new_session=True)
        self.processes.append(broker)
        end = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return port
            except OSError:
                if time.monotonic() > end or broker.poll() is not None:
                    raise AssertionError("mosquitto did not start")
                time.sleep(0.05)

    def first_message(self, folder, out):
        """The guide's first message: `kvos listen Beta`, then `kvos send
        Beta hi`, which the listener prints."""
        read_end, write_end = os.pipe()
        listener = self.prefix.start(["kvos.exe", "listen", "Beta"], out("listen"), folder, stdin=read_end)
        os.close(read_end)
        self.processes.append(listener)
        wait_for_line(out("listen.err"), r'^kvos: listening as "Beta"$')
        sender = self.prefix.start(["kvos.exe", "send", "Beta", "hi"], out("send"), folder)
        check(sender.wait(timeout=60) == 0, "kvos send Beta hi ends with status 0")
        wait_for_line(out("listen.out"), r'^UnitDataArrival "hi"$')
        os.close(write_end)
        check(listener.wait(timeout=60) == 0, "the listener ends with its input")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=["no_display", "bridge_at_logon"])
    parser.add_argument("--release", required=True)
    parser.add_argument("--guide", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--mosquitto")
    args = parser.parse_args()
    return run_named(Case(args), args.case)


if __name__ == "__main__":
    sys.exit(main())
