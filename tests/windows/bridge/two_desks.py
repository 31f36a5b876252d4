#!/usr/bin/env python3
"""Two desktops joined by their bridges: unit data both ways, over TCP and
TLS, a title the far desk does not export, configurations refused, a far
bridge down and back, a far program ended and started again, sends the near
bridge refuses. One case per run; see
desks.py for the command line."""
import os
import sys
import time

from desks import STAMP, Case, check, run_case, windows_path


class TwoDesks(Case):
    def both_ways(self):
        alpha, beta, desk_a, desk_b = self.titles()
        self.broker()
        self.bridge("a", desk_a, exports=[alpha], imports=[(beta, desk_b)])
        self.bridge("b", desk_b, exports=[beta], imports=[(alpha, desk_a)])
        listen_beta = self.listener("b", beta)
        listen_alpha = self.listener("a", alpha)
        check(self.send("a", beta, "hi") == 0, "a send to the far Beta answers 0")
        listen_beta.expect("out", r'^UnitDataArrival "hi"$')
        # Titles match ignoring case, and text outside ASCII crosses in UTF-8.
        check(self.send("b", alpha.upper(), "grüße") == 0, "a send to the far Alpha answers 0")
        listen_alpha.expect("out", r'^UnitDataArrival "grüße"$')
        # Only the bridge crosses: Beta's own title is not a window on desk A.
        check(self.send("b", alpha + "-none", "x") == 2, "a title neither here nor imported answers 101")

    def both_ways_tls(self):
        """The same through a broker that takes TLS only, its certificate
        checked against the CA file the configuration names."""
        self.tls = True
        self.both_ways()

    def not_exported(self):
        """A title the far desk does not export is not mirrored: a send to it
        gets 101, though a window there bears it, and holds up nothing."""
        alpha, beta, desk_a, desk_b = self.titles()
        gamma = f"Gamma-{self.name}"
        self.broker()
        # Desk A imports Gamma from desk B, which has a window Gamma but does
        # not export it.
        listen_gamma = self.listener("b", gamma)
        listen_beta = self.listener("b", beta)
        self.bridge("b", desk_b, exports=[beta])
        bridge_a = self.bridge("a", desk_a, imports=[(beta, desk_b), (gamma, desk_b)])
        bridge_a.expect("err", rf'closed the window "{gamma}": no window on desk {desk_b} bears that title')
        check(self.send("a", gamma, "secret") == 2, "a send to the title not exported answers 101")
        check(self.send("a", beta, "after") == 0, "a send to the exported title answers 0")
        listen_beta.expect("out", r'^UnitDataArrival "after"$')
        arrived = [line for line in listen_gamma.drain("out", 1.0) if "UnitDataArrival" in line]
        check(not arrived, f"nothing reached the title that is not exported: {arrived}")

    def bad_config(self):
        cases = [
            ("[desk]\nid = x\n[broker]\nurl = ftp://h\n", 4),
            ("[broker]\nurl = mqtt://127.0.0.1:1\n[desk]\nid = bad desk\n", 4),
            ("[broker]\nurl = mqtt://127.0.0.1:1\n[desk]\nid = d\n[import]\nBeta\n", 6),
        ]
        for index, (text, line) in enumerate(cases):
            path = self.config(f"bad{index}", text=text)
            bridge = self.kvos("a", f"bad config {index}", "bridge", path)
            bridge.expect("err", rf"^{STAMP}kvos: bad{index}\.ini: line {line}: ")
            check(bridge.wait() == 8, f"bad config {index} exits with 8")
        missing = self.kvos("a", "missing config", "bridge", windows_path(os.path.join(self.work, "none.ini")))
        missing.expect("err", "cannot read the configuration file")
        check(missing.wait() == 8, "a missing config exits with 8")

    def title_in_use(self):
        alpha, beta, desk_a, desk_b = self.titles()
        self.broker()
        self.listener("a", beta)
        path = self.config(desk_a, imports=[(alpha, desk_b), (beta, desk_b)])
        bridge = self.kvos("a", "bridge", "bridge", path)
        bridge.expect("err", rf'the imported title "{beta}" is borne by a window on this desktop already')
        check(bridge.wait() == 8, "a title in use exits with 8")

    def second_bridge_refused(self):
        """A desk's bridge holds its desk id on its desktop and its journal
        folder for its life: a second bridge is refused at its start, with
        status 6, and the first goes on (its link, its windows, what it
        delivers). The folder's lock keeps out a bridge of the other
        desktop too, and goes with a killed bridge."""
        alpha, beta, desk_a, desk_b = self.titles()
        self.broker()
        bridge_b = self.bridge("b", desk_b, exports=[beta])
        bridge_a = self.bridge("a", desk_a, imports=[(beta, desk_b)])
        bridge_a.expect("err", rf"desk {desk_b} is online")
        listen_beta = self.listener("b", beta)
        config_b = self.config(desk_b, exports=[beta])
        with open(os.path.join(self.work, f"{desk_b}.ini")) as f:
            same_desk = self.config("same-desk-id", text=f.read().replace("\n[desk]\n", "\n[desk]\njournal = journal-second\n"))
        other_desk = self.config(f"{desk_b}-other", desk_keys=[f"journal = journal-{desk_b}"])
        id_in_use = rf"bridge {desk_b}: another bridge of desk {desk_b} runs on this desktop already$"
        folder_in_use = rf"the journal folder .*journal-{desk_b} is in use by another bridge$"
        seconds = [
            ("the same file again, an export-only desk", "b", config_b, id_in_use),
            ("another file of the same desk id", "b", same_desk, id_in_use),
            ("another desk's file whose journal is the folder in use", "b", other_desk, folder_in_use),
            ("the same from the other desktop", "a", other_desk, folder_in_use),
        ]
        for n, (what, prefix, path, line) in enumerate(seconds):
            second = self.kvos(prefix, f"second bridge {n}", "bridge", path)
            second.expect("err", line)
            check(second.wait() == 6, f"{what}: refused with status 6")
            check(self.send("a", beta, f"after {n}") == 0, f"{what}: a send through the first bridges answers 0")
            listen_beta.expect("out", rf'^UnitDataArrival "after {n}"$')
        check(bridge_b.proc.poll() is None, "the first bridge of desk B runs on")
        troubles = [line for line in bridge_b.seen["err"] + bridge_b.drain("err", 0.5) + bridge_a.drain("err", 0.5)
                    if "lost the broker" in line or "offline" in line or "taking over" in line]
        check(not troubles, f"neither bridge lost its link or saw desk B go: {troubles}")
        # Killed, the first bridge leaves its desk id and folder free.
        bridge_b.kill()
        bridge_a.expect("err", rf"desk {desk_b} is offline")
        self.bridge("b", desk_b, exports=[beta])
        bridge_a.expect("err", rf"desk {desk_b} is online")
        check(self.send("a", beta, "again") == 0, "a send to the bridge started again answers 0")
        listen_beta.expect("out", r'^UnitDataArrival "again"$')

    def far_bridge_down(self):
        alpha, beta, desk_a, desk_b = self.titles()
        self.broker()
        bridge_a = self.bridge("a", desk_a, imports=[(beta, desk_b)])
        listen_beta = self.listener("b", beta)
        # Desk B's bridge has never run: unknown, so the text is kept for it.
        check(self.send("a", beta, "early") == 0, "a send before the far bridge ever ran answers 0")
        bridge_b = self.bridge("b", desk_b, exports=[beta])
        listen_beta.expect("out", r'^UnitDataArrival "early"$')
        bridge_a.expect("err", rf"desk {desk_b} is online")
        # Killed, desk B's bridge is offline by its will: a send finds no one.
        bridge_b.kill()
        bridge_a.expect("err", rf"desk {desk_b} is offline")
        check(self.send("a", beta, "late") == 2, "a send while the far bridge is offline answers 101")
        # Started again, it delivers nothing twice and takes new texts.
        self.bridge("b", desk_b, exports=[beta])
        bridge_a.expect("err", rf"desk {desk_b} is online")
        check(self.send("a", beta, "again") == 0, "a send once the far bridge is back answers 0")
        listen_beta.expect("out", r'^UnitDataArrival "again"$')
        arrived = [line for line in listen_beta.seen["out"] + listen_beta.drain("out", 1.0) if "UnitDataArrival" in line]
        check(arrived == ['UnitDataArrival "early"', 'UnitDataArrival "again"'],
              f"each accepted text once, the refused one never: {arrived}")

    def far_program_ended(self):
        """The far program's end takes its title off the near desk: a send to
        it gets 101 within a second, as on one desk, and so does a
        connection; started again, the program is reached again."""
        alpha, beta, desk_a, desk_b = self.titles()
        self.broker()
        self.bridge("b", desk_b, exports=[beta])
        self.bridge("a", desk_a, imports=[(beta, desk_b)])
        listen_beta = self.listener("b", beta)
        sender = self.peer("a", alpha)
        sends = iter(range(1_000_000))

        def send(text):
            tag = f"{text}{next(sends)}"
            sender.send_line(f"send {beta} 1 {tag}")
            return int(sender.expect("out", rf"^sent {tag} 1 results (-?\d+):1 ").split()[4].split(":")[0])

        check(send("before") == 0, "a send while the far program runs answers 0")
        listen_beta.kill()
        ended = time.monotonic()
        while (answer := send("after")) != 101 and time.monotonic() - ended < 10:
            time.sleep(0.02)
        took = time.monotonic() - ended
        print(f"fact: 101 at the near sender {took:.2f} s after the far program ended", flush=True)
        check(answer == 101 and took <= 1.0, f"101 within a second of the far program's end ({took:.2f} s)")
        connect = self.kvos("a", "connect to the program gone", "connect", alpha, beta)
        connect.expect("err", rf'no window is titled "{beta}" \(101\)')
        check(connect.wait() == 2, "a connection to it gets 101: status 2")
        listen_beta = self.listener("b", beta)
        check(send("again") == 0, "a send once the far program runs again answers 0")
        listen_beta.expect("out", r'^UnitDataArrival "again\d+ 1"$')

    def near_bridge_refuses(self):
        alpha, beta, desk_a, desk_b = self.titles()
        self.broker()
        # Room for nine texts of max_text in the journal, not ten.
        self.bridge("a", desk_a, imports=[(beta, desk_b)], desk_keys=["max_text = 1000", "journal_limit = 10300"])
        check(self.send("a", beta, "x" * 1001) == 3, "a text longer than max_text answers 999")
        texts = [f"{n:04d}" + "y" * 996 for n in range(12)]
        answers = []
        for text in texts:
            answers.append(self.send("a", beta, text))
            if answers[-1] != 0:
                break
        accepted = answers.count(0)
        check(answers == [0] * 9 + [3], f"nine sends answer 0, until the journal is full, then 999: {answers}")
        # Desk B comes: what was accepted arrives once and in order, and the
        # journal, acknowledged, takes texts again.
        listen_beta = self.listener("b", beta)
        self.bridge("b", desk_b, exports=[beta])
        for text in texts[:accepted]:
            listen_beta.expect("out", rf'^UnitDataArrival "{text[:4]}y+"$')
        check(self.send("a", beta, "room again") == 0, "once acknowledged, the journal takes texts again")
        listen_beta.expect("out", r'^UnitDataArrival "room again"$')
        arrived = [line for line in listen_beta.seen["out"] if "UnitDataArrival" in line]
        check(len(arrived) == accepted + 1, f"each accepted text arrived once: {len(arrived)} lines")


if __name__ == "__main__":
    sys.exit(run_case(TwoDesks))
