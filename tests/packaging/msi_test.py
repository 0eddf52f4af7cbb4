"""scripts/package.sh msi: the Windows installer's tables as wixl builds them from stand-in .exe
files, read back with msiinfo. What the installer does under wine is scripts/msi_test.sh's,
in scripts/windows.sh.

Usage: msi_test.py PACKAGE_SH
"""
import os
import subprocess
import sys
import tempfile
import unittest

PACKAGE_SH = sys.argv[1]
del sys.argv[1:]

EXES = {"win32/Tarven_Velmar_2_0_1.exe": b"MZ window", "tools/upgrade/velmar-upgrade.exe": b"MZ up",
        "tools/sim/velmar-sim.exe": b"MZ sim"}


def table(msi, name):
    """The rows of an MSI table as dicts, by its column names."""
    text = subprocess.run(["msiinfo", "export", msi, name], capture_output=True, text=True,
                          check=True, timeout=30).stdout.replace("\r", "")
    lines = text.split("\n")
    columns = lines[0].split("\t")
    # The export's second and third lines are the column types and the table's keys.
    return [dict(zip(columns, line.split("\t"))) for line in lines[3:] if line]


class WindowsInstaller(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.build = os.path.join(cls.tmp.name, "windows")
        for path, data in EXES.items():
            os.makedirs(os.path.dirname(os.path.join(cls.build, path)), exist_ok=True)
            with open(os.path.join(cls.build, path), "wb") as f:
                f.write(data)
        cls.msi = {}
        for name, version in (("first", None), ("again", None), ("next", "2.0.2")):
            out = os.path.join(cls.tmp.name, name)
            env = dict(os.environ, VELMAR_WINDOWS_BUILD=cls.build, VELMAR_PACKAGES=out)
            if version:
                env["VELMAR_MSI_VERSION"] = version
            result = subprocess.run(["bash", PACKAGE_SH, "msi"], capture_output=True, text=True,
                                    env=env, timeout=60)
            assert result.returncode == 0, result.stdout + result.stderr
            made = os.listdir(out)
            assert len(made) == 1, made
            cls.msi[name] = os.path.join(out, made[0])

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def properties(self, name):
        return {row["Property"]: row["Value"] for row in table(self.msi[name], "Property")}

    def test_names_the_product_its_version_and_publisher_per_machine(self):
        self.assertEqual(os.path.basename(self.msi["first"]),
                         "velmar-upgrade-utility-2.0.1-windows-x64.msi")
        p = self.properties("first")
        self.assertEqual((p["ProductName"], p["ProductVersion"], p["Manufacturer"], p["ALLUSERS"]),
                         ("Tarven Velmar Bootloader Utility", "2.0.1", "Tarven", "1"))
        self.assertEqual(p["ARPPRODUCTICON"], "velmar.ico")

    def test_installs_the_three_programs_and_the_readme_in_one_program_files_folder(self):
        files = {row["FileName"]: row["Component_"] for row in table(self.msi["first"], "File")}
        self.assertEqual(set(files), {"Tarven_Velmar_2_0_1.exe", "velmar-upgrade.exe",
                                      "velmar-sim.exe", "README.txt"})
        components = {row["Component"]: row["Directory_"]
                      for row in table(self.msi["first"], "Component")}
        self.assertEqual({components[c] for c in files.values()}, {"INSTALLDIR"})
        directories = {row["Directory"]: row for row in table(self.msi["first"], "Directory")}
        self.assertEqual(directories["INSTALLDIR"]["Directory_Parent"], "ProgramFiles64Folder")
        self.assertTrue(directories["INSTALLDIR"]["DefaultDir"].endswith("Tarven Velmar"))

    def test_a_start_menu_shortcut_opens_the_window(self):
        shortcuts = table(self.msi["first"], "Shortcut")
        self.assertEqual(len(shortcuts), 1)
        self.assertEqual(shortcuts[0]["Target"], "[INSTALLDIR]Tarven_Velmar_2_0_1.exe")
        directories = {row["Directory"]: row for row in table(self.msi["first"], "Directory")}
        self.assertEqual(directories[shortcuts[0]["Directory_"]]["Directory_Parent"],
                         "ProgramMenuFolder")

    def test_a_later_version_replaces_and_a_rebuild_is_the_same_product(self):
        first, again, later = (self.properties(n) for n in ("first", "again", "next"))
        self.assertEqual(first["UpgradeCode"], later["UpgradeCode"])
        self.assertEqual(first["ProductCode"], again["ProductCode"])
        self.assertNotEqual(first["ProductCode"], later["ProductCode"])
        self.assertEqual(later["ProductVersion"], "2.0.2")
        upgrades = {row["ActionProperty"]: row for row in table(self.msi["next"], "Upgrade")}
        # Every earlier version is found and removed; a later one refuses this installer.
        self.assertEqual(upgrades["WIX_UPGRADE_DETECTED"]["VersionMax"], "2.0.2")
        self.assertEqual(upgrades["WIX_DOWNGRADE_DETECTED"]["VersionMin"], "2.0.2")
        actions = [row["Action"] for row in table(self.msi["next"], "InstallExecuteSequence")]
        self.assertIn("RemoveExistingProducts", actions)
        conditions = [row["Condition"] for row in table(self.msi["next"], "LaunchCondition")]
        self.assertIn("NOT WIX_DOWNGRADE_DETECTED", conditions)

    def test_refuses_a_version_windows_installer_cannot_hold(self):
        env = dict(os.environ, VELMAR_WINDOWS_BUILD=self.build, VELMAR_MSI_VERSION="2.0",
                   VELMAR_PACKAGES=os.path.join(self.tmp.name, "refused"))
        result = subprocess.run(["bash", PACKAGE_SH, "msi"], capture_output=True, text=True,
                                env=env, timeout=60)
        self.assertEqual(result.returncode, 1)
        self.assertIn("not a version a.b.c: 2.0", result.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
