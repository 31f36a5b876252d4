#!/usr/bin/env python3
"""Two desktops through a broker that knows each desk by its password and
holds it to its own topics with the guide's ACL file: the bridges work under
it, a desk that logs in without its own password is turned away, and a
third desk's client (paho, as any program on the network could be) can
neither write into another desk's stream or presence nor read another
desk's streams, and a payload that claims another desk's stream changes
nothing: the receiving bridge takes the sender from the topic. One case per
run; see desks.py for the command line."""
import os
import queue
import struct
import subprocess
import sys
import time

try:
    import paho.mqtt.client as mqtt
except ImportError:
    # The packaged paho (python3-paho-mqtt), for an interpreter other than
    # the system's (the tests run with the one CMake found).
    sys.path.append("/usr/lib/python3/dist-packages")
    import paho.mqtt.client as mqtt

from desks import LINE_WAIT, Case, check, run_case

SOURCE = os.path.dirname(os.path.realpath(__file__))
PROJECT = os.path.realpath(os.path.join(SOURCE, "..", "..", ".."))
# A user the test adds after the guide's lines, as the guide tells a monitor.
MONITOR = "monitor"


def envelope(epoch, sequence, base, source, destination, text):
    """A unit-data envelope as a bridge writes one (bridge/envelope.h)."""
    def utf8(value, length_format):
        data = value.encode("utf-8")
        return struct.pack(length_format, len(data)) + data
    return struct.pack(">BBQQQ", 1, 0, epoch, sequence, base) + utf8(source, ">H") + utf8(destination, ">H") + \
        utf8(text, ">I")


def epoch_and_sequence(payload):
    _, _, epoch, sequence, _ = struct.unpack(">BBQQQ", payload[:26])
    return epoch, sequence


class Client:
    """A paho client logged in as a user of the broker; what it receives,
    and the codes its subscriptions were granted."""

    def __init__(self, port, user, password, client_id):
        self.arrived = queue.Queue()
        self.granted = queue.Queue()
        self.client = mqtt.Client(client_id=client_id, clean_session=True)
        self.client.username_pw_set(user, password)
        self.client.on_message = lambda client, userdata, message: self.arrived.put((message.topic, message.payload))
        self.client.on_subscribe = lambda client, userdata, mid, granted: self.granted.put(list(granted))
        connected = queue.Queue()
        self.client.on_connect = lambda client, userdata, flags, rc: connected.put(rc)
        self.client.connect("127.0.0.1", port)
        self.client.loop_start()
        code = connected.get(timeout=LINE_WAIT)
        if code != 0:
            raise AssertionError(f"{user} could not log in: CONNACK {code}")

    def subscribe(self, topic):
        self.client.subscribe(topic, qos=1)
        return self.granted.get(timeout=LINE_WAIT)[0]

    def publish(self, topic, payload, retain=False):
        info = self.client.publish(topic, payload, qos=1, retain=retain)
        info.wait_for_publish(timeout=LINE_WAIT)
        if not info.is_published():
            raise AssertionError(f"the broker did not acknowledge the publication to {topic}")

    def received(self):
        got = []
        while True:
            try:
                got.append(self.arrived.get_nowait())
            except queue.Empty:
                return got

    def stop(self):
        self.client.disconnect()
        self.client.loop_stop()


