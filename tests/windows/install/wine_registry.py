"""A Wine prefix's registry as its server writes it to system.reg and
user.reg, read into rows that can be compared: (key, name, data), the key
and the name in lower case (the registry does not tell case apart), name
None for a key's own row (every key has one, with or without values), ""
for the default value, and data as the file spells it (type and text)."""

import re
from pathlib import Path

ROOTS = {"system.reg": "hklm\\", "user.reg": "hkcu\\"}

_KEY = re.compile(r'^\[(.*)\](?: \d+)?$')
_VALUE = re.compile(r'^(@|"(?:[^"\\]|\\.)*")=(.*)$')


def _unescape(text):
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            n = text[i + 1]
            if n == "x":
                m = re.match(r"[0-9a-fA-F]{1,4}", text[i + 2:])
                out.append(chr(int(m.group(0), 16)))
                i += 2 + len(m.group(0))
                continue
            out.append({"n": "\n", "r": "\r", "t": "\t", "0": "\0"}.get(n, n))
            i += 2
            continue
        out.append(c)
        i += 1
    return "".join(out)


def read_file(path, root):
    """{key: {name: data}} of one registry file, keys below ROOT."""
    keys = {}
    current = None
    pending = ""
    for raw in Path(path).read_text(encoding="utf-8", errors="replace").splitlines():
        line = pending + raw
        if line.endswith("\\") and current is not None and not line.startswith("["):
            pending = line[:-1].strip() if pending else line[:-1]
            continue
        pending = ""
        key = _KEY.match(line)
        if key:
            current = keys.setdefault(root + _unescape(key.group(1)).lower(), {})
            continue
        if current is None or not line or line.startswith(("#", ";")):
            continue
        value = _VALUE.match(line)
        if value:
            name = "" if value.group(1) == "@" else _unescape(value.group(1)[1:-1]).lower()
            current[name] = value.group(2)
    return keys


def read_prefix(prefix):
    keys = {}
    for name, root in ROOTS.items():
        if (Path(prefix) / name).exists():
            keys.update(read_file(Path(prefix) / name, root))
    return keys


def rows(keys, under=""):
    out = set()
    for key, values in keys.items():
        if not key.startswith(under):
            continue
        out.add((key, None, None))
        for name, data in values.items():
            out.add((key, name, data))
    return out


def added(before, after, under=""):
    """Rows of AFTER that BEFORE had not, keys and values, below UNDER (a
    lower-case path that starts with hklm\\ or hkcu\\, or a path below the
    machine's root, as software\\classes\\)."""
    if under and not under.startswith(("hklm\\", "hkcu\\")):
        under = "hklm\\" + under
    return sorted(rows(after, under) - rows(before, under), key=order)


def order(row):
    """Rows sort by key, then name, then data; a key's own row first."""
    return (row[0], row[1] or "", row[2] or "")


def text(data):
    """The text of a string value's data (str:"..." or "..."), else None."""
    m = re.match(r'^(?:str(?:\(\d\))?:)?"(.*)"$', data or "")
    return _unescape(m.group(1)) if m else None


def show(row):
    key, name, data = row
    if name is None:
        return f"[{key}]"
    return f"[{key}] {name or '@'} = {data}"


def mentions(row, tokens):
    key, name, data = row
    seen = " ".join(part for part in (key, name or "", (text(data) or data or "")) if part).lower()
    return any(token in seen for token in tokens)


def packed_guid(guid):
    """A GUID as Windows Installer names its keys: each of the first three
    groups reversed, then each byte of the rest with its digits swapped."""
    hex_digits = guid.strip("{}").replace("-", "")
    groups = [hex_digits[0:8], hex_digits[8:12], hex_digits[12:16]]
    rest = hex_digits[16:]
    return "".join(g[::-1] for g in groups) + "".join(rest[i + 1] + rest[i] for i in range(0, len(rest), 2))


def uninstall_entries(keys, display_name):
    """{product code: DisplayVersion} of the installed programs named
    DISPLAY_NAME, in either registry view."""
    found = {}
    pattern = re.compile(r"^hklm\\software\\(?:wow6432node\\)?microsoft\\windows\\currentversion\\uninstall\\([^\\]+)$")
    for key, values in keys.items():
        m = pattern.match(key)
        if m and text(values.get("displayname")) == display_name:
            found[m.group(1)] = text(values.get("displayversion"))
    return found


def system_path(keys):
    for control_set in ("currentcontrolset", "controlset001"):
        values = keys.get(f"hklm\\system\\{control_set}\\control\\session manager\\environment")
        if values and "path" in values:
            return text(values["path"]) or ""
    return ""
