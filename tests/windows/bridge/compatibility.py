#!/usr/bin/env python3
"""A far desk whose bridge is of an older build, played by a paho client
logged in as that desk: texts sent faster than the broker link takes them go
as batches only to a bridge that said in its presence that it reads them,
and a batch carries the stream's envelopes in order. One case per run; see
desks.py for the command line."""
import struct
import sys
import time

from desks import LINE_WAIT, check, run_case
from security import Security

TEXTS = 20


def envelopes_in(payload):
    """The envelopes a payload carries: itself (version 1), or a batch's
    (version 2: each a 32-bit length and the envelope)."""
    if payload[0] == 1:
        return [payload]
    if payload[0] != 2:
        raise AssertionError(f"a payload is neither an envelope nor a batch: version {payload[0]}")
    carried, at = [], 1
    while at < len(payload):
        (size,) = struct.unpack(">I", payload[at:at + 4])
        carried.append(payload[at + 4:at + 4 + size])
        at += 4 + size
    return carried


def sequence_of(envelope):
    return struct.unpack(">BBQQQ", envelope[:26])[3]


class Compatibility(Security):
    def far_bridge_reads_no_batches(self):
        """Desk C says it is online as an older bridge would, with no word of
        batches, and never acknowledges: desk A's texts, and the window of
        them it sends again at once when C's bridge is a new run, come as
        single envelopes. Said again by a bridge that reads batches, the
        window sent again comes as batches, in order; and desk C's
        acknowledgement in a batch of its own stream is taken."""
        alpha, gamma, desk_a, desk_c = self.titles()
        self.secure_broker([desk_a, desk_c])
        far = self.client(desk_c, f"{self.name}-C")
        stream = f"kvos/v1/{desk_c}/in/{desk_a}"
        check(far.subscribe(stream) == 1, "desk C reads desk A's stream to it")
        presence = f"kvos/v1/{desk_c}/presence"
        far.publish(presence, b"online run1", retain=True)
        bridge = self.secure_bridge("a", desk_a, imports=[(gamma, desk_c)])
        for n in range(TEXTS):
            check(self.send("a", gamma, f"text {n}") == 0, f"send {n} answers 0")
        far.publish(presence, b"online run2", retain=True)
        single = self.payloads_until(far, stream, TEXTS * 2)
        check(all(payload[0] == 1 for payload in single),
              f"an older bridge gets single envelopes only: versions {sorted({p[0] for p in single})}")

        time.sleep(0.5)
        far.received()  # what was still on its way
        far.publish(presence, b"online run3 batches", retain=True)
        again = self.payloads_until(far, stream, TEXTS)
        batches = [payload for payload in again if payload[0] == 2]
        sequences = [sequence_of(envelope) for payload in again for envelope in envelopes_in(payload)]
        print(f"the window sent again came as {len(again)} payloads, {len(batches)} of them batches", flush=True)
        check(batches, "a bridge that reads batches gets the window sent again as batches")
        check(sequences[:TEXTS] == list(range(1, TEXTS + 1)), f"the batches carry the stream in order: {sequences}")

        # The far desk's acknowledgement may ride in a batch of its own
        # stream: desk A's journal lets the texts go, and a bridge started
        # again holds none for desk C.
        epoch = struct.unpack(">BBQQQ", envelopes_in(again[0])[0][:26])[2]
        acknowledgement = struct.pack(">BBQQQ", 1, 64, epoch, TEXTS, TEXTS)
        far.publish(f"kvos/v1/{desk_a}/in/{desk_c}", b"\x02" + struct.pack(">I", len(acknowledgement)) + acknowledgement)
        time.sleep(1.0)
        bridge.kill()
        again_a = self.secure_bridge("a", desk_a, imports=[(gamma, desk_c)])
        held = [line for line in again_a.seen["err"] if "the journal holds" in line]
        check(not held, f"the acknowledgement in the batch let desk A's journal go of the texts: {held}")

    def payloads_until(self, client, topic, envelopes):
        """What `client` received on `topic` until the payloads carry
        `envelopes` envelopes."""
        got, end = [], time.monotonic() + LINE_WAIT
        while sum(len(envelopes_in(payload)) for payload in got) < envelopes:
            if time.monotonic() > end:
                raise AssertionError(f"{len(got)} payloads came on {topic}, short of {envelopes} envelopes")
            got += [payload for t, payload in client.received() if t == topic]
            time.sleep(0.05)
        return got


if __name__ == "__main__":
    sys.exit(run_case(Compatibility))
