#!/usr/bin/env python3
"""What a send answered 0 across the bridge can count on while things fail:
a broker restarted, the receiving or the sending bridge killed, a broker
away for a minute, a broker that drops what a subscriber's queue cannot hold,
a far bridge that stops answering and a journal at its bound, a broker that
stops reading, a far desk that takes shorter texts from its own. Numbered texts flow from a few senders on desk A to a title
desk B exports while the fault happens; the far listener's output is then
held against every answer (see Delivery). One case per run; see desks.py for
the command line."""
import collections
import os
import re
import signal
import subprocess
import sys
import time

from desks import Case, check, run_case, unstamped

# A chunk's report lists every number not answered 0 (up to 200).
CHUNK = 25
# How long a send waits for a window that does not answer.
SEND_TIMEOUT_MS = 5000

SENT = re.compile(r"^sent (\S+) (\d+) results((?: -?\d+:\d+)*) refused((?: \d+)*)( \+\d+)? longest (\d+) slow")
ARRIVAL = re.compile(r'^UnitDataArrival "(.*)"$')


def text_key(text):
    """("S2", 3, 17) for "S2.003 17": the sender, then the order it sent in."""
    tag, number = text.rsplit(" ", 1)
    sender, chunk = tag.split(".", 1)
    return sender, int(chunk[:3]), int(number)


class Flow:
    """Senders on one desk, each a kvos-stress-peer sending numbered texts to
    one title, CHUNK at a time: "S2.003 17" is sender S2's 17th text of its
    chunk 3 (`filler` is appended to the tag, for long texts)."""

    def __init__(self, case, prefix, title, senders=3, chunks=4, pace_ms=0, filler=""):
        self.title = title
        self.filler = filler
        self.peers = {f"S{n}": case.peer(prefix, f"{case.name}-{prefix}S{n}") for n in range(1, senders + 1)}
        self.chunks = {name: 0 for name in self.peers}
        self.pending = collections.Counter()
        self.answers = {}
        self.codes = collections.Counter()
        self.longest_ms = 0
        self.send(chunks, pace_ms)

    def send(self, chunks, pace_ms=0):
        """Every sender sends `chunks` more chunks."""
        for name, peer in self.peers.items():
            commands = []
            for _ in range(chunks):
                self.chunks[name] += 1
                commands.append(f"send {self.title} {CHUNK} {self.tag(name, self.chunks[name])} {pace_ms}\n")
            peer.proc.stdin.write("".join(commands).encode())
            peer.proc.stdin.flush()
            self.pending[name] += chunks

    def tag(self, name, chunk):
        return f"{name}.{chunk:03d}{self.filler}"

    def collect(self, within):
        """Waits for every chunk sent to be reported; every answer so far."""
        end = time.monotonic() + within
        for name, peer in self.peers.items():
            while self.pending[name]:
                line = peer.expect("out", r"^sent ", within=max(end - time.monotonic(), 0.1))
                self.read_report(line)
                self.pending[name] -= 1
        return self.answers

    def read_report(self, line):
        report = SENT.match(line)
        check(report and not report.group(5), f"a whole report: {line[:200]}")
        tag, tried = report.group(1), int(report.group(2))
        refused = {int(n) for n in report.group(4).split()}
        for code, count in (pair.split(":") for pair in report.group(3).split()):
            self.codes[int(code)] += int(count)
        for n in range(1, tried + 1):
            self.answers[f"{tag} {n}"] = "not 0" if n in refused else 0
        self.longest_ms = max(self.longest_ms, int(report.group(6)))

    def accepted(self):
        return {text for text, answer in self.answers.items() if answer == 0}

    def summary(self):
        codes = " ".join(f"{code}:{count}" for code, count in sorted(self.codes.items()))
        return f"{len(self.answers)} sent, answers {codes}, the longest send {self.longest_ms} ms"