class Security(Case):
    def __init__(self, args):
        super().__init__(args)
        self.clients = []

    def stop_all(self):
        for client in self.clients:
            client.stop()
        super().stop_all()

    def secure_broker(self, desks):
        """A broker that refuses anonymous clients, knows each desk of
        `desks` and the monitor by password, and reads the guide's ACL file;
        each desk's password file, named relative to its configuration."""
        folder = os.path.join(self.work, "broker")
        os.makedirs(folder, exist_ok=True)
        examples = os.path.join(self.work, "guide")
        subprocess.run([sys.executable, os.path.join(PROJECT, "tools", "guide_examples.py"),
                        os.path.join(PROJECT, "docs", "guide.md"), examples], check=True)
        acl = os.path.join(folder, "kvos.acl")
        with open(os.path.join(examples, "kvos.acl")) as guide, open(acl, "w") as f:
            f.write(guide.read() + f"user {MONITOR}\ntopic read kvos/#\n")
        passwords = os.path.join(folder, "kvos.passwd")
        self.passwords = {user: self.password_of(user) for user in [*desks, MONITOR]}
        for index, (user, password) in enumerate(self.passwords.items()):
            create = ["-c"] if index == 0 else []
            subprocess.run(["mosquitto_passwd", *create, "-b", passwords, user, password], check=True)
            with open(os.path.join(self.work, f"{user}.password"), "w", encoding="utf-8") as f:
                f.write(password + "\n")
        self.broker_access = f"allow_anonymous false\npassword_file {passwords}\nacl_file {acl}\n"
        return self.broker()

    def password_of(self, user):
        return f"password of {user}"

    def client(self, user, client_id):
        client = Client(self.port, user, self.passwords[user], client_id)
        self.clients.append(client)
        return client

    def secure_bridge(self, prefix, desk, **kwargs):
        return self.bridge(prefix, desk, broker_keys=[f"password_file = {desk}.password"], **kwargs)

    def rogue_desk(self):
        alpha, beta, desk_a, desk_b = self.titles()
        desk_c = f"{self.name}-C"
        self.secure_broker([desk_a, desk_b, desk_c])
        monitor = self.client(MONITOR, f"{self.name}-monitor")
        check(monitor.subscribe("kvos/#") == 1, "the monitor may read everything")
        bridge_a = self.secure_bridge("a", desk_a, exports=[alpha], imports=[(beta, desk_b)])
        bridge_b = self.secure_bridge("b", desk_b, exports=[beta], imports=[(alpha, desk_a)])
        listen_beta = self.listener("b", beta)
        listen_alpha = self.listener("a", alpha)

        # The bridges work under the ACL, both ways.
        check(self.send("a", beta, "one") == 0, "a send from desk A answers 0")
        listen_beta.expect("out", r'^UnitDataArrival "one"$')
        check(self.send("b", alpha, "back") == 0, "a send from desk B answers 0")
        listen_alpha.expect("out", r'^UnitDataArrival "back"$')
        stream_a_to_b = f"kvos/v1/{desk_b}/in/{desk_a}"
        sent_by_a = [payload for topic, payload in monitor.received() if topic == stream_a_to_b]
        check(sent_by_a, "the monitor saw desk A's stream to desk B")
        epoch_a, sequence_a = epoch_and_sequence(sent_by_a[-1])

        rogue = self.client(desk_c, f"{self.name}-rogue")
        # Reading another desk's streams: refused, or nothing ever comes.
        subscriptions = {topic: rogue.subscribe(topic)
                         for topic in (f"kvos/v1/{desk_b}/in/+", f"kvos/v1/{desk_a}/ack/+", "kvos/v1/#")}
        print(f"granted to desk C: {subscriptions}", flush=True)
        # A well-formed text in desk A's stream, as if from a new journal of
        # desk A's, and desk A's presence said to be offline: the broker
        # takes both (MQTT 3.1.1 acknowledges what it drops) and passes
        # neither on.
        forged = "forged in the stream of desk A"
        rogue.publish(stream_a_to_b, envelope(epoch_a + 1, 1, 1, alpha, beta, forged))
        rogue.publish(f"kvos/v1/{desk_a}/presence", b"offline", retain=True)
        rogue.publish(f"kvos/v1/{desk_a}/titles", b"titles 1252", retain=True)
        # In its own stream, desk C may write to what desk B exports. A
        # payload that carries desk A's epoch and next number is still desk
        # C's: desk A's own next text is not taken for a duplicate of it.
        claimed = "desk C with the epoch of desk A"
        rogue.publish(f"kvos/v1/{desk_b}/in/{desk_c}", envelope(epoch_a, sequence_a + 1, sequence_a + 1, alpha, beta,
                                                                claimed))
        listen_beta.expect("out", rf'^UnitDataArrival "{claimed}"$')
        check(self.send("a", beta, "two") == 0, "desk A's next send answers 0")
        listen_beta.expect("out", r'^UnitDataArrival "two"$')
        check(self.send("b", alpha, "still online") == 0, "desk B still takes desk A for online")
        listen_alpha.expect("out", r'^UnitDataArrival "still online"$')

        time.sleep(1.0)
        arrived = [line for line in listen_beta.seen["out"] + listen_beta.drain("out", 0.5) if "UnitDataArrival" in line]
        check(arrived == ['UnitDataArrival "one"', f'UnitDataArrival "{claimed}"', 'UnitDataArrival "two"'],
              f"desk B's window got desk A's texts once each and desk C's own, nothing forged: {arrived}")
        seen = monitor.received()
        check(not [t for t, p in seen if t == stream_a_to_b and forged.encode() in p],
              "the broker passed on nothing desk C wrote into desk A's stream")
        check(not [t for t, p in seen if t == f"kvos/v1/{desk_a}/presence" and p == b"offline"],
              "the broker passed on no presence of desk A's written by desk C")
        check(not [t for t, p in seen if t == f"kvos/v1/{desk_a}/titles" and p == b"titles 1252"],
              "the broker passed on no titles of desk A's written by desk C")
        # Every desk's presence and titles are for all to read; nothing else
        # of theirs.
        public = ("/presence", "/titles")
        stolen = [t for t, _ in rogue.received() if not t.startswith(f"kvos/v1/{desk_c}/") and not t.endswith(public)]
        check(not stolen, f"desk C read none of the other desks' streams: {stolen}")
        for bridge in (bridge_a, bridge_b):
            said = bridge.drain("err", 0.2) + bridge.seen["err"]
            check(not [line for line in said if "is offline" in line or "warning" in line],
                  f"{bridge.name} took no desk for offline and warned of nothing")

    def wrong_login(self):
        """A bridge that logs in as another desk, or without a password,
        is turned away: CONNACK 5, and it ends saying why."""
        alpha, beta, desk_a, desk_b = self.titles()
        self.secure_broker([desk_a, desk_b])
        attempts = [
            ("as another desk", [f"user = {desk_a}", f"password_file = {desk_b}.password"]),
            ("without a password", []),
        ]
        for what, keys in attempts:
            config = self.config(desk_b, exports=[beta], broker_keys=keys)
            bridge = self.kvos("b", f"bridge {what}", "bridge", config)
            bridge.expect("err", r"the broker cannot be used: .*CONNACK 5")
            check(bridge.wait() == 6, f"a bridge that logs in {what} ends with status 6")

    def user_not_desk_id(self):
        """A bridge logged in as a user the ACL's patterns do not make its
        desk's: the broker takes it in and drops all it writes, so the
        bridge, which never hears its own presence back, says so."""
        alpha, beta, desk_a, desk_b = self.titles()
        self.secure_broker([desk_a, desk_b])
        other = f"{desk_b}-2"
        config = self.config(other, exports=[beta], broker_keys=[f"user = {desk_b}", f"password_file = {desk_b}.password"])
        bridge = self.kvos("b", "bridge of another user", "bridge", config)
        bridge.expect("err", rf"bridge {other}: online$")
        bridge.expect("err", rf"bridge {other}: warning: the broker did not pass back this desk's presence")
        check(bridge.proc.poll() is None, "the bridge goes on")


if __name__ == "__main__":
    sys.exit(run_case(Security))
