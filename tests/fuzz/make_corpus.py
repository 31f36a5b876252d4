#!/usr/bin/env python3
"""Writes the seed corpora (corpus/<target>/) from the wire format: every
message type in its text form and the user guide's worked example, framed as
each target reads its input (see the comment at the top of each target).

Run it again after changing a target's input format.
"""

import pathlib
import shutil
import struct

HERE = pathlib.Path(__file__).resolve().parent

UNIT_DATA, CONNECT_REQ, CONNECT_CONF, DISC_REQ, DISC_CONF, HEARTBEAT, DATA = 0, 1, 2, 5, 6, 8, 10
UNKNOWN_TYPE = 3

# The guide's worked example: Alpha (window 1234) opens its connection 1000
# to Beta (window 5678), which gives it id 99.
WORKED_EXAMPLE = [
    (CONNECT_REQ, "Alpha|1234|1000|Beta|5678|0|hello"),
    (CONNECT_CONF, "Beta|5678|99|Alpha|1234|1000|welcome"),
    (DATA, "Alpha|1234|1000|Beta|5678|99|a text with | in it"),
    (HEARTBEAT, "Beta|5678|99|Alpha|1234|1000|"),
    (DISC_REQ, "Alpha|1234|1000|Beta|5678|99|bye"),
    (DISC_CONF, "Beta|5678|99|Alpha|1234|1000|"),
]

# The window procedure target's world: the simulated desktop issues Alpha's
# window first. Beta holds 99 (Alpha's 1000) and 7 (Alpha's 99) connected,
# has requested 8 and been requested 98 (Alpha's 1001).
ALPHA_HWND, BETA_HWND = 65552, 65553


def from_alpha(alpha_id, beta_id, data=""):
    return f"Alpha|{ALPHA_HWND}|{alpha_id}|Beta|{BETA_HWND}|{beta_id}|{data}"


TO_BETA = {
    "unit_data": (UNIT_DATA, "hello"),
    "connect_request": (CONNECT_REQ, from_alpha(1002, 0, "hello")),
    "connect_confirm": (CONNECT_CONF, from_alpha(98, 8, "welcome")),
    "disconnect_request": (DISC_REQ, from_alpha(99, 7, "bye")),
    "disconnect_confirm": (DISC_CONF, from_alpha(1000, 99)),
    "heartbeat": (HEARTBEAT, from_alpha(1000, 99)),
    "data": (DATA, from_alpha(1000, 99, "a text with | in it")),
    "unknown_type": (UNKNOWN_TYPE, from_alpha(1000, 99)),
}


def decode_input(message_type, text, utf16=False):
    encoded = text.encode("utf-16-le") if utf16 else text.encode("latin-1")
    return struct.pack("<IB", message_type, 1 if utf16 else 0) + encoded


ZERO_BYTE, ONE_TICK, TO_NEXT_PASS = 0x02, 0x10, 0x30


def envelope(message_type, text, flags=ZERO_BYTE | ONE_TICK):
    payload = text.encode("latin-1")
    return struct.pack("<BBH", flags, message_type, len(payload)) + payload


# two_controls: the step byte (bit 7: Beta), the id picked from the target's
# table by index, then the step's fields.
IDS = [0, 1, 2, 3, 97, 98, 99, 100, 500, 501, -1, 2**31 - 1, -(2**31)]
NAMES = ["Alpha", "Beta", "bETA", "Nobody", ""]
(OPEN, ACCEPT, SEND_DATA, CLOSE, SEND_UNIT_DATA, QUIT, INIT, TRACE, FORGED_RAW, FORGED_FIELDS,
 TICK_BOTH, TICK_ONE, HEARTBEAT_PASS, CLOCK, COUNTER_NEAR_LIMIT) = range(15)
WIRE_TYPES = [UNIT_DATA, CONNECT_REQ, CONNECT_CONF, DISC_REQ, DISC_CONF, HEARTBEAT, DATA, UNKNOWN_TYPE]


def step(kind, on_beta=False, conid=0, *fields):
    return bytes([kind | (0x80 if on_beta else 0), IDS.index(conid)]) + b"".join(fields)


def text(value):
    return bytes([len(value)]) + value.encode("latin-1")


def pick(table, value):
    return bytes([table.index(value)])


