#!/usr/bin/env python3
"""The guide's example extractor: what it takes out, and the guides it
refuses, since a refused guide is what keeps an example from going untested."""
import os
import subprocess
import sys
import tempfile
import unittest

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "guide_examples.py")

GOOD = """# Guide

Some text.

<!-- example: hello.vbs -->
```vbscript
WScript.Echo "hi"
```

It prints:

<!-- output: hello.vbs -->
```text
hi
```

<!-- example: hello.cpp -->
```cpp
int main() {}
```

Build it:

<!-- build: hello.cpp -->
```sh
g++ hello.cpp -o hello.exe
```

```vba
' Not run: no script host for forms.
```
"""


def run(guide, *expected):
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "guide.md")
        with open(path, "w", encoding="utf-8") as f:
            f.write(guide)
        out = os.path.join(work, "out")
        done = subprocess.run([sys.executable, TOOL, path, out, *expected], capture_output=True, text=True)
        files = {}
        if os.path.isdir(out):
            for name in os.listdir(out):
                with open(os.path.join(out, name), encoding="utf-8") as f:
                    files[name] = f.read()
        return done.returncode, done.stderr, files


class Extraction(unittest.TestCase):
    def test_examples_and_outputs_are_written(self):
        status, error, files = run(GOOD, "hello.vbs", "hello.cpp")
        self.assertEqual(status, 0, error)
        self.assertEqual(files, {"hello.vbs": 'WScript.Echo "hi"\n', "hello.vbs.out": "hi\n",
                                 "hello.cpp": "int main() {}\n", "hello.cpp.build": "g++ hello.cpp -o hello.exe\n"})

    def test_refused_guides(self):
        cases = [
            ("an unmarked C++ block", "```cpp\nint main() {}\n```\n", "not marked as an example"),
            ("an unmarked VBScript block", "```vbscript\nx = 1\n```\n", "not marked as an example"),
            ("a marker before prose", "<!-- example: a.cpp -->\nprose\n```cpp\n```\n", "not followed by a code block"),
            ("a marker at the end", "<!-- example: a.cpp -->\n", "not followed by a code block"),
            ("an output of nothing", "<!-- output: a.cpp -->\n```text\nx\n```\n", "belongs to no example"),
            ("a name twice", "<!-- example: a.cpp -->\n```cpp\n```\n<!-- example: a.cpp -->\n```cpp\n```\n",
             "a second example named a.cpp"),
            ("an unclosed block", "<!-- example: a.cpp -->\n```cpp\nint x;\n", "never closed"),
            ("a C++ example that is never built", "<!-- example: a.cpp -->\n```cpp\n```\n",
             "does not say how to build a.cpp"),
            ("a build of nothing", "<!-- build: a.cpp -->\n```sh\ng++ a.cpp\n```\n", "belongs to no example"),
        ]
        for name, guide, message in cases:
            with self.subTest(name):
                status, error, _ = run(guide)
                self.assertEqual(status, 1)
                self.assertIn(message, error)

    def test_the_build_names_every_example(self):
        status, error, _ = run(GOOD, "hello.vbs", "hello.cpp", "other.cpp")
        self.assertEqual(status, 1)
        self.assertIn("the build expects", error)


if __name__ == "__main__":
    unittest.main()
