"""cmake --install puts the three programs and everything they come with under any prefix,
and the installed programs run from there.

Usage: install_test.py CMAKE BUILD_DIR WITH_WINDOW(ON|OFF)
"""
import datetime
import gzip
import os
import re
import shlex
import stat
import subprocess
import sys
import tempfile
import unittest

CMAKE, BUILD, WINDOW = sys.argv[1], sys.argv[2], sys.argv[3] in ("ON", "1", "TRUE")
del sys.argv[1:]

DOC = "share/doc/velmar-upgrade-utility/"
PROGRAMS = ["bin/velmar-upgrade", "bin/velmar-sim"]
DATA = ["share/man/man1/velmar-upgrade.1.gz", "share/man/man1/velmar-sim.1.gz",
        DOC + "README.gz", DOC + "copyright", DOC + "changelog.gz"]
COLLECTION = "share/ansible/collections/ansible_collections/tarven/velmar/"
DATA += ["share/lintian/overrides/velmar-upgrade-utility"]
DATA += ["share/bash-completion/completions/velmar-upgrade",
         "share/bash-completion/completions/velmar-sim"]
DATA += [COLLECTION + f for f in ("galaxy.yml", "meta/runtime.yml",
                                  "plugins/modules/velmar_upgrade.py",
                                  "plugins/modules/velmar_record.py",
                                  "plugins/module_utils/velmar_record.py")]
if WINDOW:
    PROGRAMS += ["bin/Tarven_Velmar_2_0_1"]
    DATA += ["share/man/man1/Tarven_Velmar_2_0_1.1.gz",
             "share/applications/tarven-velmar.desktop",
             "share/icons/hicolor/16x16/apps/tarven-velmar.png",
             "share/icons/hicolor/32x32/apps/tarven-velmar.png"]


class Install(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        # A space and a depth no default has: nothing may assume /usr or /usr/local.
        cls.prefix = os.path.join(cls.tmp.name, "opt", "velmar 2")
        cls.result = subprocess.run([CMAKE, "--install", BUILD, "--prefix", cls.prefix],
                                    capture_output=True, text=True, timeout=120)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def installed(self):
        found = set()
        for root, _, files in os.walk(self.prefix):
            found.update(os.path.relpath(os.path.join(root, f), self.prefix) for f in files)
        return found

    def test_installs_exactly_the_programs_and_their_data(self):
        self.assertEqual(self.result.returncode, 0, self.result.stdout + self.result.stderr)
        self.assertEqual(self.installed(), set(PROGRAMS + DATA))

    def test_programs_are_executable_and_data_is_not(self):
        for path in PROGRAMS + DATA:
            with self.subTest(path=path):
                mode = os.stat(os.path.join(self.prefix, path)).st_mode
                self.assertEqual(bool(mode & stat.S_IXOTH), path in PROGRAMS, oct(mode))
                self.assertTrue(mode & stat.S_IROTH, oct(mode))

    def test_installed_command_line_programs_run(self):
        cases = [("bin/velmar-upgrade", "--info", "2.0.1"), ("bin/velmar-sim", "--help", "--bind")]
        for program, option, expected in cases:
            with self.subTest(program=program):
                out = subprocess.run([os.path.join(self.prefix, program), option],
                                     capture_output=True, text=True, timeout=30)
                self.assertEqual(out.returncode, 0, out.stderr)
                self.assertIn(expected, out.stdout)

    def test_bash_completion_finds_the_installed_scripts_where_it_looks(self):
        # bash-completion loads a command's script from share/bash-completion/completions of
        # each data folder the first time Tab is pressed after its name.
        script = ("source /usr/share/bash-completion/bash_completion\n"
                  "__load_completion velmar-upgrade || exit 3\n"
                  "COMP_WORDS=(velmar-upgrade --ad); COMP_CWORD=1\n"
                  "$(complete -p velmar-upgrade | awk '{print $3}') velmar-upgrade --ad velmar-upgrade\n"
                  "printf '%s\\n' \"${COMPREPLY[@]}\"\n")
        env = dict(os.environ, XDG_DATA_DIRS=os.path.join(self.prefix, "share"),
                   BASH_COMPLETION_USER_DIR=self.tmp.name)
        out = subprocess.run(["bash", "--norc", "--noprofile", "-c", script], capture_output=True,
                             text=True, env=env, timeout=30)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(sorted(out.stdout.split()), ["--address", "--addresses"])

    def test_manual_pages_and_changelog_carry_the_release_date(self):
        out = subprocess.run([os.path.join(self.prefix, "bin/velmar-upgrade"), "--info"],
                             capture_output=True, text=True, timeout=30)
        stated = re.search(r"^release date: (.+)$", out.stdout, re.M)
        self.assertIsNotNone(stated, out.stdout)
        released = datetime.datetime.strptime(stated.group(1), "%b %d, %Y")
        pages = [p for p in DATA if p.startswith("share/man/")]
        for page in pages:
            with self.subTest(page=page):
                with gzip.open(os.path.join(self.prefix, page), "rt") as f:
                    title = next(line for line in f if line.startswith(".TH "))
                self.assertEqual(shlex.split(title)[3], released.strftime("%B %Y"), title)
        with gzip.open(os.path.join(self.prefix, DOC + "changelog.gz"), "rt") as f:
            signed = [line for line in f if line.startswith(" -- ")]
        self.assertEqual(len(signed), 1)
        self.assertIn(released.strftime("%a, %d %b %Y "), signed[0])

    def test_the_readme_speaks_of_the_installed_programs_only(self):
        path = os.path.join(self.prefix, DOC + "README.gz")
        with gzip.open(path, "rt", encoding="ascii") as f:
            text = f.read()
        for program in ["velmar-upgrade", "velmar-sim", "Tarven_Velmar_2_0_1"]:
            self.assertIn(program, text)
        self.assertIn("127.0.0.1", text)
        # Nothing of the source tree: no scripts, build folders, pictures or Markdown files.
        self.assertNotRegex(text, r"scripts/|build/|\.png|\.md\b|docs/")
        self.assertTrue(all(len(line) <= 80 for line in text.splitlines()))

    @unittest.skipUnless(WINDOW, "built without the window")
    def test_desktop_entry_starts_the_installed_window_with_its_icon(self):
        path = os.path.join(self.prefix, "share/applications/tarven-velmar.desktop")
        with open(path) as f:
            entry = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
        self.assertIn("bin/" + entry["Exec"].split()[0], PROGRAMS)
        self.assertEqual(entry["StartupWMClass"], entry["Exec"].split()[0])
        self.assertIn(f"share/icons/hicolor/32x32/apps/{entry['Icon']}.png", DATA)


if __name__ == "__main__":
    unittest.main(verbosity=2)
