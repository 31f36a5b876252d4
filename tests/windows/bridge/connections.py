#!/usr/bin/env python3
"""Connections through the bridges: opened from either desk, used both ways
and closed from either side; a request to a title the far desk does not
export, or that no window there bears; a VBScript that opens one; the far
program, the far bridge and the broker lost. One case per run; see desks.py
for the command line."""
import os
import re
import struct
import subprocess
import sys
import threading
import time

from desks import Case, check, run_case, windows_path

# What each side promises when the other is lost: reason 3 within this.
LOSS_PROMISE = 10.0
# The broker out of reach for this long cuts connections; shorter does not.
BROKER_BOUND = 3.0
# A stand-in no connection uses goes at the bridge's next tick; this leaves
# room for a loaded machine.
STAND_IN_GOES = 5.0
# A refused `kvos connect`, its own start under Wine included, ends "at once"
# when it ends before the 5 s a send waits for an answer: one that waited on
# anything would take them all.
REFUSED_AT_ONCE = 5.0

SCRIPT = """\
' Opens a connection across the bridge and closes it again. A script has no
' window, so it cannot hear the confirm; the far program gets the request.
Option Explicit
Dim kvos, name, hwnd, conId, title, text
Set kvos = CreateObject("kvos.uctrlKVOS")
name = WScript.Arguments(0)
hwnd = 0
kvos.init name, hwnd
conId = 7
title = WScript.Arguments(1)
text = "from VBScript"
WScript.Echo "openConnection answered " & kvos.openConnection(conId, title, text)
text = ""
WScript.Echo "closeConnection answered " & kvos.closeConnection(conId, text)
kvos.quit
"""


def is_64_bit(program):
    with open(program, "rb") as f:
        header = f.read(4096)
    offset = struct.unpack_from("<I", header, 0x3C)[0]
    return struct.unpack_from("<H", header, offset + 4)[0] == 0x8664


