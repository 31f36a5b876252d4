#!/usr/bin/env python3
"""Two desktops joined by their bridges through a three-node nats-server
cluster, each node's MQTT listener on a loopback port of its own: the node
a bridge's session is on is killed, or stopped cleanly, and the session goes
on at another node with nothing lost or doubled. One case per run; see
desks.py for the command line. Each node starts from the user guide's node
configuration, only its name, folder, ports and routes made the case's. The
nats-server program is named by the environment variable KVOS_NATS_SERVER."""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import urllib.request

from desks import LINE_WAIT, Case, check, free_loopback_port, run_case

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
GUIDE = os.path.join(SOURCE, "docs", "guide.md")
EXTRACTOR = os.path.join(SOURCE, "tools", "guide_examples.py")

# The longest a link takes to come back once its node is gone: the cluster
# elects new leaders for the streams that hold the sessions, and a CONNECT
# meanwhile waits a few seconds for them before it is refused.
MOVE_WAIT = 60.0


class Node:
    def __init__(self, name, folder):
        self.name = name
        self.folder = folder
        self.client, self.route, self.mqtt, self.monitor = (free_loopback_port() for _ in range(4))
        self.process = None

    @property
    def url(self):
        return f"mqtt://127.0.0.1:{self.mqtt}"

    def config(self, example, others):
        """The guide's node configuration `example` (which keeps the MQTT
        streams on all three nodes, so that one node gone leaves a quorum)
        with this node's name, store, loopback ports and routes to the
        others, and a monitoring port for the case to ask whether it is up."""
        routes = ", ".join(f"nats-route://127.0.0.1:{other.route}" for other in others)
        store = os.path.join(self.folder, "store")
        made_ours = [
            (r"^server_name: \S+$", lambda m: f"server_name: {self.name}"),
            (r"^listen: \S+$", lambda m: f"listen: 127.0.0.1:{self.client}"),
            (r'store_dir: "[^"]*"', lambda m: f'store_dir: "{store}"'),
            (r"^(cluster \{.*listen: )[^,\s]+", lambda m: f"{m.group(1)}127.0.0.1:{self.route}"),
            (r"routes: \[[^\]]*\]", lambda m: f"routes: [{routes}]"),
            (r"^(mqtt \{.*listen: )[^,\s]+", lambda m: f"{m.group(1)}127.0.0.1:{self.mqtt}"),
        ]
        text = example
        for pattern, ours in made_ours:
            text, found = re.subn(pattern, ours, text, flags=re.MULTILINE)
            if found != 1:
                raise AssertionError(f"the guide's node configuration has one {pattern!r}: {example!r}")
        return text + f"http: 127.0.0.1:{self.monitor}\n"

    def healthy(self):
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.monitor}/healthz", timeout=1) as answer:
                return json.load(answer).get("status") == "ok"
        except (OSError, ValueError):
            return False