class Delivery:
    """What the far listener printed, held against the answers:
      - every text arrives at most once, but for the one in delivery when
        the receiving bridge is killed: it comes again right after itself
        (nothing of its stream between), once per kill at most;
      - each sender's texts arrive in the order sent;
      - every text answered 0 arrives;
      - a text not answered 0 never arrives, but for the one each sender had
        in progress when the sending bridge was killed (it may have been
        journalled before the kill cut the answer off)."""

    def __init__(self, listener):
        self.listeners = [listener]
        self.texts = []

    @property
    def listener(self):
        return self.listeners[-1]

    def started_again(self, listener):
        """The receiving program started again: what it prints follows what
        the one before printed."""
        self.listeners.append(listener)

    def wait_for(self, wanted, within):
        """Reads arrivals until `wanted` have all come (or `within` has
        passed), then a second more for anything that follows."""
        end = time.monotonic() + within
        while not set(wanted) <= set(self.read()) and time.monotonic() < end:
            self.listener.drain("out", 0.5)
        self.listener.drain("out", 1.0)
        self.read()
        return self

    def read(self):
        """Every text the listener has printed, in order."""
        self.texts = [arrival.group(1) for listener in self.listeners for line in listener.peek("out")
                      if (arrival := ARRIVAL.match(line))]
        return self.texts

    def held_against(self, answers, receiving_kills=0, sending_kills=0):
        sent = [text for text in self.texts if text in answers]
        check(len(sent) == len(self.texts), f"nothing arrived that was not sent: "
              f"{[text[:40] for text in self.texts if text not in answers][:5]}")
        again = [text for previous, text in zip(self.texts, self.texts[1:]) if text == previous]
        once = [text for index, text in enumerate(self.texts) if index == 0 or text != self.texts[index - 1]]
        twice = [text for text, count in collections.Counter(once).items() if count > 1]
        check(not twice, f"no text arrived twice other than right after itself: {[t[:40] for t in twice][:5]}")
        check(len(again) <= receiving_kills,
              f"at most {receiving_kills} text(s) arrived again right after itself: {[t[:40] for t in again]}")
        by_sender = collections.defaultdict(list)
        for text in once:
            sender, chunk, number = text_key(text)
            by_sender[sender].append((chunk, number))
        disorder = {sender: keys for sender, keys in by_sender.items() if keys != sorted(keys)}
        check(not disorder, f"each sender's texts arrived in the order sent: {sorted(disorder)}")
        arrived = set(once)
        lost = sorted(text[:40] for text, answer in answers.items() if answer == 0 and text not in arrived)
        check(not lost, f"every text answered 0 arrived: {len(lost)} did not, {lost[:5]}")
        unanswered = collections.Counter(text_key(text)[0] for text in arrived if answers[text] != 0)
        check(all(count <= sending_kills for count in unanswered.values()),
              f"a text not answered 0 arrived only when it was in progress at a kill of the sending bridge: "
              f"{dict(unanswered)}")
        print(f"ok: {len(self.texts)} arrivals, {len(arrived)} texts, {len(again)} again right after itself")


