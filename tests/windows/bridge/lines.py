#!/usr/bin/env python3
"""What a bridge prints: the time each line starts with and the log file
that holds the same lines, why the broker cannot be reached for each wrong
configuration, the journal filling and refusing sends, warnings for files
taken as they are, and the usage error. One case per run; see desks.py for
the command line."""
import datetime
import os
import re
import socket
import sys
import threading
import time

from desks import STAMP, Case, check, free_loopback_port, run_case, unstamped

# A label longer than a host name may hold: no name server is asked.
UNKNOWN_HOST = "x" * 70 + ".invalid"


class FakeListener:
    """A loopback port that takes connections and does `serve` with each,
    or takes none at all (its queue filled), until the case ends."""

    def __init__(self, serve=None):
        self.socket = socket.socket()
        self.socket.bind(("127.0.0.1", 0))
        self.port = self.socket.getsockname()[1]
        self.held = []
        if serve is None:
            # A backlog of none, filled: a connection to it waits unanswered.
            self.socket.listen(0)
            for _ in range(3):
                waiting = socket.socket()
                waiting.setblocking(False)
                waiting.connect_ex(("127.0.0.1", self.port))
                self.held.append(waiting)
            return
        self.socket.listen(8)
        threading.Thread(target=self._serve, args=(serve,), daemon=True).start()

    def _serve(self, serve):
        while True:
            try:
                connection, _ = self.socket.accept()
            except OSError:
                return
            with connection:
                connection.settimeout(5)
                try:
                    connection.recv(512)
                    serve(connection)
                except OSError:
                    pass


def connack_unavailable(connection):
    connection.sendall(bytes([0x20, 0x02, 0x00, 0x03]))


