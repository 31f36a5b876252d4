#!/usr/bin/env python3
"""Faults between two bridges: a far bridge that comes back, or is taken
over, before its will is out; two bridges of one desk taking turns. One
case per run; see desks.py for the command line."""
import signal
import socket
import sys
import threading
import time

from connections import LOSS_PROMISE, Connections
from desks import check, run_case


class Relay:
    """A TCP relay on a free loopback port to the broker. Cut, it passes
    nothing more either way, leaves the links it carries open on the
    client's side and takes no new ones."""

    def __init__(self, broker_port):
        self.broker_port = broker_port
        self.listening = socket.socket()
        self.listening.bind(("127.0.0.1", 0))
        self.listening.listen()
        self.url = f"mqtt://127.0.0.1:{self.listening.getsockname()[1]}"
        self.is_cut = threading.Event()
        self.held = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.is_cut.is_set():
            try:
                client, _ = self.listening.accept()
            except OSError:
                return
            upstream = socket.create_connection(("127.0.0.1", self.broker_port))
            self.held += [client, upstream]
            for source, sink in ((client, upstream), (upstream, client)):
                threading.Thread(target=self._pass, args=(source, sink), daemon=True).start()

    def _pass(self, source, sink):
        while not self.is_cut.is_set():
            try:
                data = source.recv(65536)
                if not data or self.is_cut.is_set():
                    break
                sink.sendall(data)
            except OSError:
                break
        if not self.is_cut.is_set():
            sink.close()

    def cut(self):
        self.is_cut.set()
        self.listening.close()


class Faults(Connections):
    def far_bridge_restarted(self):
        """Desk B's bridge killed and started again at once: under Wine its
        socket outlives it for a while, so the new run takes over the client
        id and no will may come between the two runs. The idle connection to
        desk B is lost all the same."""
        self.far_bridge_replaced(self.kill_and_restart)

    def far_bridge_taken_over(self):
        """Desk B's bridge cut off from the broker with its link left half
        open (as a frozen machine or a dropped network leaves it), and a
        second bridge of desk B started meanwhile: the broker hands the
        client id over to it and drops the first link without its will.
        The first runs on a third desktop, as on another machine: one
        desktop holds one bridge of a desk."""
        self.far_bridge_replaced(self.cut_off_and_replace, cut_off=True)

    def far_bridge_replaced(self, replace, cut_off=False):
        alpha, beta, desk_a, desk_b = self.titles()
        self.broker()
        # Desk B's first bridge reaches the broker through a relay.
        self.relays = {desk_b: Relay(self.port)} if cut_off else {}
        first = "c" if cut_off else "b"
        bridge_a = self.bridge("a", desk_a, imports=[(beta, desk_b)])
        bridge_b = self.bridge(first, desk_b, exports=[beta])
        bridge_a.expect("err", rf"desk {desk_b} is online")
        listen_beta = self.listener(first, beta)
        connect = self.connect("a", alpha, beta)
        listen_beta.expect("out", r'^ConnectionRequest 99 ""$')
        started = time.monotonic()
        replace(bridge_b, desk_b, beta)
        connect.expect("out", r'^connectionClosed 1 3 \(reasonHeartBeatLost\) ""$', within=LOSS_PROMISE + 10)
        took = time.monotonic() - started
        offline = [line for line in bridge_a.seen["err"] + bridge_a.drain("err", 0.2)
                   if f"desk {desk_b} is offline" in line]
        print(f"fact: desk B's bridge replaced: reason 3 at the near program {took:.1f} s after; "
              f"desk A saw its will between the runs: {bool(offline)}", flush=True)
        check(took <= LOSS_PROMISE, f"reason 3 within {LOSS_PROMISE:.0f} s ({took:.1f} s)")
        check(connect.wait() == 5, "kvos connect ends with 5, the connection lost")
        if first != "b":
            listen_beta = self.listener("b", beta)
        check(self.send("a", beta, "to the new run") == 0, "a send to the new run answers 0")
        listen_beta.expect("out", r'^UnitDataArrival "to the new run"$')

    def two_bridges_of_one_desk_in_turn(self):
        """Two bridges of desk A, each with a journal of its own (as on two
        desktops), take turns on the broker. The first one's texts reach
        desk B while it is gone, so their acknowledgement reaches no one;
        back for its turn after the second one's, it sends them again, and
        desk B's window gets each text once."""
        alpha, beta, desk_a, desk_b = self.titles()
        self.broker()
        bridge_b = self.bridge("b", desk_b, exports=[beta])
        first = self.bridge("a", desk_a, imports=[(beta, desk_b)])
        first.expect("err", rf"desk {desk_b} is online")
        # Started after the first bridge, so that its window is seen open
        # again before desk B is frozen.
        listen_beta = self.listener("b", beta)
        bridge_b.signal(signal.SIGSTOP)
        for text in ("first 1", "first 2"):
            check(self.send("a", beta, text) == 0, f'"{text}" answered 0 by the first bridge')
        first.kill()
        bridge_b.signal(signal.SIGCONT)
        listen_beta.expect("out", r'^UnitDataArrival "first 2"$')

        second = self.bridge("a", desk_a, imports=[(beta, desk_b)], desk_keys=["journal = journal-second"])
        second.expect("err", rf"desk {desk_b} is online")
        check(self.send("a", beta, "second 1") == 0, '"second 1" answered 0 by the second bridge')
        listen_beta.expect("out", r'^UnitDataArrival "second 1"$')
        second.kill()

        first = self.bridge("a", desk_a, imports=[(beta, desk_b)])
        check([line for line in first.seen["err"] if "the journal holds 2 texts" in line],
              "the first bridge holds its two texts unacknowledged, to send them again")
        first.expect("err", rf"desk {desk_b} is online")
        check(self.send("a", beta, "first 3") == 0, '"first 3" answered 0 by the first bridge')
        listen_beta.expect("out", r'^UnitDataArrival "first 3"$')
        arrived = [line for line in listen_beta.seen["out"] + listen_beta.drain("out", 2.0) if "UnitDataArrival" in line]
        check(arrived == [f'UnitDataArrival "{text}"' for text in ("first 1", "first 2", "second 1", "first 3")],
              f"desk B's window got each text once: {arrived}")

    def kill_and_restart(self, bridge_b, desk_b, beta):
        bridge_b.kill()
        self.bridge("b", desk_b, exports=[beta])

    def cut_off_and_replace(self, bridge_b, desk_b, beta):
        self.relays.pop(desk_b).cut()
        # Another bridge of the desk, as on another machine: a journal of
        # its own, straight to the broker.
        self.bridge("b", desk_b, exports=[beta], desk_keys=["journal = journal-second"])

    def broker_urls(self, desk):
        relay = getattr(self, "relays", {}).get(desk)
        return [relay.url] if relay else super().broker_urls(desk)

if __name__ == "__main__":
    sys.exit(run_case(Faults))
