#!/usr/bin/python3
"""A broker that misbehaves on purpose, for one client at a time.

  fake_broker.py SCENARIO

prints the port it listens on (127.0.0.1), takes one connection (two for
"resend"), answers its CONNECT with CONNACK and then does what the scenario
says, printing what it saw from the client, one fact a line. It exits when
the client goes or after 20 s.
"""

import socket
import struct
import sys


def remaining_length(n):
    out = bytearray()
    while True:
        digit, n = n % 128, n // 128
        out.append(digit | (0x80 if n else 0))
        if not n:
            return bytes(out)


def packet(first, body=b""):
    return bytes([first]) + remaining_length(len(body)) + body


def publish(topic, payload, packet_id=None, dup=False):
    qos = 1 if packet_id else 0
    body = struct.pack(">H", len(topic)) + topic.encode() + (struct.pack(">H", packet_id) if packet_id else b"") + payload
    return packet(0x30 | (0x08 if dup else 0) | qos << 1, body)


CONNACK = packet(0x20, b"\x00\x00")
CONNACK_SESSION_PRESENT = packet(0x20, b"\x01\x00")


class Peer:
    def __init__(self, connection):
        self.connection = connection
        self.buffer = b""

    def read_packet(self):
        """(first byte, body), or None when the client went."""
        while True:
            length, multiplier = 0, 1
            for i in range(1, min(len(self.buffer), 5)):
                length += (self.buffer[i] & 0x7F) * multiplier
                multiplier *= 128
                if not self.buffer[i] & 0x80:
                    end = i + 1 + length
                    if len(self.buffer) >= end:
                        first, body = self.buffer[0], self.buffer[i + 1:end]
                        self.buffer = self.buffer[end:]
                        return first, body
                    break
            chunk = self.connection.recv(65536)
            if not chunk:
                return None
            self.buffer += chunk

    def send(self, data):
        self.connection.sendall(data)

    def until_gone(self, on_packet=lambda first, body: None):
        try:
            while (got := self.read_packet()) is not None:
                on_packet(*got)
        except OSError:
            pass


def say(*words):
    print(*words, flush=True)


def report_pubacks(first, body):
    if first >> 4 == 4:
        say("puback", struct.unpack(">H", body)[0])


def duplicates_and_gaps(peer):
    # One message twice (the second marked), then ids with gaps between them.
    peer.send(publish("in", b"a", 5) + publish("in", b"a", 5, dup=True) + publish("in", b"b", 900) + publish("in", b"c", 7))
    peer.until_gone(report_pubacks)


def frozen(peer):
    peer.until_gone(lambda first, body: say("pingreq") if first >> 4 == 12 else None)


def oversized(peer):
    peer.send(b"\x30\xFF\xFF\xFF\x7F" + b"x" * 1000)
    peer.until_gone()


def fifth_length_byte(peer):
    peer.send(b"\x30\xFF\xFF\xFF\xFF\x01")
    peer.until_gone()


def topic_past_the_end(peer):
    peer.send(b"\x30\x03\x00\x09t")
    peer.until_gone()


def subscriptions_refused(peer):
    # Grants every filter of a SUBSCRIBE but those for presence, which it
    # refuses (0x80), as a broker's ACL may.
    def on_packet(first, body):
        if first >> 4 != 8:
            return
        (packet_id,) = struct.unpack(">H", body[:2])
        codes, rest = bytearray(), body[2:]
        while rest:
            (length,) = struct.unpack(">H", rest[:2])
            topic, rest = rest[2:2 + length].decode(), rest[3 + length:]
            refused = topic.endswith("/presence")
            codes.append(0x80 if refused else 1)
            if refused:
                say("refused", topic)
        peer.send(packet(0x90, struct.pack(">H", packet_id) + bytes(codes)))
    peer.until_gone(on_packet)


def read_publishes(peer, count):
    seen = []
    while len(seen) < count and (got := peer.read_packet()) is not None:
        first, body = got
        if first >> 4 == 3:
            (topic_length,) = struct.unpack(">H", body[:2])
            (packet_id,) = struct.unpack(">H", body[2 + topic_length:4 + topic_length])
            seen.append((packet_id, bool(first & 0x08), body[4 + topic_length:].decode()))
    return seen


def resend(peer, listener):
    # Takes three messages without acknowledging them and drops the client;
    # reports what the client sends again on its next connection.
    for packet_id, dup, payload in read_publishes(peer, 3):
        say("first", packet_id, int(dup), payload)
    peer.connection.close()
    again = accept(listener, CONNACK_SESSION_PRESENT)
    again.connection.settimeout(20)
    for packet_id, dup, payload in read_publishes(again, 3):
        say("again", packet_id, int(dup), payload)
        again.send(packet(0x40, struct.pack(">H", packet_id)))
    again.until_gone()


def accept(listener, connack=CONNACK):
    connection, _ = listener.accept()
    peer = Peer(connection)
    first, _ = peer.read_packet()
    assert first >> 4 == 1, "the first packet is CONNECT"
    peer.send(connack)
    return peer


SCENARIOS = {
    "duplicates_and_gaps": duplicates_and_gaps,
    "frozen": frozen,
    "oversized": oversized,
    "fifth_length_byte": fifth_length_byte,
    "topic_past_the_end": topic_past_the_end,
    "subscriptions_refused": subscriptions_refused,
}


def main(scenario):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(2)
    listener.settimeout(20)
    say(listener.getsockname()[1])
    peer = accept(listener)
    peer.connection.settimeout(20)
    if scenario == "resend":
        resend(peer, listener)
    else:
        SCENARIOS[scenario](peer)


if __name__ == "__main__":
    main(sys.argv[1])