class Lines(Case):
    def config_text(self, desk, urls, broker_keys=(), desk_keys=(), exports=("Alpha",)):
        lines = ["[broker]", f"url = {urls}", "keep_alive = 5", *broker_keys, "", "[desk]", f"id = {desk}",
                 *desk_keys, "", "[export]", *[f"{title}-{self.name}" for title in exports]]
        return "\n".join(lines) + "\n"

    def broker_unreachable(self):
        """Each wrong way to the broker prints why, then when it tries again."""
        self.tls = True
        self.broker()
        tls_port = self.port
        self.tls = False
        self.broker()
        plain_port = self.port
        unavailable = FakeListener(connack_unavailable)
        unanswered = FakeListener()
        closed_port = free_loopback_port()
        trying = r"; trying again in \d+ s$"
        cases = [
            ("closed port", f"mqtt://127.0.0.1:{closed_port}", "connection refused"),
            ("unknown host", f"mqtt://{UNKNOWN_HOST}:1883", f"host not found: {UNKNOWN_HOST}"),
            ("no answer", f"mqtt://127.0.0.1:{unanswered.port}", "timed out"),
            ("mqtts:// to a plain port", f"mqtts://127.0.0.1:{plain_port}", "TLS handshake failed: .+"),
            ("mqtt:// to a TLS port", f"mqtt://127.0.0.1:{tls_port}", "the broker closed the connection before CONNACK"),
            ("broker unavailable", f"mqtt://127.0.0.1:{unavailable.port}",
             re.escape("the broker refused the connection: CONNACK 3 (the broker is unavailable)")),
        ]
        for index, (name, url, why) in enumerate(cases):
            desk = f"{self.name}-{index}"
            keys = ["ca_file = broker/ca.pem"] if url.startswith("mqtts") else []
            config = self.config(desk, text=self.config_text(desk, url, broker_keys=keys))
            bridge = self.kvos("a", f"bridge {name}", "bridge", config)
            bridge.expect("err", f"bridge {desk}: connecting to {re.escape(url)} ")
            line = bridge.expect("err", f"bridge {desk}: cannot reach")
            check(re.search(f"^{STAMP}kvos: bridge {desk}: cannot reach the broker {re.escape(url)}: {why}{trying}", line),
                  f"{name}: {line}")
            if index == 0:
                # The first attempts come a quarter of a second apart and
                # more: the same reason is not said again within a minute.
                again = [said for said in bridge.drain("err", 4.0) if "cannot reach" in said]
                check(not again, f"{name}: the same reason is said once a minute at most: {again}")
            bridge.kill()

    def stamped_and_logged(self):
        """Every line starts with the local time, and the log file holds the
        same lines, appended run after run; one it cannot open ends it."""
        self.broker()
        desk = self.name
        url = f"mqtt://127.0.0.1:{self.port}"
        text = self.config_text(desk, url, broker_keys=["ca_file = no-ca.pem"], desk_keys=["log = bridge.log"],
                                exports=())
        config = self.config(desk, text=text)
        log = os.path.join(self.work, "bridge.log")
        printed = []
        for run in range(2):
            bridge = self.kvos("a", f"bridge run {run}", "bridge", config)
            bridge.expect("err", f"bridge {desk}: online$")
            bridge.kill()
            printed += bridge.seen["err"] + bridge.drain("err", 0.3)
            with open(log, encoding="utf-8", newline="") as f:
                logged = f.read()
            check(logged == "".join(f"{line}\r\n" for line in printed),
                  f"after run {run} the log file holds the lines both runs printed, each ending CR LF: {logged!r}")
        now = datetime.datetime.now().astimezone()
        for line in printed:
            stamp = datetime.datetime.fromisoformat(re.match(STAMP, line).group(0).strip())
            check(abs((now - stamp).total_seconds()) < 120, f"the line's time is this machine's local time: {line}")
        said = [unstamped(line) for line in printed[:len(printed) // 2]]
        warnings = [line for line in said if ": warning: " in line]
        check(warnings == [
            f"kvos: bridge {desk}: warning: [import] and [export] list no title: this bridge carries nothing between "
            "the desks",
            f"kvos: bridge {desk}: warning: ca_file is set but url is mqtt://: the link is not encrypted and ca_file "
            "is not used (mqtts:// uses it)"], f"the two warnings: {warnings}")
        check(said.index(warnings[-1]) < said.index(f"kvos: bridge {desk}: online"), "they come before it is online")

        text = self.config_text(f"{desk}-x", url, desk_keys=["log = no-such-folder/bridge.log"])
        bridge = self.kvos("a", "bridge with no log", "bridge", self.config(f"{desk}-x", text=text))
        line = bridge.expect("err", "log file")
        check(re.search(rf"^{STAMP}kvos: bridge {desk}-x: cannot open the log file .*no-such-folder.bridge\.log$", line),
              f"a log file that cannot be opened is named: {line}")
        check(bridge.wait() == 6, "and the bridge ends with status 6")

    def journal_lines(self):
        """A journal that fills says so at 80 %, says each send it refuses
        and why, and says when it is back under 70 %."""
        alpha, beta, desk_a, desk_b = self.titles()
        self.broker()
        limit = 24 * 1024
        bridge_a = self.bridge("a", desk_a, exports=[alpha], imports=[(beta, desk_b)],
                               desk_keys=["max_text = 4 KiB", f"journal_limit = {limit}"])
        # Desk B's bridge is not started: the texts wait in desk A's journal.
        check(self.send("a", beta, "x" * 5000) == 3, "a text past max_text gets 999")
        bridge_a.expect("err", re.escape(f'refused a text of 5000 bytes to "{beta}" on desk {desk_b}, which got 999: '
                                         f"it is longer than max_text (4096 bytes)") + "$")
        answers = []
        while len(answers) < 10 and 3 not in answers:
            answers.append(self.send("a", beta, str(len(answers)) * 4000))
        check(answers[-1] == 3 and set(answers[:-1]) == {0}, f"texts are taken until the journal is full: {answers}")
        high = bridge_a.expect("err", "the journal is 80 % full")
        held = int(re.search(r"it holds (\d+) bytes", high).group(1))
        check(re.search(rf"kvos: bridge {desk_a}: the journal is 80 % full: it holds \d+ bytes of its bound of {limit} "
                        r"for far desks that have not taken them; at the bound, sends get 999$", high)
              and held >= limit * 0.8, f"said once past 80 %: {high}")
        refused = bridge_a.expect("err", "refused a text of 4000")
        check(re.search(re.escape(f'refused a text of 4000 bytes to "{beta}" on desk {desk_b}, which got 999: the '
                                  "journal holds ") + rf"\d+ bytes of its bound of {limit} \(journal_limit\)$", refused),
              f"the refused send is said with the journal's bound: {refused}")
        check(self.send("a", beta, "y" * 4000) == 3, "the next text is refused too")
        self.bridge("b", desk_b, exports=[beta])
        listen_beta = self.listener("b", beta)
        for _ in answers[:-1]:
            listen_beta.expect("out", "^UnitDataArrival ")
        back = bridge_a.expect("err", "the journal is back")
        check(re.search(rf"kvos: bridge {desk_a}: the journal is back under 70 % of its bound: it holds \d+ bytes of its "
                        rf"bound of {limit}$", back), f"said once back under 70 %: {back}")
        said = [line for line in bridge_a.seen["err"] + bridge_a.drain("err", 0.5) if "refused a text" in line]
        check(len(said) == 2, f"a refusal a line at most every 10 s for each cause: {said}")
        check(self.send("a", beta, "after") == 0, "sends are taken again")

    def send_to_an_offline_desk(self):
        """A 101 on a desktop where a bridge runs says that the title may be
        a far desk's whose bridge is offline (the command-line tests hold it
        to the bare line where no bridge runs: these prefixes always may
        have another case's bridge)."""
        alpha, beta, desk_a, desk_b = self.titles()
        self.broker()
        bridge_a = self.bridge("a", desk_a, exports=[alpha], imports=[(beta, desk_b)])
        bridge_b = self.bridge("b", desk_b, exports=[beta], imports=[(alpha, desk_a)])
        self.listener("b", beta)
        bridge_b.kill()
        bridge_a.expect("err", f'closed the window "{beta}" until desk {desk_b}' + "'s bridge is back$")
        sender = self.kvos("a", f"send {beta}", "send", beta, "hello")
        line = sender.expect("err", "")
        check(line == f'kvos: no window is titled "{beta}" (101); a bridge runs on this desktop: if "{beta}" is '
                      f"another desk's title, that desk's bridge may be offline, or no window there bears it", line)
        check(sender.wait() == 2, "and it ends with status 2")

    def usage_error(self):
        """`bridge` takes one file and no option but --check, and says what it got."""
        fault = "kvos: bridge takes one file, its configuration, and no option but --check; it was given "
        cases = [
            (["deskA.ini", "--trace"], "the option --trace"),
            (["deskA.ini", "deskB.ini"], '2 files: "deskA.ini" "deskB.ini"'),
            (["--check", "deskA.ini", "deskB.ini"], '2 files: "deskA.ini" "deskB.ini"'),
            ([], "no file"),
        ]
        for arguments, given in cases:
            usage = self.kvos("a", f"bridge {' '.join(arguments)}", "bridge", *arguments)
            line = usage.expect("err", "")
            check(line == fault + given + " (kvos --help shows the usage)", f"kvos bridge {arguments}: {line}")
            check(usage.wait() == 1, "and it ends with status 1")


if __name__ == "__main__":
    sys.exit(run_case(Lines))
