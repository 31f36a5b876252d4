#!/usr/bin/env python3
"""The checker of links into the guide's sections: what it takes, and the
links it refuses, since a link it passes by mistake sends readers to the
wrong section unnoticed."""
import os
import subprocess
import sys
import tempfile
import unittest

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "guide_links.py")

GUIDE = """# Guide

See [1](#1-first-steps), [1.1](#11-a-c-program-early-bound), [Two](#2-the-bridge-other-desks),
[Under Wine](#under-wine) and the second [Notes](#notes-1).

## 1. First steps

### 1.1 A C++ program, `early-bound`

### Under Wine

### Notes

## 2. The bridge: other desks

### Notes

```text
[9.9](#no-such-heading) in a code block is no link
## 7. A heading in a code block is none
```
"""


def run(guide, others=None):
    """The checker's status and what it printed, for the guide `guide` and
    other files {name: text} beside it."""
    with tempfile.TemporaryDirectory() as work:
        paths = []
        for name, text in {"docs/guide.md": guide, **(others or {})}.items():
            path = os.path.join(work, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
            paths.append(path)
        done = subprocess.run([sys.executable, TOOL, *paths], capture_output=True, text=True)
        return done.returncode, done.stderr


class Links(unittest.TestCase):
    def test_links_to_their_sections_pass(self):
        readme = "Start at [A first section](docs/guide.md#1-first-steps); [elsewhere](other.md#x).\n"
        status, error = run(GUIDE, {"README.md": readme})
        self.assertEqual((status, error), (0, ""))

    def test_refused_links(self):
        cases = [
            ("a number that is not its section's", "[1.1](#1-first-steps)", 'leads to the section "1. First steps"'),
            ("a number to a heading without one", "[1](#under-wine)", 'leads to the section "Under Wine"'),
            ("a section that is not there", "[9.10](#910-troubleshooting)", "leads to no heading"),
            ("a third heading of a title that has two", "[Notes](#notes-2)", "leads to no heading"),
            ("an anchor of a heading in a code block", "[7](#7-a-heading-in-a-code-block-is-none)",
             "leads to no heading"),
            ("a link wrapped in its text", "[the\nbridge](#2-bridge)", "leads to no heading"),
        ]
        for name, link, message in cases:
            with self.subTest(name):
                status, error = run(GUIDE + f"\nAnd {link}.\n")
                self.assertEqual(status, 1)
                shown = link.replace("\n", " ")
                self.assertIn(f"line 23: the link {shown} {message}", error)

    def test_another_files_links_into_the_guide_are_checked(self):
        status, error = run(GUIDE, {"README.md": "See [2](docs/guide.md#1-first-steps).\n"})
        self.assertEqual(status, 1)
        self.assertIn("README.md: line 1: the link [2](#1-first-steps) leads to the section", error)


if __name__ == "__main__":
    unittest.main()
