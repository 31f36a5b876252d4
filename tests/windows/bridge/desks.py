"""What every two-desk case stands on: programs started in either Wine
prefix and read line by line, a Mosquitto on a free loopback port, the
bridges' configurations, and the runner of one case per process:

  SCRIPT CASE --kvos KVOS.EXE --desks FOLDER --mosquitto PATH
              --wine-run PATH --work FOLDER [--peer KVOS-STRESS-PEER.EXE]

FOLDER/a and FOLDER/b are the two Wine prefixes (desks.sh makes them).
Every program the case starts is stopped when it ends, the broker too.
"""
import argparse
import getpass
import os
import queue
import re
import shutil
import signal
import socket
import subprocess
import threading
import time

LINE_WAIT = 20.0
# The local time every line of a bridge starts with, ISO 8601 to the
# millisecond with its offset, and the blank after it.
STAMP = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d "


def windows_path(path):
    return "Z:" + os.path.realpath(path).replace("/", "\\")


def free_loopback_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Process:
    """A program with its output read line by line, in a process group of
    its own so that it can be killed whole. Its lines are echoed to the
    log unless `echo` is false."""

    def __init__(self, name, command, env=None, cwd=None, echo=True):
        self.name = name
        self.echo = echo
        self.lines = {"out": queue.Queue(), "err": queue.Queue()}
        self.seen = {"out": [], "err": []}
        # Lines looked at by peek() that expect() has not read yet.
        self.unread = {"out": [], "err": []}
        self.proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env, cwd=cwd, start_new_session=True)
        for stream, pipe in (("out", self.proc.stdout), ("err", self.proc.stderr)):
            threading.Thread(target=self._read, args=(stream, pipe), daemon=True).start()

    def _read(self, stream, pipe):
        for raw in pipe:
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            if self.echo:
                shown = line if len(line) <= 300 else f"{line[:300]}... ({len(line)} characters)"
                print(f"[{self.name} {stream}] {shown}", flush=True)
            self.lines[stream].put(line)

    def send_line(self, line):
        """One line to its standard input."""
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

    def expect(self, stream, pattern, within=LINE_WAIT):
        """Waits for a line that matches `pattern`; the line."""
        end = time.monotonic() + within
        while True:
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError(f"{self.name}: no {stream} line matching {pattern!r} within {within} s; "
                                     f"seen {self.seen[stream]}")
            try:
                line = self.unread[stream].pop(0) if self.unread[stream] else self.lines[stream].get(timeout=left)
            except queue.Empty:
                continue
            self.seen[stream].append(line)
            if re.search(pattern, line):
                return line

    def peek(self, stream):
        """Every line that came on `stream` so far, read or not; expect()
        still reads those it has not."""
        while True:
            try:
                self.unread[stream].append(self.lines[stream].get_nowait())
            except queue.Empty:
                return self.seen[stream] + self.unread[stream]

    def drain(self, stream, within):
        """Every line that comes on `stream` within `within` seconds."""
        end = time.monotonic() + within
        got = self.unread[stream]
        self.unread[stream] = []
        while (left := end - time.monotonic()) > 0:
            try:
                got.append(self.lines[stream].get(timeout=left))
            except queue.Empty:
                pass
        self.seen[stream].extend(got)
        return got

    def wait(self, within=LINE_WAIT):
        return self.proc.wait(timeout=within)

    def signal(self, number):
        """Sends `number` to the whole process group (SIGSTOP freezes it,
        SIGCONT thaws it)."""
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, number)

    def kill(self):
        kill_group(self.proc)


def kill_group(proc):
    """Kills the process and its group (Wine's second process of a 64-bit
    program with it), and waits for it."""
    if proc.poll() is None:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait(timeout=10)


