#!/usr/bin/env python3
"""Two desktops through a broker configured as the guide shows, which knows
each desk by its password and holds it to its own topics with the guide's
ACL file, over TLS too with the guide's certificates: the bridges work under
it, a desk that logs in without its own password is turned away, and a
third desk's client (paho, as any program on the network could be) can
neither write into another desk's stream or presence nor read another
desk's streams, and a payload that claims another desk's stream changes
nothing: the receiving bridge takes the sender from the topic. One case per
run; see desks.py for the command line."""
import os
import queue
import re
import shutil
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

from desks import LINE_WAIT, STAMP, Case, check, run_case
from guarantees import Delivery, Flow

SOURCE = os.path.dirname(os.path.realpath(__file__))
PROJECT = os.path.realpath(os.path.join(SOURCE, "..", "..", ".."))
# A user the test adds after the guide's lines, as the guide tells a monitor.
MONITOR = "monitor"
# The broker's name in the guide's TLS recipe, and the one its certificate
# is made for here: a name, not an address, that resolves to the loopback
# address.
GUIDE_BROKER_NAME = "broker.example.com"
BROKER_NAME = "localhost"


def read_example(examples, name):
    """The guide's example `name`, as the extractor wrote it."""
    with open(os.path.join(examples, name), encoding="utf-8") as f:
        return f.read()


def envelope(epoch, sequence, base, source, destination, text):
    """A unit-data envelope as a bridge writes one (bridge/envelope.h)."""
    return struct.pack(">BBQQQ", 1, 0, epoch, sequence, base) + envelope_fields(source, destination, text)


