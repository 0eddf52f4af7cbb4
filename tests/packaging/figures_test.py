"""The sizes and counts the docs quote are the build's that ships: scripts/figures.py check on
the checkout, the faults it must catch on a copy of it, and the package as CPack makes it from
this build. The Windows figures need a Windows build of several minutes: their place in the
docs is checked against the record, and scripts/figures.sh --windows is run by hand.

Usage: figures_test.py SOURCE_DIR [BUILD_DIR]   (with BUILD_DIR, the package is made from it)
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.path.abspath(sys.argv[1])
BUILD = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else None
del sys.argv[1:]
FIGURES = os.path.join(SOURCE, "scripts/figures.py")


def figures(*args):
    return subprocess.run([sys.executable, FIGURES, *args], capture_output=True, text=True)


class QuotedFigures(unittest.TestCase):
    def setUp(self):
        # A copy of what the check reads: the docs, their pictures, the record, pictures.sh.
        self.tmp = tempfile.TemporaryDirectory()
        self.root = self.tmp.name
        shutil.copy(os.path.join(SOURCE, "README.md"), self.root)
        shutil.copytree(os.path.join(SOURCE, "docs"), os.path.join(self.root, "docs"))
        os.mkdir(os.path.join(self.root, "scripts"))
        shutil.copy(os.path.join(SOURCE, "scripts/pictures.sh"), os.path.join(self.root, "scripts"))
        self.record_path = os.path.join(self.root, "docs/figures.json")
        with open(self.record_path) as f:
            self.record = json.load(f)

    def tearDown(self):
        self.tmp.cleanup()

    def save(self, record):
        with open(self.record_path, "w") as f:
            json.dump(record, f)

    def read(self, doc):
        with open(os.path.join(self.root, doc)) as f:
            return f.read()

    def test_the_checkout_quotes_what_its_record_says(self):
        r = figures("check", SOURCE)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_a_figure_that_changed_is_named_and_write_puts_the_new_one_in(self):
        # (where in the record, the new value, the document and the text it must then hold)
        cases = [
            (("windows", "zip"), 3141592, "docs/PACKAGING.md", "stripped: 3,141,592 bytes of zip"),
            (("windows", "window_exe"), 2718281, "README.md", "one self-contained file (2.7 MB;"),
            (("deb", "installed_kib"), 6000, "docs/PACKAGING.md", "installed about 5.9 MiB (6000 KiB)"),
            (("windows", "seconds"), 999, "docs/WINDOWS.md", "UTC, "),
        ]
        for (part, key), value, doc, text in cases:
            with self.subTest(key=key):
                record = json.loads(json.dumps(self.record))
                record[part][key] = value
                self.save(record)
                r = figures("check", self.root)
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertIn(doc, r.stdout)
                self.assertEqual(figures("write", self.root).returncode, 0)
                self.assertIn(text, self.read(doc))
                if key == "seconds":
                    self.assertIn(", 999 s):", self.read(doc))
                r = figures("check", self.root)
                self.assertEqual(r.returncode, 0, r.stdout)

    def test_a_document_that_lost_a_figure_or_a_part_fails(self):
        for doc, cut in [("docs/WINDOWS.md", "<!-- /figures -->"),
                         ("docs/PACKAGING.md", "| size |")]:
            with self.subTest(cut=cut):
                text = self.read(doc)
                with open(os.path.join(self.root, doc), "w") as f:
                    f.write(text.replace(cut, "", 1))
                r = figures("check", self.root)
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertIn(doc, r.stdout)
                with open(os.path.join(self.root, doc), "w") as f:
                    f.write(text)

    def test_a_record_that_is_not_whole_or_not_passed_fails(self):
        broken = json.loads(json.dumps(self.record))
        del broken["windows"]["msi"]
        failed = json.loads(json.dumps(self.record))
        failed["windows"]["tests"][0]["passed"] -= 1
        for name, record in [("no msi", broken), ("a test failed", failed)]:
            with self.subTest(name):
                self.save(record)
                r = figures("check", self.root)
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertIn("figures.json", r.stdout)

    def test_a_picture_the_docs_show_that_pictures_sh_does_not_make_fails(self):
        with open(os.path.join(self.root, "README.md"), "a") as f:
            f.write("\n![drawn by hand](docs/by-hand.png)\n")
        r = figures("check", self.root)
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertIn("docs/by-hand.png is shown but scripts/pictures.sh does not make it", r.stdout)

    @unittest.skipUnless(BUILD, "no build given: the package is not made")
    def test_the_package_is_the_size_the_docs_say(self):
        r = figures("check-deb", BUILD, SOURCE)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)


if __name__ == "__main__":
    unittest.main()
