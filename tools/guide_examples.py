#!/usr/bin/env python3
"""Takes the runnable examples out of the user guide, so that the tests run
exactly what the guide shows.

    guide_examples.py GUIDE.md OUTDIR [NAME...]

In the guide, a code block is an example when the line before it (blank
lines aside) is

    <!-- example: NAME -->

a block is the output that example prints when it follows

    <!-- output: NAME -->

and the command line that builds it (a compiled example's) when it follows

    <!-- build: NAME -->

Each example is written to OUTDIR/NAME, its output to OUTDIR/NAME.out and its
command line to OUTDIR/NAME.build. Files whose content is unchanged are left
alone, so nothing rebuilds needlessly. The command fails when a block in a
language that the tests run (C++ or VBScript) is not marked as an example,
when a C++ example has no command line that builds it, when a name is used
twice or an output or a command line names no example, and, when NAMEs are
given, unless the guide's examples are exactly those.
"""
import os
import re
import sys

MARKER = re.compile(r"^<!--\s*(example|output|build):\s*(\S+)\s*-->\s*$")
FENCE = re.compile(r"^(```+|~~~+)\s*([\w+#-]*)")
COMPILED_LANGUAGES = {"cpp", "c++", "cxx"}
RUN_LANGUAGES = COMPILED_LANGUAGES | {"vbscript", "vbs"}


class GuideError(Exception):
    pass


def blocks(lines):
    """Yields (line number, language, text, marker) for every fenced block;
    marker is (kind, name) of the marker comment right before it, or None."""
    pending = None
    i = 0
    while i < len(lines):
        line = lines[i]
        marker = MARKER.match(line)
        if marker:
            pending = (marker.group(1), marker.group(2), i + 1)
            i += 1
            continue
        fence = FENCE.match(line)
        if fence:
            opening, language = fence.group(1), fence.group(2).lower()
            body = []
            i += 1
            while i < len(lines) and not lines[i].startswith(opening):
                body.append(lines[i])
                i += 1
            if i == len(lines):
                raise GuideError(f"line {len(lines)}: a code block is never closed")
            start = i - len(body)
            yield start, language, "".join(body), pending[:2] if pending else None
            pending = None
        elif line.strip() and pending:
            raise GuideError(f"line {pending[2]}: the {pending[0]} marker for {pending[1]} is not followed by a code block")
        i += 1
    if pending:
        raise GuideError(f"line {pending[2]}: the {pending[0]} marker for {pending[1]} is not followed by a code block")


def collect(text):
    """Returns {kind: {name: text}} for the kinds example, output and build."""
    found = {"example": {}, "output": {}, "build": {}}
    compiled = set()
    for line, language, body, marker in blocks(text.splitlines(keepends=True)):
        if marker is None:
            if language in RUN_LANGUAGES:
                raise GuideError(f"line {line}: a {language} block that is not marked as an example")
            continue
        kind, name = marker
        table = found[kind]
        if name in table:
            raise GuideError(f"line {line}: a second {kind} named {name}")
        table[name] = body
        if kind == "example" and language in COMPILED_LANGUAGES:
            compiled.add(name)
    examples = found["example"]
    for name in found["output"]:
        if name not in examples:
            raise GuideError(f"the output of {name} belongs to no example")
    for name in found["build"]:
        if name not in examples:
            raise GuideError(f"the command line that builds {name} belongs to no example")
    for name in sorted(compiled - found["build"].keys()):
        raise GuideError(f"the guide does not say how to build {name}")
    return found


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8", newline="") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(path, "w", encoding="utf-8", newline="") as f:
        f.write(text)


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    guide, outdir, expected = argv[1], argv[2], argv[3:]
    try:
        with open(guide, encoding="utf-8") as f:
            found = collect(f.read())
        examples = found["example"]
        if expected and sorted(examples) != sorted(expected):
            raise GuideError(f"the examples are {sorted(examples)}, the build expects {sorted(expected)}")
    except (OSError, GuideError) as error:
        print(f"{guide}: {error}", file=sys.stderr)
        return 1
    os.makedirs(outdir, exist_ok=True)
    for kind, suffix in (("example", ""), ("output", ".out"), ("build", ".build")):
        for name, body in found[kind].items():
            write_if_changed(os.path.join(outdir, name + suffix), body)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
