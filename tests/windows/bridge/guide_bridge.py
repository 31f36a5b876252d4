#!/usr/bin/env python3
"""The user guide's two-desk example, as the guide shows it: its two
configurations taken out of docs/guide.md, only their broker's URL pointed at
the case's own broker, both bridges started with them, the guide's first
script run unchanged on desk A, then its connection session (a listener on
desk B, `echo ... | kvos connect` on desk A), and what each prints compared
with the guide. One case per run; see desks.py for the command line.

The script host is the one of this build's architecture, named by
KVOS_GUIDE_CSCRIPT (and the Wine loader that starts it, when it is not the
default one, by KVOS_GUIDE_CSCRIPT_LOADER)."""
import os
import re
import shlex
import subprocess
import sys

from desks import STAMP, Case, check, run_case, unstamped, windows_path

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
GUIDE = os.path.join(SOURCE, "docs", "guide.md")
EXTRACTOR = os.path.join(SOURCE, "tools", "guide_examples.py")

# What the guide's prose says the two programs print.
SCRIPT_TEXT_AT_BETA = 'UnitDataArrival "from VBScript"'
TEXT_FROM_DESK_B = "Hello from desk B"


class GuideBridge(Case):
    def examples(self):
        folder = os.path.join(self.work, "examples")
        subprocess.run([sys.executable, EXTRACTOR, GUIDE, folder], check=True)
        return folder

    def read(self, folder, name):
        with open(os.path.join(folder, name), encoding="utf-8") as f:
            return f.read()

    def guide_config(self, folder, name):
        """The guide's configuration `name` beside the case's other files,
        its broker's URL (and only that) the case's; the guide's URL."""
        text = self.read(folder, name)
        urls = re.findall(r"^url = (\S+)$", text, re.MULTILINE)
        check(len(urls) == 1, f"{name} names one broker: {urls}")
        path = os.path.join(self.work, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text.replace(urls[0], f"mqtt://127.0.0.1:{self.port}"))
        return windows_path(path), urls[0]

    def command(self, folder, name):
        """The kvos.exe arguments of the guide's one-line command `name`,
        and the text a leading `echo TEXT |` gives its standard input (as
        cmd's echo does: all up to the bar, blanks included)."""
        line = self.read(folder, name).strip()
        piped = re.fullmatch(r"echo (.*)\|\s*(kvos .*)", line)
        text, line = (piped.group(1), piped.group(2)) if piped else (None, line)
        words = shlex.split(line)
        check(words[0] == "kvos" and "\n" not in line, f"{name} is one kvos command: {line!r}")
        return words[1:], text

    def run_command(self, prefix, folder, name):
        """The guide's command `name` started on desk `prefix`, its input
        given and closed."""
        arguments, text = self.command(folder, name)
        process = self.kvos(prefix, name, *arguments)
        if text is not None:
            process.proc.stdin.write(text.encode() + b"\r\n")
            process.proc.stdin.close()
        return process

    def script_host(self, prefix, script):
        env = dict(os.environ)
        loader = os.environ.get("KVOS_GUIDE_CSCRIPT_LOADER")
        if loader:
            env["KVOS_WINE_LOADER"] = loader
        command = [self.args.wine_run, os.path.join(self.args.desks, prefix), os.environ["KVOS_GUIDE_CSCRIPT"],
                   "//nologo", windows_path(script)]
        return self.start("cscript", command, env=env)

    def guide_example(self):
        examples = self.examples()
        self.broker()
        config_a, guide_url = self.guide_config(examples, "deskA.ini")
        config_b, _ = self.guide_config(examples, "deskB.ini")

        # Desk B first, as the guide has it: its bridge, then Beta.
        bridge_b = self.kvos("b", "bridge deskB", "bridge", config_b)
        bridge_b.expect("err", r"bridge deskB: online$")
        listen_beta = self.listener("b", "Beta")
        listen_alpha = self.listener("a", "Alpha")

        bridge_a = self.kvos("a", "bridge deskA", "bridge", config_a)
        expected = self.read(examples, "deskA.ini.out").replace(guide_url, f"mqtt://127.0.0.1:{self.port}")
        expected = expected.splitlines()
        # The time each line starts with is the moment's, not the guide's.
        printed = [unstamped(bridge_a.expect("err", "")) for _ in expected]
        expected = [unstamped(line) for line in expected]
        check(printed == expected, f"desk A's bridge prints what the guide shows: {printed}")
        bridge_b.expect("err", rf"^{STAMP}kvos: bridge deskB: desk deskA is online$")
        self.importers += [("a", bridge_a, {"Beta"}), ("b", bridge_b, {"Alpha"})]
        self.exporters += [("a", {"Alpha"}), ("b", {"Beta"})]

        # The guide's first script, unchanged, reaches Beta on the other desk.
        script = self.script_host("a", os.path.join(examples, "first_message.vbs"))
        check(script.wait() == 0, "the script ends with status 0")
        printed = script.drain("out", 0.5)
        expected = self.read(examples, "first_message.vbs.out").splitlines()
        check(printed == expected, f"the script prints what the guide shows: {printed}")
        listen_beta.expect("out", rf"^{re.escape(SCRIPT_TEXT_AT_BETA)}$")

        # And the other way round.
        check(self.send("b", "Alpha", TEXT_FROM_DESK_B) == 0, "kvos send Alpha on desk B exits with status 0")
        listen_alpha.expect("out", rf'^UnitDataArrival "{TEXT_FROM_DESK_B}"$')

        # The connection session: Beta started again as the guide shows it,
        # the listener Alpha stopped, and Alpha connects.
        for listener in (listen_beta, listen_alpha):
            listener.proc.stdin.close()
            check(listener.wait() == 0, f"{listener.name} ends with its input")
        listen_beta = self.run_command("b", examples, "listen_beta.cmd")
        listen_beta.expect("err", "listening as")
        # Between the two, desk A had no window Beta, as desk B had none.
        self.mirrored("b", "Beta")
        connect = self.run_command("a", examples, "connect_beta.cmd")
        check(connect.wait() == 0, "kvos connect across the bridge ends with status 0")
        printed = connect.drain("out", 0.5)
        expected = self.read(examples, "connect_beta.cmd.out").splitlines()
        check(printed == expected, f"kvos connect prints what the guide shows: {printed}")
        expected = self.read(examples, "listen_beta.cmd.out").splitlines()
        listen_beta.expect("out", "^" + re.escape(expected[-1]) + "$")
        printed = listen_beta.seen["out"] + listen_beta.drain("out", 0.5)
        check(printed == expected, f"the listener on desk B prints what the guide shows: {printed}")


if __name__ == "__main__":
    sys.exit(run_case(GuideBridge))
