#!/usr/bin/env python3
"""Checks the links into the user guide's sections.

    guide_links.py GUIDE.md [OTHER.md...]

Every link of GUIDE to one of its own sections, `[TEXT](#ANCHOR)`, and every
link of an OTHER file to one of GUIDE's, `[TEXT](PATH/GUIDE.md#ANCHOR)`, must
name the anchor of a heading of GUIDE (as the renderer makes anchors: lower
case, punctuation dropped, blanks as hyphens, `-1`, `-2` ... after repeats).
A link whose TEXT is a section number (`9.10`, `4`) must lead to the heading
of that number, so that "see 9.9" cannot take the reader to 9.10. Prints
one line per fault and fails when there is one.
"""
import os
import re
import sys

FENCE = re.compile(r"^(```+|~~~+)")
HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*#*\s*$")
LINK = re.compile(r"\[([^\]]+)\]\(([^)\s]*)#([^)\s]+)\)")
SECTION_NUMBER = re.compile(r"^\d+(?:\.\d+)*$")
HEADING_NUMBER = re.compile(r"^(\d+(?:\.\d+)*)\.?\s")


def outside_code(lines):
    """Yields (line number, line) for the lines that are not in a fenced
    code block."""
    fence = None
    for number, line in enumerate(lines, start=1):
        opening = FENCE.match(line)
        if fence:
            if opening and line.startswith(fence):
                fence = None
            continue
        if opening:
            fence = opening.group(1)
            continue
        yield number, line


def anchor_of(title):
    """The anchor the renderer gives a heading titled `title`, before
    repeats are numbered."""
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", title)
    text = re.sub(r"[^\w\- ]", "", text.lower())
    return text.replace(" ", "-")


def headings(lines):
    """{anchor: heading title} of every heading."""
    found = {}
    seen = {}
    for _, line in outside_code(lines):
        heading = HEADING.match(line)
        if not heading:
            continue
        title = heading.group(2)
        anchor = anchor_of(title)
        repeats = seen.get(anchor, 0)
        seen[anchor] = repeats + 1
        found[anchor if repeats == 0 else f"{anchor}-{repeats}"] = title
    return found


def links(lines, into_guide):
    """Yields (line number, text, anchor) of every link into the guide's
    sections, its text on one line however it was wrapped: for
    `into_guide(path)`, whether a link's path (before the `#`) names the
    guide."""
    prose = [""] * len(lines)
    for number, line in outside_code(lines):
        prose[number - 1] = line
    text = "\n".join(prose)
    for link in LINK.finditer(text):
        words, path, anchor = link.groups()
        if into_guide(path):
            yield text.count("\n", 0, link.start()) + 1, " ".join(words.split()), anchor


def faults(name, lines, sections, into_guide):
    """The faults of the links of the file `name` into `sections`."""
    found = []
    for number, text, anchor in links(lines, into_guide):
        where = f"{name}: line {number}: the link [{text}](#{anchor})"
        title = sections.get(anchor)
        if title is None:
            found.append(f"{where} leads to no heading")
            continue
        heading_number = HEADING_NUMBER.match(title)
        if SECTION_NUMBER.match(text) and (not heading_number or heading_number.group(1) != text):
            found.append(f"{where} leads to the section \"{title}\"")
    return found


def read_lines(path):
    with open(path, encoding="utf-8") as f:
        return f.read().splitlines()


def check(guide, others):
    """Every fault of the links of `guide` and of `others` into it."""
    guide_lines = read_lines(guide)
    sections = headings(guide_lines)
    found = faults(guide, guide_lines, sections, lambda path: path == "")
    for other in others:
        folder = os.path.dirname(os.path.abspath(other))

        def into_guide(path, folder=folder):
            return path != "" and os.path.realpath(os.path.join(folder, path)) == os.path.realpath(guide)
        found += faults(other, read_lines(other), sections, into_guide)
    return found


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    try:
        found = check(argv[1], argv[2:])
    except OSError as error:
        print(error, file=sys.stderr)
        return 1
    for fault in found:
        print(fault, file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