class Cluster(Case):
    def cluster(self):
        """Three nodes, each on free loopback ports, once every node's
        JetStream is up; a port taken meanwhile by another program is given
        up for new ones."""
        nats = os.environ.get("KVOS_NATS_SERVER")
        check(nats and os.access(nats, os.X_OK), f"KVOS_NATS_SERVER names nats-server: {nats!r}")
        example = self.guide_node_config()
        for _ in range(3):
            self.nodes = [Node(f"node{n}", os.path.join(self.work, f"node{n}")) for n in range(3)]
            for node in self.nodes:
                shutil.rmtree(node.folder, ignore_errors=True)
                os.makedirs(node.folder)
                path = os.path.join(node.folder, "node.conf")
                with open(path, "w") as f:
                    f.write(node.config(example, [other for other in self.nodes if other is not node]))
                node.process = self.start(node.name, [nats, "-c", path])
            if self.cluster_up():
                return
            for node in self.nodes:
                node.process.kill()
        raise AssertionError("the cluster did not come up with JetStream on every node")

    def guide_node_config(self):
        folder = os.path.join(self.work, "examples")
        subprocess.run([sys.executable, EXTRACTOR, GUIDE, folder], check=True)
        with open(os.path.join(folder, "node1.conf"), encoding="utf-8") as f:
            return f.read()

    def cluster_up(self):
        end = time.monotonic() + 30
        while not all(node.healthy() for node in self.nodes):
            if time.monotonic() > end or any(node.process.proc.poll() is not None for node in self.nodes):
                return False
            time.sleep(0.1)
        return True

    def broker_urls(self, desk):
        return [node.url for node in self.orders[desk]]

    def linked_node(self, bridge, desk, within=LINE_WAIT, resumed=None):
        """The node of the bridge's next "connected" line (or the one it has
        already written): which node its link is to."""
        pattern = rf"bridge {desk}: connected to the broker mqtt://127\.0\.0\.1:(\d+)( \(session resumed\))?$"
        seen = [line for line in bridge.seen["err"][self.looked.get(desk, 0):] if re.search(pattern, line)]
        line = seen[0] if seen else bridge.expect("err", pattern, within)
        self.looked[desk] = bridge.seen["err"].index(line) + 1
        port, was_resumed = re.search(pattern, line).groups()
        if resumed is not None:
            check(bool(was_resumed) == resumed, f"desk {desk}'s link {'resumed' if resumed else 'began'} its session")
        return next(node for node in self.nodes if str(node.mqtt) == port)

    def survives(self, stop, how):
        alpha, beta, desk_a, desk_b = self.titles()
        self.cluster()
        self.looked = {}
        first, second, third = self.nodes
        # Desk A's session starts on the first node (as a rule) and moves on; desk B's
        # starts on the second, so what it sends while desk A is away is
        # queued through another node. While the cluster elects new leaders
        # for the streams that held the stopped node's share, a CONNECT, or a
        # publication that cannot be stored in time, is answered by closing
        # the link: either bridge may go round its list more than once.
        self.orders = {desk_a: [first, third, second], desk_b: [second, first, third]}
        bridge_a = self.bridge("a", desk_a, exports=[alpha], imports=[(beta, desk_b)])
        bridge_b = self.bridge("b", desk_b, exports=[beta], imports=[(alpha, desk_a)])
        # A node still joining the cluster may close the first CONNECT, and
        # the bridge goes on round its list: the node stopped is the one
        # desk A's session began on.
        on = self.linked_node(bridge_a, desk_a, resumed=False)
        on_b = self.linked_node(bridge_b, desk_b, resumed=False)
        print(f"fact: desk A's session began on node {self.nodes.index(on) + 1}, "
              f"desk B's on node {self.nodes.index(on_b) + 1}", flush=True)
        listen_beta = self.listener("b", beta)
        listen_alpha = self.listener("a", alpha)
        to_beta, to_alpha = [], []
        sides = (("a", beta, bridge_a, desk_b, to_beta), ("b", alpha, bridge_b, desk_a, to_alpha))

        def send_both_ways(when, refusal):
            for n in range(2):
                for prefix, title, bridge, far, accepted in sides:
                    self.send_across(prefix, title, f"to {title} {when} {n}", bridge, far, accepted, refusal)

        # Sent before the stop and not waited for: some are still in flight.
        send_both_ways("before", None)
        stop(on)
        bridge_a.expect("err", rf"bridge {desk_a}: lost the broker", MOVE_WAIT)
        send_both_ways("during", "once")
        check(self.linked_node(bridge_a, desk_a, MOVE_WAIT, resumed=True) is not on,
              f"with its node {how}, desk A's bridge goes on at another node it lists")
        send_both_ways("after", "again")

        for listener, texts in ((listen_beta, to_beta), (listen_alpha, to_alpha)):
            for text in texts:
                listener.expect("out", rf'^UnitDataArrival "{re.escape(text)}"$', MOVE_WAIT)
        for listener, texts in ((listen_beta, to_beta), (listen_alpha, to_alpha)):
            arrived = [line for line in listener.seen["out"] + listener.drain("out", 2.0) if "UnitDataArrival" in line]
            check(arrived == [f'UnitDataArrival "{text}"' for text in texts],
                  f"each text once and in order: {arrived}")

    def send_across(self, prefix, title, text, bridge, far, accepted, refusal):
        """Sends `text` to the far `title` and notes it in `accepted` once
        answered 0. A link the cluster closes publishes the bridge's will, so
        while a node is gone the far desk may be offline for a moment, and a
        send then answers 101: such a text is refused, not lost, and must
        never arrive. `refusal` is what may happen: None (the send answers 0),
        "once" (a refusal ends it) or "again" (the text goes again, as a new
        text, until it is accepted)."""
        end = time.monotonic() + MOVE_WAIT
        attempt = 0
        while True:
            numbered = f"{text} #{attempt}"
            bridge.drain("err", 0.05)
            sent_at = len(bridge.seen["err"])
            answer = self.send(prefix, title, numbered)
            if answer == 0:
                accepted.append(numbered)
                return
            bridge.drain("err", 0.1)
            offline = self.offline_while_sending(bridge, far, sent_at)
            check(refusal and answer == 2 and offline,
                  f"a send to the far {title} answers 0{', or 101 while desk ' + far + ' is offline' if refusal else ''} "
                  f"(answered {answer}; desk {far} was {'offline' if offline else 'online'} as the bridge said "
                  f"last before the send or during it)")
            if refusal == "once":
                return
            check(time.monotonic() < end, f"a send to the far {title} is answered 0 again within {MOVE_WAIT} s")
            attempt += 1
            time.sleep(0.5)

    @staticmethod
    def offline_while_sending(bridge, far, sent_at):
        """Whether the bridge held desk `far` offline at some moment of a
        send begun when it had written `sent_at` lines: the last word on it
        before, or one since. An offline long over does not count."""
        presence = re.compile(rf"desk {re.escape(far)} is (online|offline)$")
        said = [(index, found.group(1)) for index, line in enumerate(bridge.seen["err"])
                if (found := presence.search(line))]
        before = [state for index, state in said if index < sent_at]
        since = [state for index, state in said if index >= sent_at]
        return before[-1:] == ["offline"] or "offline" in since

    def cluster_node_killed(self):
        self.survives(lambda node: node.process.kill(), "killed")

    def cluster_node_stopped(self):
        def stop_cleanly(node):
            os.killpg(node.process.proc.pid, signal.SIGTERM)
            node.process.wait()
        self.survives(stop_cleanly, "stopped cleanly")


if __name__ == "__main__":
    sys.exit(run_case(Cluster))