def tick_both(ticks=1):
    return step(TICK_BOTH, False, 0, bytes([ticks - 1]))


# Alpha's connection 1 to Beta, which Beta holds as 98 (99 is the kept one).
OPEN_ACCEPTED = (step(OPEN, False, 1, pick(NAMES, "Beta"), text("hello")) + tick_both()
                 + step(ACCEPT, True, 98, text("welcome")) + tick_both())

TWO_CONTROLS = {
    "lifecycle": OPEN_ACCEPTED + step(SEND_DATA, False, 1, text("a text with | in it")) + tick_both()
    + step(SEND_DATA, True, 98, text("back")) + tick_both() + step(CLOSE, False, 1, text("bye")) + tick_both(2)
    + tick_both(),
    "unit_data": step(SEND_UNIT_DATA, False, 0, pick(NAMES, "bETA"), text("hello")) + tick_both()
    + step(SEND_UNIT_DATA, True, 0, pick(NAMES, "Nobody"), text("lost")),
    "heartbeats": b"".join(step(HEARTBEAT_PASS) for _ in range(7)),
    "one_side_silent": OPEN_ACCEPTED + b"".join(step(TICK_ONE, False, 0, bytes([99])) for _ in range(7)),
    "quit_and_init": OPEN_ACCEPTED + step(TRACE, True, 0, b"\x01") + step(QUIT, True) + tick_both(2)
    + step(INIT, True, 0, pick(NAMES, "Beta"), b"\x00") + step(OPEN, True, 2, pick(NAMES, "Alpha"), text("again"))
    + tick_both() + step(ACCEPT, False, 99, text("")) + tick_both(),
    # Alpha's disconnect request for its connection 1 as anyone could forge
    # it: sender's name, window (0: the receiver's peer) and id, then the
    # receiver's name, window (1: its own) and id.
    "forged_disconnect": OPEN_ACCEPTED
    + step(FORGED_FIELDS, True, 1, pick(WIRE_TYPES, DISC_REQ), pick(NAMES, "Alpha"), b"\x00",
           pick(NAMES, "Beta"), b"\x01", pick(IDS, 98), text("forged")) + tick_both(2) + tick_both(),
    "forged_raw": step(FORGED_RAW, True, 0, bytes([DATA]), text(from_alpha(500, 99, "raw"))) + tick_both(),
    "clock_and_counters": OPEN_ACCEPTED + step(CLOCK, False, 0, b"\x17") + step(TRACE, False, 0, b"\x01")
    + step(COUNTER_NEAR_LIMIT, False, 1, b"\x02") + step(SEND_DATA, False, 1, text("near the limit"))
    + tick_both() + step(HEARTBEAT_PASS),
}


# mqtt_decode: a chunk-size byte, then what a broker sends after CONNECT.
def mqtt_length(n):
    out = bytearray()
    while True:
        digit, n = n % 128, n // 128
        out.append(digit | (0x80 if n else 0))
        if not n:
            return bytes(out)


def mqtt_packet(first, body=b""):
    return bytes([first]) + mqtt_length(len(body)) + body


def mqtt_string(text):
    return struct.pack(">H", len(text)) + text.encode()


def mqtt_publish(topic, payload, packet_id=0, dup=False, retain=False):
    flags = (0x08 if dup else 0) | (0x02 if packet_id else 0) | (0x01 if retain else 0)
    return mqtt_packet(0x30 | flags, mqtt_string(topic) + (struct.pack(">H", packet_id) if packet_id else b"") + payload)


MQTT_CONNACK = mqtt_packet(0x20, b"\x00\x00")
MQTT_CONNECT = mqtt_packet(0x10, mqtt_string("MQTT") + bytes([4, 0xEC, 0, 60]) + mqtt_string("desk-A") + mqtt_string("kvos/gone")
                           + mqtt_string("bye") + mqtt_string("alice") + mqtt_string("secret"))
