"""scripts/package.sh zip: the three Windows programs and a short text in one folder of a zip,
or a plain word why there is no zip. Runs on stand-in .exe files, not a Windows build.

Usage: zip_test.py PACKAGE_SH
"""
import os
import subprocess
import sys
import tempfile
import unittest
import zipfile

PACKAGE_SH = sys.argv[1]
del sys.argv[1:]

EXES = {"win32/Tarven_Velmar_2_0_1.exe": b"MZ window", "tools/upgrade/velmar-upgrade.exe": b"MZ up",
        "tools/sim/velmar-sim.exe": b"MZ sim"}
FOLDER = "velmar-upgrade-utility-2.0.1/"
ZIP = "velmar-upgrade-utility-2.0.1-windows-x64.zip"


class WindowsZip(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.build = os.path.join(self.tmp.name, "windows")
        self.out = os.path.join(self.tmp.name, "packages")

    def tearDown(self):
        self.tmp.cleanup()

    def lay(self, files):
        for path, data in files.items():
            os.makedirs(os.path.dirname(os.path.join(self.build, path)), exist_ok=True)
            with open(os.path.join(self.build, path), "wb") as f:
                f.write(data)

    def package(self):
        env = dict(os.environ, VELMAR_WINDOWS_BUILD=self.build, VELMAR_PACKAGES=self.out)
        return subprocess.run(["bash", PACKAGE_SH, "zip"], capture_output=True, text=True,
                              env=env, timeout=60)

    def test_zip_holds_the_three_programs_and_a_text_in_one_folder(self):
        self.lay(EXES)
        result = self.package()
        self.assertEqual(result.returncode, 0, result.stderr)
        with zipfile.ZipFile(os.path.join(self.out, ZIP)) as z:
            files = {n for n in z.namelist() if not n.endswith("/")}
            self.assertEqual(files, {FOLDER + os.path.basename(p) for p in EXES} |
                             {FOLDER + "README.txt"})
            for path, data in EXES.items():
                self.assertEqual(z.read(FOLDER + os.path.basename(path)), data)
            text = z.read(FOLDER + "README.txt").decode("ascii")
        self.assertNotRegex(text, r"[^\r]\n", "every line ends in CR LF")
        for path in EXES:
            self.assertIn(os.path.basename(path), text)
        # A console printing a line per frame slows an upgrade many times over: the recipe
        # a person copies starts the simulator quietly.
        starts = [line for line in text.splitlines() if line.strip().startswith("start ")]
        self.assertTrue(starts)
        for line in starts:
            self.assertIn("velmar-sim.exe", line)
            self.assertIn("--quiet", line)

    def test_no_zip_and_why_when_programs_are_missing(self):
        without_window = {p: d for p, d in EXES.items() if not p.startswith("win32/")}
        cases = [  # (files laid, exit code, words that must be said)
            (None, 0, "scripts/windows.sh makes it"),
            (without_window, 1, "lacks win32/Tarven_Velmar_2_0_1.exe"),
            ({}, 1, "lacks win32/Tarven_Velmar_2_0_1.exe tools/upgrade/velmar-upgrade.exe"),
        ]
        for i, (files, code, words) in enumerate(cases):
            with self.subTest(words=words):
                self.build = os.path.join(self.tmp.name, f"windows{i}")
                if files is not None:
                    os.makedirs(self.build, exist_ok=True)
                    self.lay(files)
                result = self.package()
                self.assertEqual(result.returncode, code, result.stdout + result.stderr)
                self.assertIn(words, result.stdout + result.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.out, ZIP)))


if __name__ == "__main__":
    unittest.main(verbosity=2)