class Guarantees(Case):
    def desks(self, persistence=False, broker_options=(), desk_keys=(), both_ways=False, desk_keys_b=()):
        """A broker, a bridge on each desk (A imports Beta from B) and a
        listener Beta on desk B; `both_ways`, B imports Alpha from A too and
        desk A has a listener Alpha (self.listen_alpha)."""
        alpha, beta, desk_a, desk_b = self.titles()
        broker = self.broker(persistence=persistence, options=broker_options)
        exports_a = [alpha] if both_ways else []
        imports_b = [(alpha, desk_a)] if both_ways else []
        self.bridge_a = lambda: self.bridge("a", desk_a, exports=exports_a, imports=[(beta, desk_b)],
                                            desk_keys=desk_keys)
        self.bridge_b = lambda: self.bridge("b", desk_b, exports=[beta], imports=imports_b, desk_keys=desk_keys_b)
        bridge_a, bridge_b = self.bridge_a(), self.bridge_b()
        listener = self.listener("b", beta)
        if both_ways:
            self.listen_alpha = Delivery(self.listener("a", alpha))
        return broker, bridge_a, bridge_b, Delivery(listener)

    @staticmethod
    def until_online(bridge, desk):
        """Waits until `bridge` has heard that `desk` is online again, when
        what it heard last is that it is offline."""
        bridge.drain("err", 0.2)
        said = [line for line in bridge.seen["err"] if re.search(rf"desk {desk} is (online|offline)$", line)]
        if said and said[-1].endswith("offline"):
            bridge.expect("err", rf"desk {desk} is online", within=30)

    def no_send_waited(self, flow):
        check(flow.longest_ms < SEND_TIMEOUT_MS,
              f"no send waited out the {SEND_TIMEOUT_MS} ms a send waits for an answer: {flow.summary()}")

    def broker_restarted(self):
        """A broker that keeps its sessions on disk, stopped and started again
        while texts flow."""
        alpha, beta, desk_a, desk_b = self.titles()
        broker, bridge_a, bridge_b, delivery = self.desks(persistence=True)
        flow = Flow(self, "a", beta, pace_ms=30)
        delivery.listener.expect("out", "^UnitDataArrival ")
        self.restart_broker(broker, away=1.0)
        for bridge in (bridge_a, bridge_b):
            bridge.expect("err", r"lost the broker")
            bridge.expect("err", r"connected to the broker \S+ \(session resumed\)", within=40)
        flow.collect(within=60)
        # Stopping, the broker publishes every connected client's will: desk
        # A may hear that desk B is offline, until desk B is back.
        check(flow.codes.keys() <= {0, 101}, f"every send answered 0, or 101 after desk B's will: {flow.summary()}")
        self.until_online(bridge_a, desk_b)
        before = set(flow.answers)
        flow.send(chunks=1)
        answers = flow.collect(within=30)
        check({answers[text] for text in answers.keys() - before} == {0}, "once both bridges were back, sends answered 0")
        self.no_send_waited(flow)
        delivery.wait_for(flow.accepted(), within=60).held_against(answers)

    def receiving_bridge_killed(self):
        """Desk B's bridge killed while texts come to it, and started again
        once desk A has heard of its end; then killed again in the middle of
        a burst, when a delivery is most likely in progress."""
        alpha, beta, desk_a, desk_b = self.titles()
        broker, bridge_a, bridge_b, delivery = self.desks()
        flow = Flow(self, "a", beta, pace_ms=100)
        delivery.listener.expect("out", "^UnitDataArrival ")
        bridge_b.kill()
        bridge_a.expect("err", rf"desk {desk_b} is offline")
        bridge_b = self.bridge_b()
        flow.collect(within=60)
        self.until_online(bridge_a, desk_b)
        flow.send(chunks=2)
        delivery.listener.expect("out", r'^UnitDataArrival "S\d\.005 ')
        bridge_b.kill()
        self.bridge_b()
        answers = flow.collect(within=60)
        print(f"ok: {flow.summary()}")
        self.no_send_waited(flow)
        delivery.wait_for(flow.accepted(), within=60).held_against(answers, receiving_kills=2)

    def sending_bridge_killed(self):
        """Desk A's bridge killed while it answers 0 to texts desk B has not
        acknowledged (desk B's bridge is frozen meanwhile), and started
        again: its journal holds them."""
        alpha, beta, desk_a, desk_b = self.titles()
        broker, bridge_a, bridge_b, delivery = self.desks()
        flow = Flow(self, "a", beta, pace_ms=40)
        delivery.listener.expect("out", "^UnitDataArrival ")
        bridge_b.signal(signal.SIGSTOP)
        time.sleep(1.0)
        bridge_a.kill()
        bridge_b.signal(signal.SIGCONT)
        bridge_a = self.bridge_a()
        answers = flow.collect(within=60)
        print(f"ok: {flow.summary()}")
        self.no_send_waited(flow)
        delivery.wait_for(flow.accepted(), within=60).held_against(answers, sending_kills=1)
        resent = bridge_a.seen["err"]
        check(any(re.search(rf"the journal holds [1-9]\d* texts? for desk {desk_b}", line) for line in resent),
              "the bridge started again with unacknowledged texts in its journal")

    def broker_away_a_minute(self):
        """A broker that keeps nothing, gone for a minute while texts flow
        both ways: what the sessions held is lost with it, the journals are
        not. Stopping, the broker publishes the will of each bridge, which
        the other may hear before its own link goes."""
        alpha, beta, desk_a, desk_b = self.titles()
        broker, bridge_a, bridge_b, to_beta = self.desks(both_ways=True)
        flows = [(Flow(self, "a", beta, chunks=1, pace_ms=20), to_beta),
                 (Flow(self, "b", alpha, chunks=1, pace_ms=20), self.listen_alpha)]
        for flow, _ in flows:
            flow.collect(within=30)
        self.stop_broker(broker)
        away = time.monotonic()
        for bridge in (bridge_a, bridge_b):
            bridge.expect("err", r"lost the broker")
        before = [set(flow.answers) for flow, _ in flows]
        for flow, _ in flows:
            flow.send(chunks=2, pace_ms=1000)
        time.sleep(max(60.0 - (time.monotonic() - away), 0))
        if not self.start_broker():
            raise AssertionError("mosquitto did not start again")
        for bridge in (bridge_a, bridge_b):
            # The back-off between attempts grows to half a minute.
            bridge.expect("err", r"connected to the broker", within=45)
        for (flow, delivery), sent_before in zip(flows, before):
            answers = flow.collect(within=60)
            away_answers = collections.Counter(answer for text, answer in answers.items() if text not in sent_before)
            check(away_answers.keys() == {0}, f"every send to {flow.title} answered 0 while the broker was away: "
                  f"{dict(away_answers)}")
            self.no_send_waited(flow)
            delivery.wait_for(flow.accepted(), within=60).held_against(answers)

    def queue_overflow(self):
        """A broker that keeps 5 messages for a subscriber and drops the rest
        (it says so in its log): the journal sends again what desk B did not
        acknowledge. The texts are long enough that no two go in one batch,
        so each is a message of its own for the broker to keep or drop."""
        alpha, beta, desk_a, desk_b = self.titles()
        broker, bridge_a, bridge_b, delivery = self.desks(
            broker_options=["max_queued_messages 5", "max_inflight_messages 1"])
        flow = Flow(self, "a", beta, chunks=2, filler="x" * 30000)
        answers = flow.collect(within=60)
        check(flow.codes.keys() == {0}, f"every send answered 0: {flow.summary()}")
        delivery.wait_for(flow.accepted(), within=120).held_against(answers)
        broker.expect("err", "Outgoing messages are being dropped for client", within=1)

    def far_bridge_frozen(self):
        """Desk B's bridge frozen: sends answer 0 at once until the journal is
        full, then 999 at once, and 101 once the broker has published desk B's
        will; thawed, desk B gets every text answered 0 and the journal takes
        texts again."""
        alpha, beta, desk_a, desk_b = self.titles()
        broker, bridge_a, bridge_b, delivery = self.desks(desk_keys=["max_text = 1000", "journal_limit = 20000"])
        bridge_b.signal(signal.SIGSTOP)
        flow = Flow(self, "a", beta, chunks=2, filler="x" * 400)
        flow.collect(within=30)
        check(flow.codes[0] > 0 and flow.codes[999] > 0 and set(flow.codes) == {0, 999},
              f"answered 0 until the journal was full, then 999: {flow.summary()}")
        held_frozen = flow.codes[0]
        self.no_send_waited(flow)
        bridge_a.expect("err", rf"desk {desk_b} is offline", within=30)
        flow.send(chunks=1)
        flow.collect(within=30)
        check(flow.codes[101] == CHUNK * len(flow.peers), f"answered 101 once desk B was offline: {flow.summary()}")
        bridge_b.signal(signal.SIGCONT)
        bridge_a.expect("err", rf"desk {desk_b} is online", within=40)
        delivery.wait_for(flow.accepted(), within=60)
        before = set(flow.answers)
        # Paced, so that acknowledgements free room as they go; sent faster
        # than they come back, texts may still fill it again.
        flow.send(chunks=1, pace_ms=20)
        answers = flow.collect(within=30)
        taken = sum(1 for text in answers.keys() - before if answers[text] == 0)
        check(taken >= held_frozen, f"thawed and acknowledged, the journal takes texts again: {taken} answered 0, "
              f"at least the {held_frozen} it held from empty while desk B was frozen")
        self.no_send_waited(flow)
        delivery.wait_for(flow.accepted(), within=60).held_against(answers)

    def broker_not_reading(self):
        """A broker frozen while long texts go to it: the socket fills and
        the bridge's writes wait; sends still answer 0 at once, and once the
        broker reads again every text arrives."""
        alpha, beta, desk_a, desk_b = self.titles()
        broker, bridge_a, bridge_b, delivery = self.desks()
        broker.signal(signal.SIGSTOP)
        flow = Flow(self, "a", beta, senders=2, chunks=1, filler="x" * 500_000)
        flow.collect(within=60)
        check(flow.codes.keys() == {0}, f"every send answered 0: {flow.summary()}")
        self.no_send_waited(flow)
        broker.signal(signal.SIGCONT)
        delivery.wait_for(flow.accepted(), within=90).held_against(flow.answers)

    def receiver_restarted(self):
        """Desk B's receiving program ended and started again under a stream
        of sends: what was answered 0 meanwhile waits on desk B and reaches
        the program started again, once and in order; what was sent while
        desk A knew the program gone got 101."""
        alpha, beta, desk_a, desk_b = self.titles()
        broker, bridge_a, bridge_b, delivery = self.desks()
        flow = Flow(self, "a", beta, chunks=3, pace_ms=100)
        delivery.listener.expect("out", r'^UnitDataArrival "S\d\.001 10"$')
        # Killed between texts: a text its control took, answered 0, but had
        # not yet raised as an event would go with it, as on one desk.
        bridge_b.signal(signal.SIGSTOP)
        time.sleep(0.3)
        delivery.listener.kill()
        bridge_b.signal(signal.SIGCONT)
        time.sleep(2.0)
        delivery.started_again(self.listener("b", beta))
        answers = flow.collect(within=60)
        print(f"ok: {flow.summary()}")
        self.no_send_waited(flow)
        delivery.wait_for(flow.accepted(), within=60).held_against(answers)
        check(flow.codes[101] > 0, f"sends while desk A knew the program gone got 101: {flow.summary()}")
        after = [text for text in delivery.listeners[-1].seen["out"] if "S1.003" in text]
        check(after, "sends after the program started again answered 0 and reached it")
        check(not [line for line in bridge_b.seen["err"] if "dropped" in line], "desk B dropped nothing")

    def receiver_frozen(self):
        """Desk B's window Beta takes no messages for 8 s while texts flow to
        it and to Gamma: Gamma's are not held up, Beta's wait and arrive once
        it answers, each window's in order."""
        alpha, beta, desk_a, desk_b = self.titles()
        gamma = f"Gamma-{self.name}"
        self.broker()
        to_beta, to_gamma = Delivery(self.listener("b", beta)), Delivery(self.listener("b", gamma))
        self.bridge("b", desk_b, exports=[beta, gamma])
        self.bridge("a", desk_a, imports=[(beta, desk_b), (gamma, desk_b)])
        beta_flow = Flow(self, "a", beta, senders=2, chunks=2, pace_ms=100)
        to_beta.listener.expect("out", "^UnitDataArrival ")
        to_beta.listener.signal(signal.SIGSTOP)
        frozen = time.monotonic()
        gamma_flow = Flow(self, "a", gamma, senders=1, chunks=2, pace_ms=50)
        gamma_answers = gamma_flow.collect(within=7)
        check(set(gamma_flow.codes) == {0}, f"every send to Gamma answered 0: {gamma_flow.summary()}")
        to_gamma.wait_for(gamma_flow.accepted(), within=max(8.0 - (time.monotonic() - frozen) - 1.0, 0.1))
        in_time = time.monotonic() - frozen
        print(f"fact: Gamma's {len(gamma_answers)} texts arrived {in_time:.1f} s into Beta's freeze", flush=True)
        check(set(gamma_flow.accepted()) <= set(to_gamma.texts) and in_time < 8.0,
              f"Gamma's texts arrived while Beta took no messages ({len(to_gamma.texts)} of {len(gamma_answers)})")
        time.sleep(max(8.0 - (time.monotonic() - frozen), 0))
        to_beta.listener.signal(signal.SIGCONT)
        beta_answers = beta_flow.collect(within=60)
        check(set(beta_flow.codes) == {0}, f"every send to Beta answered 0: {beta_flow.summary()}")
        self.no_send_waited(beta_flow)
        to_beta.wait_for(beta_flow.accepted(), within=60).held_against(beta_answers)
        to_gamma.held_against(gamma_answers)

    def window_never_back(self):
        """A text answered 0 whose window is gone on desk B and never comes
        back, and one whose window takes nothing, are dropped after desk B's
        hold, each with a line that says so."""
        alpha, beta, desk_a, desk_b = self.titles()
        gamma = f"Gamma-{self.name}"
        hold = 3
        self.broker()
        listen_beta, listen_gamma = self.listener("b", beta), self.listener("b", gamma)
        bridge_b = self.bridge("b", desk_b, exports=[beta, gamma], desk_keys=[f"hold = {hold}"])
        self.bridge("a", desk_a, imports=[(beta, desk_b), (gamma, desk_b)])
        # Desk B's bridge frozen while Beta ends, so that desk A still has a
        # window Beta, and Gamma frozen for good.
        bridge_b.signal(signal.SIGSTOP)
        listen_beta.kill()
        listen_gamma.signal(signal.SIGSTOP)
        check(self.send("a", beta, "to the window gone") == 0, "a send to Beta before desk A knows it gone answers 0")
        check(self.send("a", gamma, "to the window frozen") == 0, "a send to the frozen Gamma answers 0")
        bridge_b.signal(signal.SIGCONT)
        thawed = time.monotonic()
        lines = {f'dropped unit data from {desk_a} to "{beta}": no window bore the title within the hold of {hold} s',
                 f'dropped unit data from {desk_a} to "{gamma}": its window did not take it within the hold of {hold} s'}
        while lines:
            line = unstamped(bridge_b.expect("err", "dropped unit data", within=hold + 10)).removeprefix(
                f"kvos: bridge {desk_b}: ")
            took = time.monotonic() - thawed
            check(line in lines, f"a text dropped as it should be: {line}")
            lines.remove(line)
            print(f"fact: {took:.1f} s after desk B's bridge was thawed: {line}", flush=True)
            check(took >= hold - 1.0, f"it waited out the hold of {hold} s ({took:.1f} s)")
        listen_gamma.signal(signal.SIGCONT)
        arrived = [line for line in listen_gamma.drain("out", 1.0) if "UnitDataArrival" in line]
        check(not arrived, f"the text given up is not delivered once its window answers: {arrived}")

    def far_max_text_smaller(self):
        """Desk A takes longer texts than desk B takes from its own senders:
        they reach desk B's window all the same, and what follows them too."""
        alpha, beta, desk_a, desk_b = self.titles()
        broker, bridge_a, bridge_b, delivery = self.desks(desk_keys=["max_text = 3000"],
                                                          desk_keys_b=["max_text = 1000"])
        texts = ["x" * 2000, "after"]
        for text in texts:
            check(self.send("a", beta, text) == 0, f"a text of {len(text)} characters answered 0")
        delivery.wait_for(texts, within=20)
        check(delivery.texts == texts, f"both arrived, in order: {[text[:20] for text in delivery.texts]}")

    def journals_on_a_full_disk(self):
        """Each desk's journal on a small filesystem of its own, filled while
        texts flow: the marks of what a bridge delivers are refused, and so
        are new texts. Both bridges go on, sends that need room get 999,
        once there is room the marks are written and sends answer 0 again;
        every text answered 0 arrives once and in order, a restart of desk
        B's bridge included."""
        disks = {desk: os.path.join(self.work, f"disk-{desk}") for desk in "ab"}
        mounted = []
        try:
            for disk in disks.values():
                os.makedirs(disk)
                mount = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "kvos-journal-disk", disk],
                                       capture_output=True, text=True)
                if mount.returncode != 0:
                    print(f"SKIPPED: cannot mount a small tmpfs here: {mount.stderr.strip()}", flush=True)
                    return
                mounted.append(disk)
            self.full_disks(disks)
        finally:
            self.stop_all()
            for disk in mounted:
                subprocess.run(["umount", "-l", disk], check=False)

    def full_disks(self, disks):
        alpha, beta, desk_a, desk_b = self.titles()
        broker, bridge_a, bridge_b, to_beta = self.desks(
            both_ways=True, desk_keys=[f"journal = disk-a/journal-{desk_a}"],
            desk_keys_b=[f"journal = disk-b/journal-{desk_b}"])
        bridges = {"a": bridge_a, "b": bridge_b}
        full = r"the journal cannot be written: .*; sends get 999 until there is room$"

        def fill(desk):
            filler = os.open(os.path.join(disks[desk], "filler"), os.O_WRONLY | os.O_CREAT)
            try:
                while os.write(filler, b"f" * 4096):
                    pass
            except OSError:
                pass
            finally:
                os.close(filler)

        def make_room(desk):
            os.remove(os.path.join(disks[desk], "filler"))
            bridges[desk].expect("err", r"the journal is written again$", within=10)

        # What is left of a journal's last page takes a hundred marks or so:
        # the flow goes on past them.
        fill("b")
        to_b = Flow(self, "a", beta, chunks=4, pace_ms=5)
        bridge_b.expect("err", rf"bridge {desk_b}: {full}", within=60)
        check(self.send("b", alpha, "from a full disk") == 3, "a send through desk B's bridge answers 999")
        to_b.collect(within=60)
        check(to_b.codes.keys() == {0}, f"sends to desk B answered 0 while its disk was full: {to_b.summary()}")
        to_beta.wait_for(to_b.accepted(), within=60)

        fill("a")
        to_b.send(chunks=1, pace_ms=5)
        to_b.collect(within=60)
        check(to_b.codes[999] > 0, f"desk A's sends answered 999 once its disk was full: {to_b.summary()}")
        make_room("b")
        to_a = Flow(self, "b", alpha, chunks=2, pace_ms=5)
        bridge_a.expect("err", rf"bridge {desk_a}: {full}", within=60)
        to_a.collect(within=60)
        check(to_a.codes.keys() == {0}, f"sends to desk A answered 0 while its disk was full: {to_a.summary()}")
        make_room("a")
        check(bridge_a.proc.poll() is None and bridge_b.proc.poll() is None, "both bridges ran on")

        for flow in (to_b, to_a):
            before = set(flow.answers)
            flow.send(chunks=1)
            flow.collect(within=60)
            check({flow.answers[text] for text in flow.answers.keys() - before} == {0},
                  f"with room again, sends to {flow.title} answered 0: {flow.summary()}")
        to_beta.wait_for(to_b.accepted(), within=60)
        # Reopened, desk B's journal holds the marks: nothing comes twice.
        bridge_b.kill()
        self.bridge_b()
        self.until_online(bridge_a, desk_b)
        to_b.send(chunks=1)
        to_b.collect(within=60)
        for flow, delivery in ((to_b, to_beta), (to_a, self.listen_alpha)):
            self.no_send_waited(flow)
            delivery.wait_for(flow.accepted(), within=60).held_against(flow.answers)
            print(f"ok: {flow.summary()}")

if __name__ == "__main__":
    sys.exit(run_case(Guarantees))