def envelope_fields(source, destination, text):
    """What follows a unit-data envelope's header."""
    def utf8(value, length_format):
        data = value.encode("utf-8") if isinstance(value, str) else value
        return struct.pack(length_format, len(data)) + data
    return utf8(source, ">H") + utf8(destination, ">H") + utf8(text, ">I")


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
        self.broker_holds = 0  # bytes, as the broker last said
        self.published_since_report = 0

    def stop_all(self):
        for client in self.clients:
            client.stop()
        super().stop_all()

    def secure_broker(self, desks, options=(), tls=False):
        """A broker configured as the guide's kvos.conf shows: it refuses
        anonymous clients, knows each desk of `desks` and the monitor by
        password, and reads the guide's ACL file; each desk's password file,
        named relative to its configuration. With `tls`, the guide's TLS
        listener takes the place of its plain one, with the certificates
        that the guide's openssl lines make, for the name BROKER_NAME. The
        listener's port is the case's, on the loopback address. `options`
        are more lines of its configuration."""
        folder = os.path.join(self.work, "broker")
        os.makedirs(folder, exist_ok=True)
        examples = os.path.join(self.work, "guide")
        subprocess.run([sys.executable, os.path.join(PROJECT, "tools", "guide_examples.py"),
                        os.path.join(PROJECT, "docs", "guide.md"), examples], check=True)
        acl = os.path.join(folder, "kvos.acl")
        with open(os.path.join(examples, "kvos.acl")) as guide, open(acl, "w") as f:
            f.write(guide.read() + f"user {MONITOR}\ntopic read kvos/#\ntopic read $SYS/#\n")
        passwords = os.path.join(folder, "kvos.passwd")
        self.passwords = {user: self.password_of(user) for user in [*desks, MONITOR]}
        for index, (user, password) in enumerate(self.passwords.items()):
            create = ["-c"] if index == 0 else []
            subprocess.run(["mosquitto_passwd", *create, "-b", passwords, user, password], check=True)
            with open(os.path.join(self.work, f"{user}.password"), "w", encoding="utf-8") as f:
                f.write(password + "\n")
        self.broker_access = self.guide_broker_configuration(examples, folder, tls)
        return self.broker(options=options)

    @staticmethod
    def guide_broker_configuration(examples, folder, tls):
        """The guide's broker configuration, its files in `folder` in place
        of /etc/mosquitto, without its listener line: broker() writes the
        case's, which its TLS lines then apply to."""
        lines = read_example(examples, "kvos.conf").splitlines()
        listener = "listener 1883"
        if tls:
            certificates = os.path.join(folder, "certs")
            os.makedirs(certificates, exist_ok=True)
            script = read_example(examples, "broker_certificates.sh")
            check(GUIDE_BROKER_NAME in script, f"the guide's certificates are for {GUIDE_BROKER_NAME}")
            subprocess.run(["bash", "-euc", script.replace(GUIDE_BROKER_NAME, BROKER_NAME)], cwd=certificates,
                           check=True, capture_output=True)
            check(lines.count(listener) == 1, f"the guide's broker configuration has the line {listener}")
            lines = read_example(examples, "kvos-tls.conf").splitlines() + [line for line in lines if line != listener]
            listener = "listener 8883"
        listeners = [line for line in lines if line.startswith("listener")]
        check(listeners == [listener], f"the guide's broker listens on every interface's port: {listeners}")
        lines.remove(listener)
        return "".join(f"{line}\n" for line in lines).replace("/etc/mosquitto/", folder + "/")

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
        forged_status = b'{"version":1,"desk":"forged","state":"stopped"}'
        rogue.publish(f"kvos/v1/{desk_a}/status", forged_status, retain=True)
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
        check(not [t for t, p in seen if t == f"kvos/v1/{desk_a}/status" and p == forged_status],
              "the broker passed on no status of desk A's written by desk C")
        rogue_saw = rogue.received()
        check([t for t, _ in rogue_saw if t == f"kvos/v1/{desk_a}/status"], "desk C may read desk A's own status")
        # Every desk's presence, titles and status are for all to read;
        # nothing else of theirs.
        public = ("/presence", "/titles", "/status")
        stolen = [t for t, _ in rogue_saw if not t.startswith(f"kvos/v1/{desk_c}/") and not t.endswith(public)]
        check(not stolen, f"desk C read none of the other desks' streams: {stolen}")
        for bridge in (bridge_a, bridge_b):
            said = bridge.drain("err", 0.2) + bridge.seen["err"]
            check(not [line for line in said if "is offline" in line or "warning" in line],
                  f"{bridge.name} took no desk for offline and warned of nothing")

    def guide_tls(self):
        """The guide's broker over TLS, as its recipe shows it: the CA and
        the broker's certificate that its openssl lines make for a name,
        its listener lines, and each desk's [broker] section as the guide
        shows desk A's, the CA's certificate beside it. Both bridges link
        to the broker by that name and carry texts both ways."""
        alpha, beta, desk_a, desk_b = self.titles()
        self.secure_broker([desk_a, desk_b], tls=True)
        shutil.copy(os.path.join(self.work, "broker", "certs", "kvos-ca.pem"), self.work)
        url = f"mqtts://{BROKER_NAME}:{self.port}"
        section = read_example(os.path.join(self.work, "guide"), "tls.ini")

        def configuration(desk, exported, imported, far):
            text = section
            for guide, here in ((f"mqtts://{GUIDE_BROKER_NAME}:8883", url), ("deskA.password", f"{desk}.password")):
                check(guide in text, f"the guide's [broker] section has {guide}")
                text = text.replace(guide, here)
            return self.config(desk, text=f"{text}\n[desk]\nid = {desk}\n\n[export]\n{exported}\n\n"
                                          f"[import]\n{imported} = {far}\n")

        bridges = [self.kvos("a", f"bridge {desk_a}", "bridge", configuration(desk_a, alpha, beta, desk_b)),
                   self.kvos("b", f"bridge {desk_b}", "bridge", configuration(desk_b, beta, alpha, desk_a))]
        for bridge, desk in zip(bridges, (desk_a, desk_b)):
            bridge.expect("err", rf"^{STAMP}kvos: bridge {desk}: connected to the broker {re.escape(url)}$")
            bridge.expect("err", rf"^{STAMP}kvos: bridge {desk}: online$")
        self.importers += [("a", bridges[0], {beta}), ("b", bridges[1], {alpha})]
        self.exporters += [("a", {alpha}), ("b", {beta})]
        listen_beta = self.listener("b", beta)
        listen_alpha = self.listener("a", alpha)
        check(self.send("a", beta, "over TLS") == 0, "a send from desk A answers 0")
        listen_beta.expect("out", r'^UnitDataArrival "over TLS"$')
        check(self.send("b", alpha, "and back") == 0, "a send from desk B answers 0")
        listen_alpha.expect("out", r'^UnitDataArrival "and back"$')

    def flooded_by_a_third_desk(self):
        """Desk C, held to its own topics, floods its stream to desk B with
        150 texts of 16 MiB numbered 2..151, whose number 1 never comes: desk
        B's bridge holds what its bound allows, refuses the rest and says so,
        and goes on delivering desk A's texts, sent meanwhile and after, in
        order. Desk B's bridge is this build's, so the 32-bit suite floods a
        32-bit bridge."""
        alpha, beta, desk_a, desk_b = self.titles()
        desk_c = f"{self.name}-C"
        # The broker says every second what it holds, so that desk C can
        # wait for desk B to take the flood in rather than have the broker
        # hold all of it.
        self.secure_broker([desk_a, desk_b, desk_c], options=["sys_interval 1"])
        bridge_a = self.secure_bridge("a", desk_a, imports=[(beta, desk_b)])
        bridge_b = self.secure_bridge("b", desk_b, exports=[beta])
        delivery = Delivery(self.listener("b", beta))
        rogue = self.client(desk_c, f"{self.name}-rogue")
        held_by_broker = self.client(MONITOR, f"{self.name}-monitor")
        held_by_broker.subscribe("$SYS/broker/store/messages/bytes")
        flow = Flow(self, "a", beta, senders=2, chunks=2, pace_ms=200)

        fields = envelope_fields(alpha, beta, b"x" * (16 << 20))
        started = time.monotonic()
        for sequence in range(2, 152):
            payload = struct.pack(">BBQQQ", 1, 0, 77, sequence, 1) + fields
            self.wait_for_the_broker_to_hold_less(held_by_broker, 256 << 20, len(payload))
            rogue.publish(f"kvos/v1/{desk_b}/in/{desk_c}", payload)
            if bridge_b.proc.poll() is not None:
                break
        print(f"desk C published {sequence - 1} envelopes of 16 MiB in {time.monotonic() - started:.1f} s", flush=True)
        check(bridge_b.proc.poll() is None, "desk B's bridge ran through the flood")
        flow.send(chunks=1)
        answers = flow.collect(within=120)
        check(flow.codes.keys() == {0}, f"every send of desk A's answered 0: {flow.summary()}")
        delivery.wait_for(flow.accepted(), within=60).held_against(answers)
        check(bridge_b.proc.poll() is None, "desk B's bridge is still running")
        bridge_b.expect("err", rf"refused \d+ envelopes? from {desk_c} beyond what its stream holds out of order",
                        within=1)

    def wait_for_the_broker_to_hold_less(self, monitor, limit, publishing):
        """Until what the broker holds is under `limit` bytes with the
        `publishing` bytes about to be published (or a minute has passed:
        the case goes on, and desk B's bridge is judged). The broker says
        what it holds once a second; what was published since it last said
        so counts as held."""
        def heard(report):
            self.broker_holds, self.published_since_report = int(report), 0
        for _, report in monitor.received():
            heard(report)
        end = time.monotonic() + 60
        while self.broker_holds + self.published_since_report + publishing >= limit and time.monotonic() < end:
            try:
                heard(monitor.arrived.get(timeout=1)[1])
            except queue.Empty:
                pass
        self.published_since_report += publishing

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

    def subscription_refused(self):
        """A broker that refuses one of the bridge's subscriptions (SUBACK
        0x80) while it grants the others: the bridge, which would hear
        nothing of that topic, ends at start naming it."""
        alpha, beta, desk_a, desk_b = self.titles()
        fake = self.start("fake broker", [sys.executable, os.path.join(PROJECT, "tests", "mqtt", "fake_broker.py"),
                                          "subscriptions_refused"])
        self.port = int(fake.expect("out", r"^\d+$"))
        bridge = self.kvos("b", "bridge", "bridge", self.config(desk_b, exports=[beta], imports=[(alpha, desk_a)]))
        bridge.expect("err", r'the broker cannot be used: the broker refused a subscription: "kvos/v1/\+/presence"')
        check(bridge.wait() == 6, "the bridge ends with status 6")
        check(not any(line.endswith(": online") for line in bridge.seen["err"]), "it never said it was online")
        fake.expect("out", r"^refused kvos/v1/\+/presence$")


if __name__ == "__main__":
    sys.exit(run_case(Security))
