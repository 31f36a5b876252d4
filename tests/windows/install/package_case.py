#!/usr/bin/env python3
"""kvos's installer package under Wine's msiexec, one step a call, in a Wine
prefix of the package's own; the steps run in order and share what they
learn through files in WORK:

  package_case.py CONFIG fresh
  package_case.py CONFIG install MSI VERSION
  package_case.py CONFIG scripts EXPECTED SCRIPT
  package_case.py CONFIG path
  package_case.py CONFIG regsvr32
  package_case.py CONFIG upgrade MSI VERSION
  package_case.py CONFIG downgrade MSI
  package_case.py CONFIG refused MSI MESSAGE
  package_case.py CONFIG uninstall MSI

CONFIG is a JSON file: prefix, arch (x64 or x86), release (the folder the
packages were built from), work, tools (tests/windows), keeper (the desktop
keeper), message_box_reader and wine64 (Wine's 64-bit loader)."""

import json
import os
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

import wine_registry

LISTENER_TITLE = "Beta"
DOWNGRADE_MESSAGE = "A later version of kvos is installed already"


class Failure(Exception):
    pass


class Case:
    def __init__(self, config_path):
        config = json.loads(Path(config_path).read_text())
        self.prefix = Path(config["prefix"])
        self.arch = config["arch"]
        self.release = Path(config["release"])
        self.work = Path(config["work"])
        self.tools = Path(config["tools"])
        self.keeper = config["keeper"]
        self.wine64 = config["wine64"]
        self.message_box_reader = config["message_box_reader"]
        self.work.mkdir(parents=True, exist_ok=True)

    # --- the prefix -----------------------------------------------------

    def env(self, loader=None):
        env = dict(os.environ, WINEPREFIX=str(self.prefix), WINEDEBUG="-all")
        if self.arch == "x86":
            env["WINEARCH"] = "win32"
        if loader:
            env["KVOS_WINE_LOADER"] = loader
        return env

    def ensure(self):
        subprocess.run([self.tools / "wine-prefix", "ensure", self.prefix, self.keeper], env=self.env(), check=True,
                       stdout=subprocess.DEVNULL)

    def stop(self):
        """Stops the prefix's server, which writes the registry to its files."""
        env = self.env()
        subprocess.run(["wineserver", "-k"], env=env, stderr=subprocess.DEVNULL)
        subprocess.run(["wineserver", "-w"], env=env, stderr=subprocess.DEVNULL)

    def run(self, program, *arguments, loader=None, log=None, cwd=None):
        """Runs a Windows program; its output goes to a file, never to a pipe
        (Wine's background processes could hold a pipe open)."""
        self.ensure()
        log = log or self.work / "last-run.log"
        with open(log, "wb") as out:
            status = subprocess.run([self.tools / "wine-run", self.prefix, program, *arguments],
                                    env=self.env(loader), stdout=out, stderr=subprocess.STDOUT,
                                    stdin=subprocess.DEVNULL, cwd=cwd).returncode
        return status, Path(log).read_bytes().decode("utf-8", "replace").replace("\r", "")

    def native_loader(self):
        """The loader of the package's own architecture."""
        return self.wine64 if self.arch == "x64" else None

    def windows_path(self, path):
        return "Z:" + str(Path(path).resolve()).replace("/", "\\")

    def drive_c(self, windows_path):
        assert windows_path.lower().startswith("c:\\")
        return self.prefix / "drive_c" / windows_path[3:].replace("\\", "/")

    # --- what the package installs ----------------------------------------

    def install_dir(self):
        return "C:\\Program Files\\kvos"

    def control_dirs(self):
        """Each kvos.ocx the package installs: its folder, and the platform
        it is built for."""
        if self.arch == "x64":
            return [("C:\\Program Files\\kvos", "win64"), ("C:\\Program Files (x86)\\kvos", "win32")]
        return [("C:\\Program Files\\kvos", "win32")]

    def expected_files(self):
        own = "x64" if self.arch == "x64" else "x86"
        files = {}
        for name in ("kvos.ocx", "kvos.manifest", "kvos.exe", "kvos.exe.manifest"):
            files[f"{self.install_dir()}\\{name}"] = self.release / own / name
        files[f"{self.install_dir()}\\guide.md"] = self.release / "guide.md"
        for image in sorted((self.release / "images").iterdir()):
            files[f"{self.install_dir()}\\images\\{image.name}"] = image
        if self.arch == "x64":
            for name in ("kvos.ocx", "kvos.manifest"):
                files[f"C:\\Program Files (x86)\\kvos\\{name}"] = self.release / "x86" / name
        return files

    def script_hosts(self):
        """(label, loader, host) for each script host and architecture."""
        hosts = []
        for program in ("cscript.exe", "wscript.exe"):
            if self.arch == "x64":
                hosts.append((f"64-bit {program}", self.wine64, f"C:\\windows\\system32\\{program}"))
                hosts.append((f"32-bit {program}", None, f"C:\\windows\\syswow64\\{program}"))
            else:
                hosts.append((program, None, f"C:\\windows\\system32\\{program}"))
        return hosts

    # --- snapshots ----------------------------------------------------------

    def snapshot(self, name):
        """The registry and the files of drive C, written down as they are
        now, in WORK/NAME.json."""
        self.stop()
        registry = wine_registry.read_prefix(self.prefix)
        files = sorted(str(p.relative_to(self.prefix / "drive_c")).lower()
                       for p in (self.prefix / "drive_c").rglob("*") if p.is_file() and not p.is_symlink())
        state = {"registry": registry, "files": files}
        (self.work / f"{name}.json").write_text(json.dumps(state))
        return state

    def load(self, name):
        path = self.work / f"{name}.json"
        if not path.exists():
            raise Failure(f"no {path}: the step that writes it did not run or failed")
        return json.loads(path.read_text())

    def package_rows(self):
        path = self.work / "package-rows.json"
        if not path.exists():
            raise Failure(f"no {path}: the install step did not run or failed")
        return {tuple(row) for row in json.loads(path.read_text())}

    def package_tokens(self, msi):
        """What marks a registry key or value as this package's: kvos's name,
        and every GUID of the package (its product and upgrade codes, its
        components', the classes', interfaces' and library's) in the forms
        Windows Installer and COM write them."""
        tokens = {"kvos"}
        for table in ("Property", "Component", "Registry", "Upgrade"):
            out = subprocess.run(["msiinfo", "export", msi, table], capture_output=True, text=True).stdout
            if table == "Registry":
                # The keys' GUIDs are ours; the values' include the system's
                # proxies, which every type library names.
                out = "\n".join(line.split("\t")[2] for line in out.splitlines() if line.count("\t") >= 2)
            for guid in re.findall(r"[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}", out):
                tokens.add(guid.lower())
                tokens.add(wine_registry.packed_guid(guid).lower())
        return tokens

    # --- checks -------------------------------------------------------------

    def installed_entries(self, state):
        return wine_registry.uninstall_entries(state["registry"], "kvos")

    def check_one_entry(self, state, version):
        entries = self.installed_entries(state)
        if len(entries) != 1:
            raise Failure(f"{len(entries)} entries named kvos among the installed programs, not one: {entries}")
        (code, shown), = entries.items()
        if shown != version:
            raise Failure(f"the installed programs list kvos {shown}, not {version}")
        return code

    def check_files(self):
        for windows_path, source in self.expected_files().items():
            installed = self.drive_c(windows_path)
            if not installed.is_file():
                raise Failure(f"{windows_path} is not there")
            if installed.read_bytes() != source.read_bytes():
                raise Failure(f"{windows_path} is not the release's {source}")
        for folder, _ in self.control_dirs():
            present = {p.relative_to(self.drive_c(folder)) for p in self.drive_c(folder).rglob("*") if p.is_file()}
            expected = {self.drive_c(path).relative_to(self.drive_c(folder)) for path in self.expected_files()
                        if path.lower().startswith(folder.lower() + "\\")}
            if present != expected:
                raise Failure(f"{folder} holds {sorted(map(str, present))}, not {sorted(map(str, expected))}")

    def path_entries(self, state):
        """The folders of the system's PATH. Wine's msiexec takes back the
        folder it appended but leaves the separator before it: an empty
        entry, which names no folder, is not one."""
        return [entry for entry in wine_registry.system_path(state["registry"]).split(";") if entry]

    def check_on_path(self, state):
        entries = [e.rstrip("\\").lower() for e in self.path_entries(state)]
        if self.install_dir().lower() not in entries:
            raise Failure(f"the system's PATH has no {self.install_dir()}: {';'.join(self.path_entries(state))}")

    def classes_rows(self, before, after):
        """What was added below the machine's classes, but for Windows
        Installer's own record of the products it installed."""
        return [row for row in wine_registry.added(before["registry"], after["registry"], under="software\\classes\\")
                if not row[0].startswith("hklm\\software\\classes\\installer\\")]

    def msiexec(self, *arguments, log_name):
        log = self.work / f"{log_name}.msi.log"
        status, out = self.run("msiexec", *arguments, "/l*v", self.windows_path(log), loader=self.native_loader(),
                               log=self.work / f"{log_name}.out")
        text = decode_log(log.read_bytes()) if log.exists() else ""
        return status, out, text

    # --- the steps ------------------------------------------------------------

    def fresh(self):
        """A new prefix, written down before anything is installed."""
        self.stop()
        for path in (self.prefix, Path(f"{self.prefix}.lock"), Path(f"{self.prefix}.keeper")):
            if path.is_dir():
                shutil.rmtree(path)
            elif path.exists():
                path.unlink()
        for stale in self.work.glob("*.json"):
            stale.unlink()
        self.ensure()
        self.snapshot("before")
        print(f"package_case: a new prefix at {self.prefix}")

    def install(self, msi, version):
        status, out, log = self.msiexec("/i", self.windows_path(msi), "/qn", log_name="install")
        if status != 0:
            raise Failure(f"msiexec /i {msi} /qn exited with status {status}:\n{out}\n{log[-3000:]}")
        state = self.snapshot("installed")
        self.check_files()
        self.check_one_entry(state, version)
        self.check_on_path(state)
        rows = self.classes_rows(self.load("before"), state)
        if not rows:
            raise Failure("the package wrote nothing below Software\\Classes")
        (self.work / "package-rows.json").write_text(json.dumps(rows))
        print(f"package_case: kvos {version} installed silently, {len(rows)} registry rows, on the PATH")

    def scripts(self, expected, script):
        """The guide's first script, by ProgID, from every script host: each
        must print what the guide shows while kvos listen Beta, the
        installed one, prints what the script sent."""
        failed = []
        for label, loader, host in self.script_hosts():
            arguments = [host, "//nologo", self.windows_path(script)]
            if "wscript" in host:
                # Batch mode: what the script echoes goes to standard output,
                # not to a message box that nobody here can answer.
                arguments.insert(1, "//B")
            command = [self.tools / "guide" / "run-example", self.prefix, expected,
                       "--listener", f"{self.install_dir()}\\kvos.exe", LISTENER_TITLE,
                       'UnitDataArrival "from VBScript"', "--", *arguments]
            self.ensure()
            with open(self.work / "script.out", "wb") as out:
                status = subprocess.run(command, env=self.env(loader), stdout=out, stderr=subprocess.STDOUT,
                                        stdin=subprocess.DEVNULL).returncode
            said = (self.work / "script.out").read_text(errors="replace")
            print(f"--- {label}\n{said}")
            if status != 0:
                failed.append(label)
        if failed:
            raise Failure(f"the guide's first script failed from: {', '.join(failed)}")

    def path(self):
        """kvos send found through the system's PATH, from a console in a
        folder of no kvos's."""
        listener_out = self.work / "listener.out"
        listener_err = self.work / "listener.err"
        self.ensure()
        with open(listener_out, "wb") as out, open(listener_err, "wb") as err:
            listener = subprocess.Popen([self.tools / "wine-run", self.prefix, "cmd.exe", "/c", "kvos", "listen",
                                         LISTENER_TITLE], env=self.env(), stdin=subprocess.PIPE, stdout=out,
                                        stderr=err, cwd=self.work)
        try:
            if not wait_for(listener_err, f'kvos: listening as "{LISTENER_TITLE}"', 30):
                raise Failure(f"kvos listen from PATH did not start:\n{read(listener_out)}{read(listener_err)}")
            status, out = self.run("cmd.exe", "/c", "kvos", "send", LISTENER_TITLE, "hi", cwd=self.work)
            if status != 0:
                raise Failure(f"kvos send from PATH exited with status {status}:\n{out}")
            if not wait_for(listener_out, 'UnitDataArrival "hi"', 10):
                raise Failure(f'the listener did not print UnitDataArrival "hi":\n{read(listener_out)}')
        finally:
            listener.stdin.close()
            try:
                listener.wait(10)
            except subprocess.TimeoutExpired:
                listener.kill()
                listener.wait()
        print("package_case: kvos listen and kvos send ran from the PATH")

    def regsvr32_all(self, *flags):
        for folder, platform in self.control_dirs():
            loader = self.wine64 if platform == "win64" else None
            system = "system32" if platform == "win64" or self.arch == "x86" else "syswow64"
            status, out = self.run(f"C:\\windows\\{system}\\regsvr32.exe", *flags, "/s", f"{folder}\\kvos.ocx",
                                   loader=loader)
            if status != 0:
                raise Failure(f"regsvr32 {' '.join(flags)} {folder}\\kvos.ocx exited with status {status}:\n{out}")

    def regsvr32(self):
        """The rows the package wrote are the keys regsvr32 writes for the
        same files: with the package's rows taken away by regsvr32 /u,
        registering each installed kvos.ocx must write them again, no more
        and no fewer."""
        package = self.package_rows()
        self.regsvr32_all("/u")
        unregistered = self.snapshot("unregistered")
        left = sorted(package & wine_registry.rows(unregistered["registry"]), key=wine_registry.order)
        self.regsvr32_all()
        # Between these two snapshots only regsvr32 ran: the script hosts
        # that ran since the first register type libraries of their own.
        registered = {tuple(row) for row in self.classes_rows(unregistered, self.snapshot("registered"))}
        report = []
        for row in sorted(package - registered, key=wine_registry.order):
            report.append(f"  only the package's: {wine_registry.show(row)}")
        for row in sorted(registered - package, key=wine_registry.order):
            report.append(f"  only regsvr32's:    {wine_registry.show(row)}")
        if report:
            raise Failure("the package's rows differ from what regsvr32 writes:\n" + "\n".join(report))
        if left:
            raise Failure("regsvr32 /u left of the package's rows:\n" +
                          "\n".join(f"  {wine_registry.show(tuple(row))}" for row in left))
        print(f"package_case: the package's {len(package)} rows are what regsvr32 writes")

    def upgrade(self, msi, version):
        """A later package, or the same version built again, replaces the
        installed one: one entry, of the new product code and version, the
        files once, the same rows, kvos once on the PATH."""
        previous = self.load("upgraded") if (self.work / "upgraded.json").exists() else self.load("installed")
        old_codes = set(self.installed_entries(previous))
        status, out, log = self.msiexec("/i", self.windows_path(msi), "/qn", log_name="upgrade")
        if status != 0:
            raise Failure(f"msiexec /i {msi} /qn exited with status {status}:\n{out}\n{log[-3000:]}")
        state = self.snapshot("upgraded")
        new_code = self.check_one_entry(state, version)
        if new_code in old_codes:
            raise Failure(f"the upgrade kept the product code {new_code}")
        self.check_files()
        self.check_on_path(state)
        if self.path_entries(state) != self.path_entries(previous):
            raise Failure(f"the PATH after the upgrade is {';'.join(self.path_entries(state))}")
        package = self.package_rows()
        ours = {row for row in self.classes_rows(self.load("before"), state)
                if wine_registry.mentions(row, self.package_tokens(msi))}
        if ours != package:
            raise Failure("after the upgrade the rows differ from the first install's:\n" +
                          "\n".join(f"  {wine_registry.show(r)}" for r in sorted(ours ^ package, key=wine_registry.order)))
        print(f"package_case: upgraded to {version} in place, one entry")

    def refusal(self, msi, message, unchanged):
        """msiexec refuses MSI: silently (/qn) with a failing status and
        nothing changed, and with a basic user interface (/qb) in a message
        box that says MESSAGE, which is where Windows Installer says it."""
        before = self.snapshot("before-refusal")
        status, out, log = self.msiexec("/i", self.windows_path(msi), "/qn", log_name="refused")
        if status == 0:
            raise Failure(f"msiexec /i {msi} /qn installed it")
        state = self.snapshot("after-refusal")
        changed = [row for row in wine_registry.added(before["registry"], state["registry"])
                   if wine_registry.mentions(row, self.package_tokens(msi))]
        if changed or self.installed_entries(state) != self.installed_entries(before):
            raise Failure("the refused package changed the registry:\n" +
                          "\n".join(f"  {wine_registry.show(tuple(r))}" for r in changed))
        unchanged()
        self.ensure()
        said = self.work / "message-box.out"
        with open(said, "wb") as out:
            reader = subprocess.Popen([self.tools / "wine-run", self.prefix, self.message_box_reader,
                                       "Install Failed", "60"], env=self.env(), stdout=out,
                                      stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        shown_status, _, _ = self.msiexec("/i", self.windows_path(msi), "/qb", log_name="refused-shown")
        reader.wait(90)
        shown = read(said).strip()
        if message not in shown:
            raise Failure(f"msiexec /i {msi} /qb showed \"{shown}\", not \"{message}...\"")
        if shown_status == 0:
            raise Failure(f"msiexec /i {msi} /qb installed it after its message")
        return status, shown

    def downgrade(self, msi):
        """An earlier package than the installed one is refused, says why,
        and changes nothing."""
        status, shown = self.refusal(msi, DOWNGRADE_MESSAGE, self.check_files)
        print(f"package_case: the downgrade was refused with status {status}: {shown}")

    def refused(self, msi, message):
        """A package for the other kind of Windows is refused with its
        message and installs nothing."""
        status, shown = self.refusal(msi, message, lambda: None)
        print(f"package_case: {Path(msi).name} was refused with status {status}: {shown}")

    def uninstall(self, msi):
        """Removal takes every file and key of ours, and the PATH back."""
        status, out, log = self.msiexec("/x", self.windows_path(msi), "/qn", log_name="uninstall")
        if status != 0:
            raise Failure(f"msiexec /x {msi} /qn exited with status {status}:\n{out}\n{log[-3000:]}")
        before = self.load("before")
        state = self.snapshot("removed")
        tokens = self.package_tokens(msi)
        left = [row for row in wine_registry.added(before["registry"], state["registry"])
                if wine_registry.mentions(row, tokens)]
        # Windows Installer keeps a copy of each installed package in its
        # own folder, under a name of its choosing.
        files = [f for f in sorted(set(state["files"]) - set(before["files"]))
                 if "kvos" in f or f.startswith("windows/installer/")]
        folders = [folder for folder, _ in self.control_dirs() if self.drive_c(folder).exists()]
        problems = []
        if left:
            problems.append("keys and values of ours are left:\n" +
                            "\n".join(f"  {wine_registry.show(tuple(r))}" for r in sorted(map(tuple, left), key=wine_registry.order)))
        if files or folders:
            problems.append(f"files and folders of ours are left: {files + folders}")
        if self.path_entries(state) != self.path_entries(before):
            problems.append(f"the PATH is {';'.join(self.path_entries(state))}, "
                            f"not {';'.join(self.path_entries(before))} as before")
        if self.installed_entries(state):
            problems.append(f"still installed: {self.installed_entries(state)}")
        if problems:
            raise Failure("\n".join(problems))
        print("package_case: removed, nothing of ours left")


def decode_log(data):
    """Windows Installer writes its log in UTF-16 with a byte-order mark,
    Wine's in the ANSI code page."""
    if data.startswith(b"\xff\xfe"):
        return data.decode("utf-16", "replace")
    return data.decode("utf-8", "replace").replace("\r", "")


def read(path):
    return Path(path).read_bytes().decode("utf-8", "replace").replace("\r", "") if Path(path).exists() else ""


def wait_for(path, line, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if line in read(path).splitlines():
            return True
        time.sleep(0.2)
    return False


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    case = Case(argv[1])
    step = getattr(case, argv[2], None)
    if step is None or argv[2].startswith("_"):
        print(__doc__, file=sys.stderr)
        return 2
    try:
        step(*argv[3:])
    except Failure as failure:
        print(f"package_case {argv[2]}: {failure}", file=sys.stderr)
        return 1
    finally:
        case.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
