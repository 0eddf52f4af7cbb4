"""Each manual page names every long option that its program's --help lists, so a page that
has fallen behind its program fails here. Checks the page as man renders it.

Usage: manpage_test.py PROGRAM PAGE [PROGRAM PAGE ...]
"""
import os
import re
import subprocess
import sys
import unittest

PAIRS = list(zip(sys.argv[1::2], sys.argv[2::2]))
del sys.argv[1:]

LONG_OPTION = re.compile(r"(?<![\w-])--[A-Za-z0-9][\w-]*")


def help_options(program):
    """Long options of the lines that introduce an option (indented, starting with '-')."""
    out = subprocess.run([program, "--help"], capture_output=True, text=True, timeout=30)
    if out.returncode != 0:
        raise AssertionError(f"{program} --help exited {out.returncode}: {out.stderr}")
    options = set()
    for line in (out.stdout + out.stderr).splitlines():
        if re.match(r"\s+-", line):
            options.update(LONG_OPTION.findall(line.split()[0]))
    return options


def rendered(page):
    """The page as a reader sees it: no hyphenation, no justification, wide lines."""
    env = dict(os.environ, LC_ALL="C", MANWIDTH="250")
    out = subprocess.run(["man", "--local-file", "--no-hyphenation", "--no-justification",
                          "--pager=cat", page], capture_output=True, text=True, env=env, timeout=30)
    if out.returncode != 0:
        raise AssertionError(f"man cannot render {page}: {out.stderr}")
    return out.stdout


class ManualPages(unittest.TestCase):
    def test_pages_name_every_long_option_of_help(self):
        self.assertTrue(PAIRS, "no program and page given")
        for program, page in PAIRS:
            with self.subTest(page=page):
                listed = help_options(program)
                self.assertIn("--help", listed, "the option lines of --help were not found")
                missing = listed - set(LONG_OPTION.findall(rendered(page)))
                self.assertFalse(missing, f"{page} lacks options that --help lists")

    def test_pages_name_their_program_with_a_summary(self):
        for program, page in PAIRS:
            with self.subTest(page=page):
                name = os.path.basename(program)
                text = rendered(page)
                self.assertRegex(text, rf"NAME\n\s+{re.escape(name)} - \w")
                self.assertRegex(text, rf"SYNOPSIS\n\s+{re.escape(name)}\b")

    def test_option_headings_are_the_options_alone(self):
        # The parser's "Excludes: ..." made a heading run on for lines.
        for program, page in PAIRS:
            with self.subTest(page=page):
                self.assertNotIn("Excludes:", rendered(page))

    def test_no_line_of_version_strays_into_the_page(self):
        # help2man puts every line of --version after the first as a paragraph of its own.
        for program, page in PAIRS:
            with self.subTest(page=page):
                out = subprocess.run([program, "--version"], capture_output=True, text=True,
                                     timeout=30)
                lines = [line.strip() for line in rendered(page).splitlines()]
                for extra in out.stdout.strip().splitlines()[1:]:
                    self.assertNotIn(extra.strip(), lines)


if __name__ == "__main__":
    unittest.main(verbosity=2)
