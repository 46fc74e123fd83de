"""The bullets of the README's "What you need to know" section, and the
message forms its "Messages" bullet lists, as the tests read them."""
import os
import re

from korvex_test import SOURCE_DIR


def readme_text():
    with open(os.path.join(SOURCE_DIR, "README.md"), encoding="utf-8") as f:
        return f.read()


def bullets(everywhere=False):
    """The section's bullets (or every bullet of the README), each on one line."""
    readme = readme_text()
    section = readme if everywhere else readme.split("## What you need to know", 1)[1].split("\n## ", 1)[0]
    return [" ".join(b.split()) for b in re.split(r"\n- ", section)]


def bullet(start):
    return next((b for b in bullets() if b.startswith(start)), "")


def listed():
    """The forms of the Messages bullet: the texts in backquotes holding a
    <placeholder>."""
    return re.findall(r"`([^`]*<[^`]*)`", bullet("Messages "))


def pattern(form):
    """A form as a regular expression: each <placeholder> stands for any text."""
    return re.compile("".join(".+" if part.startswith("<") else re.escape(part)
                              for part in re.split(r"(<[^>]+>)", form)))


def patterns():
    """(form, its pattern) for every form listed."""
    return [(form, pattern(form)) for form in listed()]