class Case:
    def __init__(self, args):
        self.args = args
        self.name = args.case
        self.work = args.work
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        self.processes = []
        self.port = None
        self.tls = False
        # Lines of the broker's configuration on who may connect and do what.
        self.broker_access = "allow_anonymous true\n"
        # The environment of each desk's programs, where it is not wine-run's.
        self.desk_env = {}
        # (prefix, bridge, titles it imports) of every bridge started, and
        # (prefix, titles it exports).
        self.importers = []
        self.exporters = []
        self.broker_config = None
        self.broker_process = None

    # ---- programs -----------------------------------------------------------

    def start(self, name, command, **kwargs):
        process = Process(name, command, **kwargs)
        self.processes.append(process)
        return process

    def kvos(self, desk, name, *arguments):
        return self.kvos_program(desk, name, self.args.kvos, *arguments)

    def desk_locale(self, desk, locale):
        """Runs the programs of `desk` in the Unix locale `locale` (as
        "ru_RU"), in UTF-8: Wine takes the ANSI code page from it. The
        locale is made for the case, so the machine need not have it."""
        folder = os.path.join(self.work, "locales")
        name = f"{locale}.UTF-8"
        if not os.path.isdir(os.path.join(folder, name)):
            os.makedirs(folder, exist_ok=True)
            subprocess.run(["localedef", "-i", locale, "-f", "UTF-8", os.path.join(folder, name)], check=True,
                           capture_output=True)
        self.desk_env[desk] = dict(os.environ, LOCPATH=folder, KVOS_WINE_LOCALE=name)

    def kvos_program(self, desk, name, program, *arguments):
        prefix = os.path.join(self.args.desks, desk)
        return self.start(name, [self.args.wine_run, prefix, program, *arguments], env=self.desk_env.get(desk))

    def broker(self, persistence=False, options=()):
        """A Mosquitto on a free loopback port; `persistence` keeps its
        sessions and retained messages in the case's folder across a
        restart, `options` are more lines of its configuration."""
        folder = os.path.join(self.work, "broker")
        os.makedirs(folder, exist_ok=True)
        tls = self.tls_files(folder) if self.tls else ""
        kept = f"persistence true\npersistence_location {folder}/\n" if persistence else "persistence false\n"
        for _ in range(5):
            self.port = free_loopback_port()
            self.broker_config = os.path.join(folder, "mosquitto.conf")
            with open(self.broker_config, "w") as f:
                # Run as root, the broker would take another user's rights,
                # which cannot read the files made here.
                f.write(f"listener {self.port} 127.0.0.1\n{self.broker_access}{kept}"
                        f"user {getpass.getuser()}\n{tls}" + "".join(f"{line}\n" for line in options))
            broker = self.start_broker()
            if broker:
                return broker
        raise AssertionError("mosquitto did not start")

    def start_broker(self):
        """Starts the broker of broker() (again, on the same port); None when
        it does not take connections within a few seconds."""
        broker = self.start("broker", [self.args.mosquitto, "-c", self.broker_config])
        end = time.monotonic() + 10
        while time.monotonic() < end and broker.proc.poll() is None:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                self.broker_process = broker
                return broker
            except OSError:
                time.sleep(0.05)
        broker.kill()
        return None

    @staticmethod
    def stop_broker(broker):
        """Stops the broker as a service manager would: it saves what it
        persists (and publishes its clients' wills)."""
        broker.proc.terminate()
        broker.wait()

    def restart_broker(self, broker=None, away=0.0, kill=False):
        """Stops the broker (the last one started unless named; killed, it
        saves nothing and publishes no will), waits `away` seconds and starts
        it on the same port."""
        broker = broker or self.broker_process
        if kill:
            broker.kill()
        else:
            self.stop_broker(broker)
        time.sleep(away)
        again = self.start_broker()
        if not again:
            raise AssertionError(f"mosquitto did not start again on port {self.port}")
        return again

    @staticmethod
    def tls_files(folder):
        """A CA made for the run and the broker's certificate for the IP
        address 127.0.0.1, which the bridges connect to; the listener's
        lines."""
        def openssl(*arguments):
            subprocess.run(["openssl", *arguments], check=True, capture_output=True)
        ca, key = os.path.join(folder, "ca.pem"), os.path.join(folder, "ca.key")
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=kvos bridge test CA",
                "-keyout", key, "-out", ca)
        server, server_key = os.path.join(folder, "server.pem"), os.path.join(folder, "server.key")
        request, extensions = os.path.join(folder, "server.csr"), os.path.join(folder, "server.ext")
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", server_key, "-out", request)
        with open(extensions, "w") as f:
            f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
        openssl("x509", "-req", "-in", request, "-CA", ca, "-CAkey", key, "-CAcreateserial", "-days", "2",
                "-extfile", extensions, "-out", server)
        return f"cafile {ca}\ncertfile {server}\nkeyfile {server_key}\n"

    def config(self, desk, exports=(), imports=(), text=None, desk_keys=(), broker_keys=()):
        path = os.path.join(self.work, f"{desk}.ini")
        if text is None:
            urls = ", ".join(self.broker_urls(desk))
            broker = [f"url = {urls}", "ca_file = broker/ca.pem"] if self.tls else [f"url = {urls}"]
            lines = ["[broker]", *broker, "keep_alive = 5", *broker_keys, "",
                     "[desk]", f"id = {desk}", *desk_keys, "", "[export]", *exports, "", "[import]",
                     *[f"{title} = {far}" for title, far in imports]]
            text = "\n".join(lines) + "\n"
        with open(path, "w") as f:
            f.write(text)
        return windows_path(path)

    def broker_urls(self, desk):
        """The urls a desk's configuration lists, in order."""
        return [f"{'mqtts' if self.tls else 'mqtt'}://127.0.0.1:{self.port}"]

    def bridge(self, prefix, desk, exports=(), imports=(), desk_keys=(), broker_keys=()):
        bridge = self.kvos(prefix, f"bridge {desk}", "bridge",
                           self.config(desk, exports, imports, desk_keys=desk_keys, broker_keys=broker_keys))
        bridge.expect("err", rf"bridge {desk}: online$")
        self.importers.append((prefix, bridge, {title for title, _ in imports}))
        self.exporters.append((prefix, set(exports)))
        return bridge

    def mirrored(self, prefix, title):
        """Waits until every bridge on another desk that imports `title`, and
        closed its window for want of one here, has it open again, when a
        bridge here exports it."""
        if not any(prefix == exporting and title in exported for exporting, exported in self.exporters):
            return
        said = re.compile(rf'(closed|opened) the window "{re.escape(title)}"')
        for bridge_prefix, bridge, imported in self.importers:
            if bridge_prefix == prefix or title not in imported:
                continue
            end = time.monotonic() + LINE_WAIT
            while (states := [found.group(1) for line in bridge.peek("err") if (found := said.search(line))]) \
                    and states[-1] == "closed":
                if time.monotonic() > end or bridge.proc.poll() is not None:
                    raise AssertionError(f"{bridge.name}: its window {title!r} did not open again")
                time.sleep(0.05)

    def listener(self, prefix, title):
        listener = self.kvos(prefix, f"listen {title}", "listen", title)
        listener.expect("err", "listening as")
        self.mirrored(prefix, title)
        return listener

    def peer(self, prefix, title):
        """A kvos-stress-peer with the window `title`, ready for commands."""
        peer = self.kvos_program(prefix, f"peer {title}", self.args.peer, title)
        peer.expect("out", "^ready ")
        self.mirrored(prefix, title)
        return peer

    def send(self, prefix, title, text):
        sender = self.kvos(prefix, f"send {title}", "send", title, text)
        return sender.wait()

    def stop_all(self):
        for process in reversed(self.processes):
            process.kill()

    def titles(self):
        return f"Alpha-{self.name}", f"Beta-{self.name}", f"{self.name}-A", f"{self.name}-B"


def unstamped(line):
    """A bridge's line without the time it starts with; an AssertionError
    when it starts with none."""
    found = re.match(STAMP, line)
    if not found:
        raise AssertionError(f"a bridge's line that does not start with the time: {line!r}")
    return line[found.end():]


def check(condition, what):
    if not condition:
        raise AssertionError(what)
    print(f"ok: {what}", flush=True)


def run_case(case_class):
    """Runs the case named on the command line, a method of `case_class`;
    the process's exit status."""
    parser = argparse.ArgumentParser()
    parser.add_argument("case")
    parser.add_argument("--kvos", required=True)
    parser.add_argument("--desks", required=True)
    parser.add_argument("--mosquitto", required=True)
    parser.add_argument("--wine-run", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--peer")
    args = parser.parse_args()
    return run_named(case_class(args), args.case)


def run_named(case, name):
    """Runs the method `name` of `case`, then stops what it started; the
    process's exit status."""
    try:
        getattr(case, name)()
    except AssertionError as failure:
        print(f"FAILED: {failure}", flush=True)
        return 1
    finally:
        case.stop_all()
    print(f"PASSED: {name}")
    return 0
