#!/usr/bin/env python3
"""A broker frozen (SIGSTOP) under the bridges: its sockets stay open, it
reads nothing and answers nothing. A connection carrying data across it is
lost with reason 3 on both desks within the keep-alive, the PINGRESP
deadline and the bridge's bound. One case per run; see desks.py for the
command line."""
import signal
import sys
import threading
import time

from connections import BROKER_BOUND, Connections
from desks import check, run_case

# The desks' keep_alive (desks.py) and the client's PINGRESP deadline.
KEEP_ALIVE = 5.0
PING_DEADLINE = 10.0
# Reason 3 comes by this, the supervision's rounds allowed for.
FROZEN_PROMISE = KEEP_ALIVE + PING_DEADLINE + BROKER_BOUND + 3.0


class FrozenBroker(Connections):
    @staticmethod
    def feed(process, until):
        """A line a second until `until` is set or the program takes no more."""
        n = 0
        while not until.is_set():
            try:
                Connections.write(process, f"line {n}")
            except (BrokenPipeError, OSError, ValueError):
                return
            n += 1
            until.wait(1.0)

    def under_traffic(self):
        """Data flows both ways (a line a second, echoed) when the broker
        freezes, and on until the near bridge finds it lost: reason 3 at both
        programs within the promise. (The feed stops there: each send of the
        near program waits for its answer meanwhile, and lines still queued
        at its input would only delay its hearing of the loss.)"""
        alpha, beta, desk_a, desk_b = self.titles()
        bridge_a, bridge_b = self.desks()
        broker = self.broker_process
        listen_beta = self.kvos("b", f"listen {beta}", "listen", beta, "--echo")
        listen_beta.expect("err", "listening as")
        self.mirrored("b", beta)
        connect = self.connect("a", alpha, beta)
        listen_beta.expect("out", r'^ConnectionRequest 99 ""$')
        stop_feeding = threading.Event()
        threading.Thread(target=self.feed, args=(connect, stop_feeding), daemon=True).start()
        connect.expect("out", r'^DataArrival 1 "line 3"$')

        started = time.monotonic()
        broker.signal(signal.SIGSTOP)
        near_heard = []

        def hear_near():
            connect.expect("out", r'^connectionClosed 1 3 \(reasonHeartBeatLost\) ""$', FROZEN_PROMISE + 10)
            near_heard.append(time.monotonic())
        near = threading.Thread(target=hear_near, daemon=True)
        near.start()
        bridge_a.expect("err", "lost the broker", within=FROZEN_PROMISE)
        stop_feeding.set()
        listen_beta.expect("out", r'^connectionClosed 99 3 \(reasonHeartBeatLost\) ""$', within=FROZEN_PROMISE + 10)
        far_took = time.monotonic() - started
        near.join(timeout=FROZEN_PROMISE + 10)
        check(near_heard, "reason 3 at the near program")
        near_took = near_heard[0] - started
        print(f"fact: the broker frozen under traffic: reason 3 at the far program {far_took:.1f} s after, "
              f"at the near one {near_took:.1f} s after", flush=True)
        check(max(far_took, near_took) <= FROZEN_PROMISE,
              f"reason 3 on both desks within {FROZEN_PROMISE:.0f} s ({far_took:.1f} s, {near_took:.1f} s)")
        broker.signal(signal.SIGCONT)


if __name__ == "__main__":
    sys.exit(run_case(FrozenBroker))
