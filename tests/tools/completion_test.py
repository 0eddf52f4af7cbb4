"""The bash completion scripts the build makes from the programs' options, completed in a real
bash as a person's Tab does: with bash-completion loading them from where the package puts
them, and without it (a script sourced by hand)."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

UPGRADE, SIM, UPGRADE_SCRIPT, SIM_SCRIPT = sys.argv[1:5]
del sys.argv[1:5]
BASH_COMPLETION = "/usr/share/bash-completion/bash_completion"


def help_options(program):
    """Every option --help names, and what each takes ("" for a flag)."""
    text = subprocess.run([program, "--help"], capture_output=True, text=True, check=True).stdout
    options = {}
    for m in re.finditer(r"^  (?:(-\w),)?(--[a-z][a-z0-9-]*)(?:[ =](\S+))?", text, re.M):
        taken = m[3] or ""
        options[m[2]] = "" if taken.startswith(("=", "Excludes")) else taken.split("=")[0]
        if m[1]:
            options[m[1]] = options[m[2]]
    return options


class Completion(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        # Where the package installs the scripts, under a data folder of this test's own.
        self.data = os.path.join(self.tmp, "share")
        folder = os.path.join(self.data, "bash-completion", "completions")
        os.makedirs(folder)
        for name, script in (("velmar-upgrade", UPGRADE_SCRIPT), ("velmar-sim", SIM_SCRIPT)):
            shutil.copy(script, os.path.join(folder, name))
        self.files = os.path.join(self.tmp, "files")
        os.mkdir(self.files)
        for name in ("release.hex", "release.sig", "bench.log", "other.txt"):
            open(os.path.join(self.files, name), "w").close()

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def complete(self, words, loader):
        """What Tab offers after `words` (the last one being completed), one per line, sorted."""
        program = words[0]
        if loader:
            setup = (f"source {BASH_COMPLETION}\n"
                     f"__load_completion {program} || echo 'not loaded' >&2\n")
        else:
            setup = f"source {UPGRADE_SCRIPT if program == 'velmar-upgrade' else SIM_SCRIPT}\n"
        quoted = " ".join("'" + w.replace("'", "'\\''") + "'" for w in words)
        script = (setup +
                  f"function=$(complete -p {program} | sed -n 's/^complete -F \\([^ ]*\\) .*/\\1/p')\n"
                  f"COMP_WORDS=({quoted}); COMP_CWORD={len(words) - 1}\n"
                  "COMP_LINE=\"${COMP_WORDS[*]}\"; COMP_POINT=${#COMP_LINE}\n"
                  f"\"$function\" {program} \"${{COMP_WORDS[COMP_CWORD]}}\" "
                  "\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
                  "printf '%s\\n' \"${COMPREPLY[@]}\"\n")
        env = dict(os.environ, XDG_DATA_DIRS=self.data, BASH_COMPLETION_USER_DIR=self.tmp)
        r = subprocess.run(["bash", "--norc", "--noprofile", "-c", script], capture_output=True,
                           text=True, env=env, timeout=30)
        self.assertEqual((r.returncode, r.stderr), (0, ""), r.stdout)
        return sorted(line for line in r.stdout.splitlines() if line)

    def test_tab_offers_the_options_files_and_words_each_option_takes(self):
        f = self.files + "/"
        cases = [
            (["velmar-upgrade", "--ad"], ["--address", "--addresses"]),
            (["velmar-upgrade", "--lo"], ["--log"]),
            (["velmar-upgrade", "--json", "--qu"], ["--quiet"]),  # a flag takes no value
            (["velmar-upgrade", "--log", f + "be"], [f + "bench.log"]),
            (["velmar-upgrade", "--hex", f + "release."], [f + "release.hex", f + "release.sig"]),
            # --hex=... : bash splits the word at the =.
            (["velmar-upgrade", "--hex", "=", f + "rel"], [f + "release.hex", f + "release.sig"]),
            (["velmar-upgrade", "--port", ""], []),
            (["velmar-upgrade", "--address", "127.0.0.1", "--dr"], ["--dry-run"]),
            (["velmar-upgrade", "--completion", ""], ["bash"]),
            (["velmar-sim", "--dum"], ["--dump"]),
            (["velmar-sim", "--zoo", "slo"], ["slow", "slow-erase"]),
            (["velmar-sim", "--busy", ""], ["drop", "queue"]),
            (["velmar-sim", "--dump", f + "o"], [f + "other.txt"]),
        ]
        if not os.path.exists(BASH_COMPLETION):
            self.fail(f"{BASH_COMPLETION} is missing: scripts/setup.sh installs bash-completion")
        for loader in (True, False):
            for words, offered in cases:
                with self.subTest(words=words, bash_completion=loader):
                    self.assertEqual(self.complete(words, loader), offered)

    def test_each_script_names_every_option_of_its_program_and_no_other(self):
        for program, script in ((UPGRADE, UPGRADE_SCRIPT), (SIM, SIM_SCRIPT)):
            with self.subTest(program=os.path.basename(program)):
                with open(script) as f:
                    text = f.read()
                names = re.search(r'\[\[ \$cur == -\* \]\]; then\n\s+mapfile -t COMPREPLY < <\('
                                  r'compgen -W "([^"]*)"', text)[1].split()
                options = help_options(program)
                self.assertEqual(sorted(names), sorted(options))
                # After each option that takes a file, file names.
                files = text.split("case $prev in\n", 1)[1].split(")\n", 1)[0].strip().split("|")
                self.assertEqual(sorted(files), sorted(o for o, taken in options.items()
                                                       if taken in ("FILE", "KEY.pem")))
                # The script is the one the program gives now, not an older one.
                given = subprocess.run([program, "--completion", "bash"], capture_output=True,
                                       text=True, check=True).stdout
                self.assertEqual(given, text)


if __name__ == "__main__":
    unittest.main(verbosity=2)
