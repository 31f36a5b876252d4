#!/usr/bin/env python3
"""What a bridge says of its desk on the broker, read back: `kvos status`
over three desks, one of them killed and one holding texts for it, and
`kvos bridge --check` beside a running bridge and on configurations that
cannot work, each step's line as the guide shows it. One case per run; see
desks.py for the command line."""
import json
import os
import re
import signal
import subprocess
import sys
import time

from desks import LINE_WAIT, check, free_loopback_port, run_case
from security import PROJECT, Security

GUIDE = os.path.join(PROJECT, "docs", "guide.md")


def guide_text():
    with open(GUIDE, encoding="utf-8") as f:
        return f.read()


def guide_example(case, name):
    folder = os.path.join(case.work, "guide")
    subprocess.run([sys.executable, os.path.join(PROJECT, "tools", "guide_examples.py"), GUIDE, folder], check=True)
    with open(os.path.join(folder, name), encoding="utf-8") as f:
        return f.read()


def guide_check_steps():
    """The guide's table of the check's steps: {step: (regexes of the line
    when it passes, regex of the line when it fails)}. Its words in capitals
    and "…" stand for whatever the line names there; N for a number."""
    section = guide_text().split("### 9.11")[1]
    steps = {}
    for row in re.findall(r"^\| (configuration|journal|broker|subscribe|round trip|presence) \|(.*)$", section, re.M):
        step, rest = row
        passes, fails = rest.split(" | ")[:2]
        steps[step] = ([pattern_of(text) for text in re.findall(r"`([^`]+)`", passes)],
                       [pattern_of(text) for text in re.findall(r"`([^`]+)`", fails)])
    return steps


def pattern_of(text):
    pattern = ""
    for part in re.split(r"(\b[A-Z][A-Z_]+\b|…|\b[NB]\b|deskA\.ini|deskA)", text):
        if not part:
            continue
        pattern += ".+" if re.fullmatch(r"[A-Z][A-Z_]+|…|[NB]|deskA\.ini|deskA", part) else re.escape(part)
    return pattern


def matches_one(line, patterns):
    return any(re.fullmatch(pattern, line) or re.fullmatch(r".*" + pattern, line) for pattern in patterns)