class Connections(Case):
    def desks(self, a_imports=(), b_imports=(), a_exports=None, b_exports=None, persistence=False):
        """Both bridges: desk A exports Alpha and imports Beta, desk B the
        other way round, unless told otherwise."""
        alpha, beta, desk_a, desk_b = self.titles()
        self.broker(persistence=persistence)
        bridges = (self.bridge("a", desk_a, exports=[alpha] if a_exports is None else a_exports,
                               imports=[(beta, desk_b), *a_imports]),
                   self.bridge("b", desk_b, exports=[beta] if b_exports is None else b_exports,
                               imports=[(alpha, desk_a), *b_imports]))
        bridges[0].expect("err", rf"desk {desk_b} is online")
        bridges[1].expect("err", rf"desk {desk_a} is online")
        return bridges

    def connect(self, desk, name, title):
        """`kvos connect NAME TITLE`, connected."""
        connect = self.kvos(desk, f"connect {name}", "connect", name, title)
        connect.expect("out", r'^Connected 1 ""$')
        return connect

    @staticmethod
    def write(process, line):
        process.proc.stdin.write(line.encode() + b"\r\n")
        process.proc.stdin.flush()

    def title_borne(self, desk, title):
        """Whether a window on the desk bears the title: `kvos listen` warns
        of one before it listens."""
        probe = self.kvos(desk, f"probe {title}", "listen", title)
        probe.expect("err", "listening as")
        probe.kill()
        return any("another window is already titled" in line for line in probe.seen["err"])

    def used_both_ways(self, connect, listener):
        """Data from the opener arrives, the listener's echo comes back."""
        self.write(connect, "ping")
        listener.expect("out", r'^DataArrival 99 "ping"$')
        connect.expect("out", r'^DataArrival 1 "ping"$')
        self.write(connect, "grüße")
        connect.expect("out", r'^DataArrival 1 "grüße"$')

    @staticmethod
    def until(condition, within):
        """Whether `condition` holds, asked again until `within` seconds have
        passed."""
        end = time.monotonic() + within
        while not condition():
            if time.monotonic() > end:
                return False
            time.sleep(0.1)
        return True

    def reason_3_within_promise(self, connect, lose, what):
        started = time.monotonic()
        lose()
        connect.expect("out", r'^connectionClosed 1 3 \(reasonHeartBeatLost\) ""$', within=LOSS_PROMISE + 10)
        took = time.monotonic() - started
        print(f"fact: {what}: reason 3 at the near program {took:.1f} s after", flush=True)
        check(took <= LOSS_PROMISE, f"{what}: reason 3 within {LOSS_PROMISE:.0f} s ({took:.1f} s)")
        check(connect.wait() == 5, "kvos connect ends with 5, the connection lost")

    # ---- cases --------------------------------------------------------------

    def a_to_b(self):
        """Opened on desk A, used both ways, closed by the opener: reason 2
        at the far program, 1 at the opener."""
        alpha, beta, desk_a, desk_b = self.titles()
        self.desks()
        listen_beta = self.kvos("b", f"listen {beta}", "listen", beta, "--echo")
        listen_beta.expect("err", "listening as")
        self.mirrored("b", beta)
        connect = self.connect("a", alpha, beta)
        listen_beta.expect("out", r'^ConnectionRequest 99 ""$')
        self.used_both_ways(connect, listen_beta)
        connect.proc.stdin.close()
        connect.expect("out", r'^connectionClosed 1 1 \(reasonLocalClose\) ""$')
        listen_beta.expect("out", r'^connectionClosed 99 2 \(reasonRemoteClose\) ""$')
        check(connect.wait() == 0, "kvos connect ends with 0, its close confirmed")

    def b_to_a_closed_by_far(self):
        """Opened on desk B, closed by the far program on desk A: reason 2 at
        the opener. The opener's stand-in on desk A is there while the
        connection is, and gone after; a second round makes it again."""
        alpha, beta, desk_a, desk_b = self.titles()
        bridge_a, _ = self.desks()
        stand_in = f"{beta}@{desk_b}"
        for round in (1, 2):
            listen_alpha = self.kvos("a", f"listen {alpha} {round}", "listen", alpha, "--echo")
            listen_alpha.expect("err", "listening as")
            self.mirrored("a", alpha)
            connect = self.connect("b", beta, alpha)
            self.used_both_ways(connect, listen_alpha)
            check(self.title_borne("a", stand_in), f"round {round}: the stand-in {stand_in} is on desk A")
            listen_alpha.proc.stdin.close()
            connect.expect("out", r'^connectionClosed 1 2 \(reasonRemoteClose\) ""$')
            check(connect.wait() == 5, f"round {round}: kvos connect ends with 5, closed by the other side")
            check(listen_alpha.wait() == 0, f"round {round}: the far listener ended cleanly")
            check(self.until(lambda: not self.title_borne("a", stand_in), within=STAND_IN_GOES),
                  f"round {round}: the stand-in went with its connection, within {STAND_IN_GOES:.0f} s")
        refused = [line for line in bridge_a.seen["err"] + bridge_a.drain("err", 0.5) if "refused" in line]
        check(not refused, f"desk A's bridge refused nothing: {refused}")

    def shared_and_ordered(self):
        """Two connections of one program name share its stand-in; each
        keeps its data and its close in the order sent, and one closed
        leaves the other open."""
        alpha, beta, desk_a, desk_b = self.titles()
        self.desks()
        listen_beta = self.listener("b", beta)
        first = self.connect("a", alpha, beta)
        listen_beta.expect("out", r'^ConnectionRequest 99 ""$')
        second = self.connect("a", alpha, beta)
        listen_beta.expect("out", r'^ConnectionRequest 98 ""$')
        lines = [f"line {n}" for n in range(20)]
        for line in lines:
            self.write(first, line)
        first.proc.stdin.close()
        first.expect("out", r'^connectionClosed 1 1 \(reasonLocalClose\) ""$')
        listen_beta.expect("out", r'^connectionClosed 99 2 \(reasonRemoteClose\) ""$')
        arrived = [line for line in listen_beta.seen["out"] if line.startswith(("DataArrival", "connectionClosed"))]
        check(arrived == [f'DataArrival 99 "{line}"' for line in lines] + ['connectionClosed 99 2 (reasonRemoteClose) ""'],
              f"every line arrived once and in order before the close: {arrived}")
        self.write(second, "still open")
        listen_beta.expect("out", r'^DataArrival 98 "still open"$')
        second.proc.stdin.close()
        listen_beta.expect("out", r'^connectionClosed 98 2 \(reasonRemoteClose\) ""$')
        check(second.wait() == 0, "the second connection closed cleanly too")

    def refused(self):
        """A title the far desk does not export and one no window there bears
        are not mirrored: a connection to either gets 101, as on one desk. A
        stand-in whose title a window there bears already: the request is
        closed as a refusing program closes it."""
        alpha, beta, desk_a, desk_b = self.titles()
        gamma, delta = f"Gamma-{self.name}", f"Delta-{self.name}"
        bridge_a, bridge_b = self.desks(a_imports=[(gamma, desk_b), (delta, desk_b)], b_exports=[beta, delta])
        self.listener("b", gamma)
        # Alpha's stand-in on desk B would be "Alpha@A": a program has it.
        squatter = f"{alpha}@{desk_a}"
        self.listener("b", squatter)
        self.listener("b", beta)
        for title in (gamma, delta):
            bridge_a.expect("err", rf'closed the window "{title}": no window on desk {desk_b} bears that title')
            connect = self.kvos("a", f"connect {title}", "connect", alpha, title)
            connect.expect("err", rf'no window is titled "{title}" \(101\)')
            check(connect.wait() == 2, f"a connection to {title} gets 101: status 2")
        connect = self.kvos("a", f"connect {beta}", "connect", alpha, beta)
        connect.expect("out", r'^connectionClosed 1 2 \(reasonRemoteClose\) ""$')
        connect.expect("err", "was closed before it was made")
        check(connect.wait() == 5, f"a connection to {beta} is refused: status 5")
        bridge_b.expect("err", rf'refused a connection from {desk_a} to "{beta}", since a window here bears the '
                               rf'stand-in\'s title "{squatter}" already')

    def script_opens(self):
        """A VBScript on desk A opens a connection to Beta on desk B: Beta
        gets the request with the script's data. The script has no window,
        so nothing reaches it: its close, sent before any confirm, names no
        id of Beta's, and Beta's end is lost with reason 3, as it would be
        with the script on Beta's own desk."""
        alpha, beta, desk_a, desk_b = self.titles()
        self.desks()
        listen_beta = self.listener("b", beta)
        script = os.path.join(self.work, "open_across.vbs")
        with open(script, "w", newline="\r\n") as f:
            f.write(SCRIPT)
        if is_64_bit(self.args.kvos):
            host, loader = r"C:\windows\system32\cscript.exe", os.environ.get("KVOS_WINE64_LOADER", "wine64")
        else:
            host, loader = r"C:\windows\syswow64\cscript.exe", "wine"
        env = dict(os.environ, KVOS_WINE_LOADER=loader)
        ran = subprocess.run([self.args.wine_run, os.path.join(self.args.desks, "a"), host, "//nologo",
                              windows_path(script), f"Script-{self.name}", beta],
                             capture_output=True, text=True, timeout=60, env=env)
        print(ran.stdout, ran.stderr, flush=True)
        lines = ran.stdout.splitlines()
        check(lines == ["openConnection answered 0", "closeConnection answered 0"],
              f"the script's calls answer 0: {lines}")
        listen_beta.expect("out", r'^ConnectionRequest 99 "from VBScript"$')
        listen_beta.expect("out", r'^connectionClosed 99 3 \(reasonHeartBeatLost\) ""$')

    def far_program_killed(self):
        """Killed while the connection is quiet, and while the near program
        sends all the time (so that neither side's supervision sees a
        silent pass): within the promise either way."""
        alpha, beta, desk_a, desk_b = self.titles()
        self.desks()
        listen_beta = self.listener("b", beta)
        connect = self.connect("a", alpha, beta)
        listen_beta.expect("out", r'^ConnectionRequest 99 ""$')
        self.reason_3_within_promise(connect, listen_beta.kill, "the far program killed")

        listen_beta = self.listener("b", beta)
        connect = self.connect("a", alpha, beta)
        self.write(connect, "first")
        listen_beta.expect("out", r'^DataArrival 99 "first"$')
        feeding = threading.Thread(target=self.feed, args=(connect,), daemon=True)
        feeding.start()
        listen_beta.expect("out", r'^DataArrival 99 "line 5"$')
        started = time.monotonic()
        listen_beta.kill()
        # Status 5 alone would not tell a loss from a close by the far side.
        # The loss shows as reason 3, or, once the far window is no longer
        # mirrored here, as a send that finds the window gone (101), as it
        # would on one desk; never as a close (reason 2).
        how = self.loss_seen(connect, within=LOSS_PROMISE + 10)
        took = time.monotonic() - started
        print(f"fact: the far program killed under a stream of data: the loss reached the near program as {how} "
              f"{took:.1f} s after", flush=True)
        check(took <= LOSS_PROMISE, f"under a stream of data, within {LOSS_PROMISE:.0f} s ({took:.1f} s)")
        status = connect.wait()
        check(status == 5, f"kvos connect ends with 5, the connection lost ({status})")

    @staticmethod
    def loss_seen(connect, within):
        """How a loss reached `connect`: reason 3, or a send answered 101;
        fails on a close by the far side or when neither comes in time."""
        end = time.monotonic() + within
        while time.monotonic() < end:
            if any(re.match(r'^connectionClosed 1 2 ', line) for line in connect.peek("out")):
                check(False, f"a loss, not a close by the far side: {connect.peek('out')}")
            if any(re.match(r'^connectionClosed 1 3 \(reasonHeartBeatLost\) ""$', line) for line in connect.peek("out")):
                return "reason 3"
            if any("the other side is gone: its window no longer exists" in line for line in connect.peek("err")):
                return "a send answered 101"
            time.sleep(0.05)
        check(False, f"a loss within {within:.0f} s: seen {connect.peek('out')} {connect.peek('err')}")

    @staticmethod
    def feed(process):
        """A line every 100 ms until the program takes no more."""
        for n in range(1000):
            try:
                Connections.write(process, f"line {n}")
            except (BrokenPipeError, OSError, ValueError):
                return
            time.sleep(0.1)

    def far_bridge_killed(self):
        """Reason 3 on both desks; while the far bridge is offline its titles
        are not mirrored, so a new connection gets 101 at once, as on one
        desk, and once it is back one is made again."""
        alpha, beta, desk_a, desk_b = self.titles()
        bridge_a, bridge_b = self.desks()
        listen_beta = self.listener("b", beta)
        connect = self.connect("a", alpha, beta)
        listen_beta.expect("out", r'^ConnectionRequest 99 ""$')
        self.reason_3_within_promise(connect, bridge_b.kill, "the far bridge killed")
        # The far program's own end went with the bridge's stand-in.
        listen_beta.expect("out", r'^connectionClosed 99 3 \(reasonHeartBeatLost\) ""$')
        started = time.monotonic()
        offline = self.kvos("a", "connect while offline", "connect", alpha, beta)
        offline.expect("err", rf'no window is titled "{beta}" \(101\)')
        status = offline.wait()
        took = time.monotonic() - started
        print(f"fact: a connection to the offline desk refused {took:.1f} s after kvos connect started", flush=True)
        check(status == 2, "a connection to the offline desk gets 101: status 2")
        check(took <= REFUSED_AT_ONCE, f"refused at once: within {REFUSED_AT_ONCE:.0f} s ({took:.1f} s)")
        self.bridge("b", desk_b, exports=[beta], imports=[(alpha, desk_a)])
        bridge_a.expect("err", rf"desk {desk_b} is online")
        again = self.connect("a", alpha, beta)
        self.write(again, "back")
        listen_beta.expect("out", r'^DataArrival 99 "back"$')
        again.proc.stdin.close()
        check(again.wait() == 0, "the far bridge back, a new connection is made and closed")

    def broker_lost(self):
        """A broker back within a second cuts nothing; one away longer than
        the bound ends the connection with reason 3 on both desks, while unit
        data sent meanwhile is kept and delivered once it is back."""
        alpha, beta, desk_a, desk_b = self.titles()
        bridge_a, bridge_b = self.desks()
        listen_beta = self.kvos("b", f"listen {beta}", "listen", beta, "--echo")
        listen_beta.expect("err", "listening as")
        self.mirrored("b", beta)
        connect = self.connect("a", alpha, beta)
        listen_beta.expect("out", r'^ConnectionRequest 99 ""$')

        broker = self.restart_broker(away=1.0, kill=True)
        bridge_a.expect("err", "connected to the broker")
        bridge_b.expect("err", "connected to the broker")
        self.write(connect, "after a blip")
        connect.expect("out", r'^DataArrival 1 "after a blip"$')

        started = time.monotonic()
        broker.kill()
        connect.expect("out", r'^connectionClosed 1 3 \(reasonHeartBeatLost\) ""$', within=LOSS_PROMISE + 10)
        took = time.monotonic() - started
        print(f"fact: the broker stopped: reason 3 at the near program {took:.1f} s after", flush=True)
        check(BROKER_BOUND <= took <= LOSS_PROMISE, f"reason 3 after the bound and within {LOSS_PROMISE:.0f} s "
                                                    f"({took:.1f} s)")
        listen_beta.expect("out", r'^connectionClosed 99 3 \(reasonHeartBeatLost\) ""$')
        bridge_a.expect("err", "the connections across it are lost")
        check(self.send("a", beta, "kept meanwhile") == 0, "unit data while the broker is away answers 0")
        self.restart_broker(kill=True)
        listen_beta.expect("out", r'^UnitDataArrival "kept meanwhile"$', within=40)

    def broker_restart_keeps_it(self):
        """A broker restarted at once, as a service manager restarts it,
        cuts no quiet connection across: stopped, it publishes both bridges'
        wills as it goes, just before each bridge loses it; killed, it says
        nothing. Each time the connection carries data both ways after it."""
        alpha, beta, desk_a, desk_b = self.titles()
        bridge_a, bridge_b = self.desks(persistence=True)
        listen_beta = self.kvos("b", f"listen {beta}", "listen", beta, "--echo")
        listen_beta.expect("err", "listening as")
        self.mirrored("b", beta)
        connect = self.connect("a", alpha, beta)
        listen_beta.expect("out", r'^ConnectionRequest 99 ""$')
        for how, kill in (("stopped", False), ("killed", True)):
            self.restart_broker(kill=kill)
            bridge_a.expect("err", "connected to the broker")
            bridge_b.expect("err", "connected to the broker")
            # Quiet past the bound, and past the far bridge's return.
            closed = [line for line in connect.drain("out", BROKER_BOUND + 3) if line.startswith("connectionClosed")]
            check(not closed, f"the broker {how} and started at once: the connection is still up ({closed})")
            self.write(connect, f"after the broker {how}")
            listen_beta.expect("out", rf'^DataArrival 99 "after the broker {how}"$')
            connect.expect("out", rf'^DataArrival 1 "after the broker {how}"$')
        for bridge in (bridge_a, bridge_b):
            lost = [line for line in bridge.seen["err"] + bridge.drain("err", 0.5) if "connection(s)" in line]
            check(not lost, f"{bridge.name} lost no connection ({lost})")
        check(not any(line.startswith("connectionClosed") for line in listen_beta.drain("out", 0.5)),
              "the far program's end is still up")


if __name__ == "__main__":
    sys.exit(run_case(Connections))
