#!/usr/bin/env python3
"""Two desktops with different ANSI code pages: desk A's programs run in a
Cyrillic locale (page 1251), desk B's in the default one (page 1252). A text
or a title crosses in UTF-8 and arrives in the far desk's page: a character
both pages have arrives as itself, though its byte differs, and one the far
page lacks arrives as the page's "?". One case per run; see desks.py for the
command line."""
import re
import sys

from desks import Case, check, run_case

PAGE_A, PAGE_B = "cp1251", "cp1252"


def in_page(text, page):
    """The text as a program with that ANSI code page gets it."""
    return text.encode(page, "replace").decode(page)


def arrival(text):
    """The listener's line for a text, as a pattern."""
    quoted = text.replace("\\", "\\\\").replace('"', '\\"')
    return "^" + re.escape(f'UnitDataArrival "{quoted}"') + "$"


class CodePages(Case):
    def desks(self):
        self.desk_locale("a", "ru_RU")
        self.broker()

    def sent_without_warning(self, prefix, title, text):
        sender = self.kvos(prefix, f"send {title}", "send", title, text)
        status = sender.wait()
        warnings = [line for line in sender.drain("err", 0.2) if "warning" in line]
        check(status == 0 and not warnings, f"desk {prefix} sends {text!r} whole in its page: {status} {warnings}")

    def texts(self):
        alpha, beta, desk_a, desk_b = self.titles()
        self.desks()
        self.bridge("a", desk_a, exports=[alpha], imports=[(beta, desk_b)])
        self.bridge("b", desk_b, exports=[beta], imports=[(alpha, desk_a)])
        listen_beta = self.listener("b", beta)
        listen_alpha = self.listener("a", alpha)
        # "€" is in both pages, at 0x88 in 1251 and 0x80 in 1252; "ж" only
        # in 1251, "ü" and "ß" only in 1252.
        for prefix, title, text, listener, far_page in (
                ("a", beta, "цена 5 € ж", listen_beta, PAGE_B),
                ("b", alpha, "grüße 5 €", listen_alpha, PAGE_A)):
            self.sent_without_warning(prefix, title, text)
            expected = in_page(text, far_page)
            check("?" in expected and "€" in expected, f"{text!r} is {expected!r} in {far_page}")
            listener.expect("out", arrival(expected))

    def titles_in_far_page(self):
        """An imported title with characters the far page lacks reaches the
        far window whose title is what the far page makes of it, whether
        the far desk exports it by that title or by the one sent."""
        alpha, beta, desk_a, desk_b = self.titles()
        self.desks()
        cyrillic = [f"Бета-{self.name}", f"Гамма-{self.name}"]
        far_titles = [in_page(title, PAGE_B) for title in cyrillic]
        check(far_titles[0] == f"????-{self.name}", f"desk B's page makes {cyrillic[0]!r} {far_titles[0]!r}")
        self.bridge("b", desk_b, exports=[far_titles[0], cyrillic[1]])
        bridge_a = self.bridge("a", desk_a, imports=[(title, desk_b) for title in cyrillic])
        listeners = [self.listener("b", title) for title in far_titles]
        # Desk A matches what desk B says its windows bear as desk B would.
        for title in cyrillic:
            bridge_a.expect("err", rf'opened the window "{title}" again: desk {desk_b} has a window of that title')
        for title, listener in zip(cyrillic, listeners):
            self.sent_without_warning("a", title, f"to {title}")
            listener.expect("out", arrival(f"to {in_page(title, PAGE_B)}"))


if __name__ == "__main__":
    sys.exit(run_case(CodePages))
