#!/usr/bin/env python3
"""A host of the control ends, as whatever waits for it sees, within a bound
while another program of its desktop keeps a window hung.

What waits for a program (a shell's pipe, a batch file, the test runner) sees
it end when it has exited and its output has closed, so both are measured:
kvos.exe (a host of the control on src/hosting) listens, a program that stops
taking messages puts its window up beside it, and kvos.exe's input ends.

    host_exit.py --wine-run WINE_RUN --prefix PREFIX --kvos KVOS_EXE --hung HUNG_EXE
"""

import argparse
import os
import subprocess
import sys
import threading
import time

# What is promised: an ended host is seen to end within this.
END_BOUND = 10.0
# The hung program stays longer than the bound and than any wait below.
HUNG_SECONDS = 40
START_WAIT = 30.0
# Wine closes its desktop process a second after the last other program left
# the desktop. The programs of the suite's setup have just left it: the host
# starts after that second, so that with nothing else holding the desktop it
# is the host that needs the desktop process started.
DESKTOP_CLOSE_TIME = 2.0


def read_until_end(stream, lines, ended):
    for line in iter(stream.readline, b""):
        lines.append(line.decode(errors="replace").rstrip("\r\n"))
    ended.set()


class Watched:
    """A process whose output is read to its end on threads of its own."""

    def __init__(self, command):
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
        self.lines = []
        self.output_ended = threading.Event()
        self.errors_ended = threading.Event()
        for stream, ended in ((self.process.stdout, self.output_ended), (self.process.stderr, self.errors_ended)):
            threading.Thread(target=read_until_end, args=(stream, self.lines, ended), daemon=True).start()

    def await_line(self, prefix, within):
        deadline = time.monotonic() + within
        while time.monotonic() < deadline:
            if any(line.startswith(prefix) for line in self.lines):
                return True
            if self.output_ended.is_set() and self.errors_ended.is_set():
                break
            time.sleep(0.02)
        return any(line.startswith(prefix) for line in self.lines)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()


def main():
    parser = argparse.ArgumentParser()
    for name in ("--wine-run", "--prefix", "--kvos", "--hung"):
        parser.add_argument(name, required=True)
    args = parser.parse_args()
    title = f"HostExit-{os.getpid()}"

    time.sleep(DESKTOP_CLOSE_TIME)
    host = Watched([args.wine_run, args.prefix, args.kvos, "listen", title])
    hung = None
    try:
        if not host.await_line("kvos: listening as", START_WAIT):
            print("kvos.exe did not start listening; it wrote:", *host.lines, sep="\n")
            return 1
        hung = Watched([args.wine_run, args.prefix, args.hung, title + "-hung", str(HUNG_SECONDS)])
        if not hung.await_line("ready", START_WAIT):
            print("the hung program did not start; it wrote:", *hung.lines, sep="\n")
            return 1

        start = time.monotonic()
        host.process.stdin.close()
        exited = host.process.wait(timeout=END_BOUND + 5)
        exit_time = time.monotonic() - start
        closed = host.output_ended.wait(END_BOUND) and host.errors_ended.wait(max(0.0, END_BOUND - exit_time))
        end_time = time.monotonic() - start
        print(f"kvos.exe exited with status {exited} {exit_time:.3f} s after its input ended; "
              f"its output {'closed' if closed else 'was still open'} after {end_time:.2f} s "
              f"(bound {END_BOUND:.0f} s), beside a window that takes no messages")
        if exited != 0:
            print("kvos.exe wrote:", *host.lines, sep="\n")
            return 1
        return 0 if closed and end_time < END_BOUND else 1
    finally:
        host.kill()
        if hung:
            hung.kill()


if __name__ == "__main__":
    sys.exit(main())