MQTT_DECODE = {
    "session": MQTT_CONNACK + mqtt_packet(0x90, b"\x00\x02\x01") + mqtt_publish("in", b"hello", 7)
    + mqtt_publish("in", b"hello", 7, dup=True) + mqtt_packet(0x40, b"\x00\x01") + mqtt_packet(0xD0),
    "session_present": mqtt_packet(0x20, b"\x01\x00") + mqtt_publish("a/b", b"x" * 200, retain=True),
    "refused": mqtt_packet(0x20, b"\x00\x05"),
    "connect": MQTT_CONNECT,
    "subscribe": mqtt_packet(0x82, b"\x00\x09" + mqtt_string("a/#") + b"\x01" + mqtt_string("b/+") + b"\x00"),
    "long_length": MQTT_CONNACK + b"\x30\xFF\xFF\xFF\x7F",
    "fifth_length_byte": MQTT_CONNACK + b"\x30\xFF\xFF\xFF\xFF\x01",
    "utf8_topic": MQTT_CONNACK + mqtt_publish("k\u00e9/\u20ac", b"", 65535),
}


# envelope: payloads between bridges, one per kind (see the layout at the
# top of src/bridge/envelope.h).
ENVELOPE_KINDS = {"unit_data": (0, True, False, True), "connect_request": (1, True, True, True),
                  "connect_confirm": (2, True, True, True), "disconnect_request": (5, True, True, True),
                  "disconnect_confirm": (6, True, True, True), "connection_lost": (7, True, True, False),
                  "data": (10, True, True, True),
                  "acknowledgement": (64, False, False, False)}


def envelope_payload(kind, titles, ids, has_text, text="a text with | in it \u20ac", sequence=3, base=2):
    def utf8(value, length_format):
        encoded = value.encode("utf-8")
        return struct.pack(length_format, len(encoded)) + encoded

    payload = struct.pack(">BBQQQ", 1, kind, 0x0123456789ABCDEF, sequence, 0 if kind == 64 else base)
    if titles:
        payload += utf8("Alpha", ">H") + utf8("B\u00e9ta", ">H")
    if ids:
        payload += struct.pack(">ii", 1000, -99)
    if has_text:
        payload += utf8(text, ">I")
    return payload


def envelope_seeds():
    seeds = {name: envelope_payload(*fields) for name, fields in ENVELOPE_KINDS.items()}
    seeds["unit_data_empty"] = envelope_payload(0, True, False, True, text="")
    seeds["unit_data_astral"] = envelope_payload(0, True, False, True, text="\U0001F600", sequence=2**64 - 1,
                                                 base=2**63)
    return seeds


def write(target, seeds):
    folder = HERE / "corpus" / target
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    for name, content in seeds.items():
        (folder / name).write_bytes(content)


def main():
    names = {UNIT_DATA: "unit_data", CONNECT_REQ: "connect_request", CONNECT_CONF: "connect_confirm",
             DISC_REQ: "disconnect_request", DISC_CONF: "disconnect_confirm", HEARTBEAT: "heartbeat", DATA: "data"}
    decode = {f"example_{i + 1}_{names[t]}": decode_input(t, s) for i, (t, s) in enumerate(WORKED_EXAMPLE)}
    decode["unit_data"] = decode_input(UNIT_DATA, "hello | world")
    decode["unknown_type"] = decode_input(UNKNOWN_TYPE, "Alpha|1234|1000|Beta|5678|99|")
    decode["data_utf16"] = decode_input(DATA, "Alpha|1234|1000|Beta|5678|99|\u20ac\u3042", utf16=True)
    decode["numbers"] = decode_input(DATA, "Alpha| 12.5e2 |-0.5|Beta|+7|2147483647|")
    write("decode", decode)

    procedure = {name: envelope(t, s) for name, (t, s) in TO_BETA.items()}
    procedure["worked_example"] = b"".join(envelope(t, s) for t, s in WORKED_EXAMPLE if s.startswith("Alpha"))
    procedure["to_the_next_pass"] = envelope(*TO_BETA["heartbeat"], flags=ZERO_BYTE | TO_NEXT_PASS) * 3
    write("window_procedure", procedure)
    # The proxy window's world issues the same two windows.
    write("proxy_window_procedure", procedure)

    write("two_controls", TWO_CONTROLS)
    write("envelope", envelope_seeds())

    write("mqtt_decode", {name: bytes([chunk]) + stream for chunk, (name, stream) in
                          zip([63, 0, 5, 63, 63, 1, 63, 2], MQTT_DECODE.items())})


if __name__ == "__main__":
    main()