class Status(Security):
    def kvos_status(self, prefix, config, *options):
        program = self.kvos(prefix, f"status {' '.join(options)}", "status", config, *options)
        status = program.wait()
        return status, program.drain("out", 0.3)

    def await_rows(self, prefix, config, expected):
        """Runs `kvos status` until the rows of this case's desks match
        `expected` (the statuses follow what happened within a couple of
        seconds); the whole table."""
        end = time.monotonic() + LINE_WAIT
        while True:
            status, table = self.kvos_status(prefix, config)
            rows = [line for line in table if self.name in line]
            if status == 0 and len(rows) == len(expected) and all(re.fullmatch(p, r) for p, r in zip(expected, rows)):
                print(f"ok: the table shows each desk as it is: {rows}", flush=True)
                return table
            if time.monotonic() > end:
                raise AssertionError(f"the table does not show each desk as expected {expected}: {table}")
            time.sleep(0.5)

    def status_of_three_desks(self):
        """Desk A sends to desk B while B's bridge is frozen, then B's bridge
        is killed: A's status holds the texts for B, B's last status still
        says it runs but its will says offline, and C runs on."""
        alpha, beta, desk_a, desk_b = self.titles()
        gamma, desk_c = f"Gamma-{self.name}", f"{self.name}-C"
        self.broker()
        bridge_a = self.bridge("a", desk_a, exports=[alpha], imports=[(beta, desk_b), (gamma, desk_c)])
        bridge_b = self.bridge("b", desk_b, exports=[beta], imports=[(alpha, desk_a)])
        self.bridge("c", desk_c, exports=[gamma], imports=[(alpha, desk_a)])
        self.listener("b", beta)
        self.listener("c", gamma)
        check(self.send("a", gamma, "to C") == 0, "a send from desk A to desk C answers 0")
        config_a = self.config(desk_a, exports=[alpha], imports=[(beta, desk_b), (gamma, desk_c)])
        port = re.escape(f"mqtt://127.0.0.1:{self.port}")
        time_ = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z"
        version = r"\d+\.\d+\.\d+"
        running = rf"online  +{time_}  +{version}  +{port}"
        self.await_rows("a", config_a, [
            rf"{desk_a}  +{running}  +{desk_b}  +0 texts, 0 B  +0  +0  +-",
            rf"  +{desk_c}  +0 texts, 0 B  +1  +1  +-",
            rf"{desk_b}  +{running}  +{desk_a}  +0 texts, 0 B  +0  +0  +-",
            rf"{desk_c}  +{running}  +{desk_a}  +0 texts, 0 B  +0  +0  +-",
        ])

        bridge_b.signal(signal.SIGSTOP)
        for text in ("held 1", "held 2"):
            check(self.send("a", beta, text) == 0, f"a send to desk B's frozen bridge answers 0 ({text})")
        bridge_b.kill()
        bridge_a.expect("err", rf"desk {desk_b} is offline$")

        table = self.await_rows("a", config_a, [
            rf"{desk_a}  +{running}  +{desk_b} \(offline\)  +2 texts, \d+ B  +2  +0  +-",
            rf"  +{desk_c}  +0 texts, 0 B  +1  +1  +-",
            rf"{desk_b}  +offline  +after {time_}  +{version}  +-  +{desk_a}  +0 texts, 0 B  +0  +0  +-",
            rf"{desk_c}  +{running}  +{desk_a}  +0 texts, 0 B  +0  +0  +-",
        ])
        # The columns are as wide as what they hold: the guide's headings, in order.
        heading = guide_example(self, "kvos-status.txt").splitlines()[0]
        check(re.split(r"  +", table[0]) == re.split(r"  +", heading), f"its headings are the guide's: {table[0]!r}")

        status, printed = self.kvos_status("a", config_a, "--json")
        check(status == 0, "--json ends with 0")
        desks = {entry["desk"]: entry for entry in json.loads("\n".join(printed))}
        a, b, c = desks[desk_a], desks[desk_b], desks[desk_c]
        check(a["running"] and c["running"] and not b["running"], "desks A and C run, B does not")
        check(b["presence"] == "offline" and b["status"]["state"] == "running",
              "B's will said offline, its last status that it runs")
        far_b = next(far for far in a["status"]["far"] if far["desk"] == desk_b)
        check(far_b["held_texts"] == 2 and far_b["sent"] == 2 and not far_b["online"],
              f"A's status holds the two texts for B: {far_b}")
        check(a["status"]["version"] == 1 and a["status"]["exports"] == [alpha] and
              a["status"]["imports"] == [{"title": beta, "desk": desk_b}, {"title": gamma, "desk": desk_c}],
              f"the object has its version and titles: {a['status']}")

        watch = self.kvos("a", "status --watch", "status", config_a, "--watch")
        started = time.monotonic()
        for _ in range(3):
            watch.expect("out", r"^desk +state +since")
        took = time.monotonic() - started
        check(watch.proc.poll() is None, f"--watch drew the table three times in {took:.1f} s and goes on")

    def check_steps(self):
        """`--check` beside the running bridge of its desk passes, line by
        line as the guide shows, and leaves that bridge as it was; on a
        configuration that cannot work it names the failing step."""
        alpha, beta, desk_a, desk_b = self.titles()
        self.secure_broker([desk_a, desk_b])
        steps = guide_check_steps()
        check(len(steps) == 6, f"the guide lists the check's six steps: {sorted(steps)}")
        bridge_a = self.secure_bridge("a", desk_a, exports=[alpha], imports=[(beta, desk_b)])
        self.secure_bridge("b", desk_b, exports=[beta], imports=[(alpha, desk_a)])
        listen_alpha = self.listener("a", alpha)
        # What desk A's bridge says of desk B's start, before the check.
        bridge_a.expect("err", rf"desk {desk_b} is online$")
        bridge_a.expect("err", rf'closed the window "{beta}": no window on desk {desk_b} bears that title$')
        bridge_a.drain("err", 0.5)
        config = self.config(desk_a, exports=[alpha], imports=[(beta, desk_b)],
                             broker_keys=[f"password_file = {desk_a}.password"])
        checker = self.kvos("a", "check", "bridge", "--check", config)
        check(checker.wait() == 0, "the check passes beside the running bridge")
        lines = checker.drain("out", 0.3)
        check([line.split(" ")[0].rstrip(":") for line in lines] ==
              ["configuration", "journal", "broker", "subscribe", "round", "presence", "passed"],
              f"a line per step: {lines}")
        for line, step in zip(lines, ["configuration", "journal", "broker", "subscribe", "round trip", "presence"]):
            check(matches_one(line, steps[step][0]), f"the {step} line is as the guide shows: {line}")
        check(re.search(rf"desk {desk_a} is online: its bridge runs", lines[5]), "it sees the running bridge's presence")
        time.sleep(1.5)
        after = bridge_a.drain("err", 0.5)
        check(not after and bridge_a.proc.poll() is None, f"the running bridge said nothing of it: {after}")
        check(self.send("b", alpha, "after the check") == 0, "desk B still reaches desk A's bridge")
        listen_alpha.expect("out", r'^UnitDataArrival "after the check"$')

        def failing(name, step, status, text=None, **keys):
            path = self.config(name, **keys) if text is None else self.config(name, text=text)
            run = self.kvos("a", f"check {name}", "bridge", "--check", path)
            code = run.wait(within=60)
            line = run.expect("err", r"^kvos: check: ")
            check(code == status, f"{name}: status {status}")
            check(matches_one(line[len("kvos: check: "):], steps[step][1]) or
                  matches_one(line, steps[step][1]), f"{name}: the {step} line is as the guide shows: {line}")
            return line

        line = failing(desk_b, "broker", 6, broker_keys=[f"password_file = {desk_a}.password"])
        check("CONNACK 5" in line, f"a wrong password is refused at login: {line}")
        line = failing(f"{desk_b}-2", "round trip", 6,
                       broker_keys=[f"user = {desk_b}", f"password_file = {desk_b}.password"])
        check("does its ACL give the user" in line, "a user the ACL gives other topics fails the round trip")
        closed = free_loopback_port()
        line = failing("down", "broker", 6,
                       text=f"[broker]\nurl = mqtt://127.0.0.1:{closed}\n\n[desk]\nid = down\n\n[export]\nDown\n")
        check(line.endswith(": cannot log in as down: connection refused"), f"a broker that is not there: {line}")
        failing("broken", "configuration", 8, text="[broker]\nurl = mqtt://127.0.0.1:1\n\n[desk]\nnope = 1\n")


if __name__ == "__main__":
    sys.exit(run_case(Status))
