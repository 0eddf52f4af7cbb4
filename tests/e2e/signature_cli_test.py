"""Signed firmware files through velmar-upgrade: keys made here with openssl, a signed file
upgraded against velmar-sim on 127.0.0.x, and every bad signature, key or missing signature
refused with exit 64 and its reason before a datagram is sent."""
import csv
import json
import os
import shutil
import subprocess
import tempfile
import unittest

# The command line's own helpers; importing them takes the same four arguments off argv.
from cli_test import (RELEASE_HEX, UPGRADE, Simulator, assert_refused, hex_line, sha256_of,
                      small_release, upgrade)


def openssl(*args, stdin=None):
    return subprocess.run(["openssl", *args], input=stdin, capture_output=True, check=True,
                          timeout=30).stdout


def make_key(folder, name, curve="prime256v1"):
    """A private key and its public key (PEM SubjectPublicKeyInfo); the public key's path and
    its fingerprint as openssl gives it: SHA-256 of the DER."""
    private = os.path.join(folder, name + ".key")
    public = os.path.join(folder, name + ".pem")
    openssl("ecparam", "-name", curve, "-genkey", "-noout", "-out", private)
    openssl("ec", "-in", private, "-pubout", "-out", public)
    der = openssl("pkey", "-pubin", "-in", public, "-outform", "DER")
    digest = subprocess.run(["sha256sum"], input=der, capture_output=True, check=True).stdout
    return private, public, digest.split()[0].decode()


def sign(private, path, out):
    openssl("dgst", "-sha256", "-sign", private, "-out", out, path)
    return out


class SignedFirmware(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()
        t = cls.tmp
        cls.key, cls.public, cls.fingerprint = make_key(t, "release")
        cls.other_key, cls.other_public, _ = make_key(t, "other")
        cls.hex = os.path.join(t, "small.hex")
        with open(cls.hex, "w") as f:
            f.writelines(small_release())
        cls.sig = sign(cls.key, cls.hex, cls.hex + ".sig")
        # The same release with one data byte changed (its checksum mended): a whole, valid
        # HEX file that is not the one signed.
        lines = small_release()
        record = bytearray.fromhex(lines[5][1:-3])
        cls.tampered = os.path.join(t, "tampered.hex")
        with open(cls.tampered, "w") as f:
            f.writelines(lines[:5] + [hex_line(record[1] << 8 | record[2], 0,
                                               [record[4] ^ 1, *record[5:]])] + lines[6:])
        # Saved again by Notepad: a byte-order mark before the same lines. Programmed the same,
        # but not the bytes that were signed.
        cls.notepad = os.path.join(t, "notepad.hex")
        with open(cls.notepad, "wb") as f, open(cls.hex, "rb") as original:
            f.write(b"\xef\xbb\xbf" + original.read())
        cls.release_sig = sign(cls.key, RELEASE_HEX, os.path.join(t, "release.sig"))
        cls.other_sig = sign(cls.other_key, cls.hex, os.path.join(t, "other.sig"))
        with open(cls.sig, "rb") as f:
            whole = f.read()
        cls.truncated = os.path.join(t, "truncated.sig")
        with open(cls.truncated, "wb") as f:
            f.write(whole[:-5])
        cls.not_a_key = os.path.join(t, "not-a-key.pem")
        with open(cls.not_a_key, "w") as f:
            f.write("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIPk release@bench\n")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def test_a_signed_file_upgrades_and_says_which_key_signed_it(self):
        report = os.path.join(self.tmp, "site.csv")
        lines = os.path.join(self.tmp, "site.jsonl")
        with Simulator(bind="127.0.0.7") as sim:
            r = upgrade("--address", "127.0.0.7", "--port", sim.port, "--json", "--quiet",
                        "--hex", self.hex, "--signature", self.sig, "--public-key", self.public,
                        "--report", report)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(sim.holds(self.hex), "")
        doc = json.loads(r.stdout)
        self.assertEqual(doc["outcome"], "verified")
        self.assertEqual(doc["firmware"]["sha256"], sha256_of(self.hex))
        self.assertEqual(doc["firmware"]["signature"], self.sig)
        self.assertEqual(doc["firmware"]["signed_by"], self.fingerprint)
        with open(report) as f:
            rows = list(csv.DictReader(f))
        # Its row before the erase and its row as it ended, both naming the key.
        self.assertEqual([(row["outcome"], row["signed_by"]) for row in rows],
                         [("upgrading", self.fingerprint), ("verified", self.fingerprint)])

        # A key configured once applies to every --hex file, and to every device of a fleet.
        env = dict(os.environ, VELMAR_PUBLIC_KEY=self.public)
        with Simulator(bind="127.0.0.8") as sim:
            r = subprocess.run([UPGRADE, "--address", "127.0.0.8", "--port", sim.port, "--json",
                                "--quiet", "--hex", self.hex, "--signature", self.sig,
                                "--skip-current", "--report", lines],
                               capture_output=True, text=True, timeout=120, env=env)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(sim.holds(self.hex), "")
        device = json.loads(r.stdout.splitlines()[0])
        self.assertEqual((device["outcome"], device["firmware"]["signed_by"]),
                         ("verified", self.fingerprint))
        with open(lines) as f:
            self.assertEqual(json.loads(f.readline())["signed_by"], self.fingerprint)

    def test_a_record_begun_without_the_signed_by_column_keeps_its_columns(self):
        old = os.path.join(self.tmp, "old.csv")
        header = ("address,port,outcome,failed_at,bootloader_version,firmware,sha256,start_utc,"
                  "end_utc,seconds,resends,jumps_back")
        with open(old, "w") as f:
            f.write(header + "\n127.0.0.2,6234,verified,,1.4,2.0.1,ab,,,,0,0\n")
        with Simulator(bind="127.0.0.11") as sim:
            r = upgrade("--address", "127.0.0.11", "--port", sim.port, "--quiet", "--hex",
                        self.hex, "--signature", self.sig, "--public-key", self.public,
                        "--report", old)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        with open(old) as f:
            rows = list(csv.reader(f))
        self.assertEqual(rows[0], header.split(","))
        self.assertEqual([len(row) for row in rows], [12, 12, 12, 12])
        self.assertEqual([row[:3] for row in rows[2:]], [["127.0.0.11", sim.port, "upgrading"],
                                                         ["127.0.0.11", sim.port, "verified"]])

    def test_info_says_whether_the_firmware_is_signed_and_by_which_key(self):
        r = upgrade("--info", "--hex", self.hex, "--signature", self.sig, "--public-key",
                    self.public)
        self.assertEqual(r.returncode, 0, r.stderr)
        info = dict(line.split(": ", 1) for line in r.stdout.splitlines())
        self.assertEqual(info["signed"], f"yes ({self.sig})")
        self.assertEqual(info["signed by"], self.fingerprint)
        for args in ([], ["--hex", self.hex]):
            with self.subTest(args=args):
                r = upgrade("--info", "--json", *args)
                self.assertEqual(r.returncode, 0, r.stderr)
                firmware = json.loads(r.stdout)["firmware"]
                self.assertEqual((firmware["signature"], firmware["signed_by"]), (None, None))
                self.assertIn("signed: no\n", upgrade("--info", *args).stdout)

    def test_bad_signatures_and_keys_are_refused_before_anything_is_sent(self):
        key = ["--public-key", self.public]
        cases = [
            (["--hex", self.tampered, "--signature", self.sig, *key],
             f"{self.tampered}: the signature {self.sig} does not verify with the key "
             f"{self.public} (sha256 {self.fingerprint})"),
            (["--hex", self.notepad, "--signature", self.sig, *key],
             f"{self.notepad}: the signature {self.sig} does not verify"),
            (["--hex", self.hex, "--signature", self.release_sig, *key],
             f"{self.hex}: the signature {self.release_sig} does not verify"),
            (["--hex", self.hex, "--signature", self.other_sig, *key],
             f"{self.hex}: the signature {self.other_sig} does not verify"),
            (["--hex", self.hex, "--signature", self.sig, "--public-key", self.other_public],
             f"{self.hex}: the signature {self.sig} does not verify with the key "
             f"{self.other_public}"),
            (["--hex", self.hex, "--signature", self.truncated, *key],
             f"--signature {self.truncated}: not a DER ECDSA signature"),
            (["--hex", self.hex, "--signature", self.sig, "--public-key", self.not_a_key],
             f"--public-key {self.not_a_key}: not a PEM public key"),
            (["--hex", self.hex, "--signature", self.sig, "--public-key", self.key],
             f"--public-key {self.key}: not a PEM public key"),
            (["--hex", self.hex, "--signature", self.sig + ".missing", *key],
             f"--signature {self.sig}.missing: cannot open file"),
            (["--hex", self.hex, "--signature", self.sig, "--public-key", self.tmp],
             f"--public-key {self.tmp}: cannot "),
            (["--hex", self.hex, *key], f"{self.hex}: no signature: --public-key needs"),
            (["--hex", self.hex, "--signature", self.sig], "no key to check it with"),
            (["--signature", self.sig, *key], "--signature: goes with --hex"),
        ]
        with Simulator(bind="127.0.0.9") as sim:
            where = ["--address", "127.0.0.9", "--port", sim.port]
            for args, message in cases:
                assert_refused(self, [*where, *args], message)
            # A key configured in the environment refuses an unsigned file, in every mode.
            os.environ["VELMAR_PUBLIC_KEY"] = self.public
            try:
                for mode in ([], ["--verify"], ["--info"], ["--address", "127.0.0.10"]):
                    assert_refused(self, [*where, "--hex", self.hex, *mode],
                                   f"{self.hex}: no signature: VELMAR_PUBLIC_KEY {self.public} "
                                   "accepts only firmware signed by its key")
                assert_refused(self, [*where, "--hex", self.tampered, "--signature", self.sig],
                               "does not verify")
                # The embedded release was built in: no key applies to it.
                r = upgrade("--info")
                self.assertEqual(r.returncode, 0, r.stderr)
            finally:
                del os.environ["VELMAR_PUBLIC_KEY"]
        self.assertEqual(sum(sim.frames.values()), 0, sim.summary)

    def test_sign_release_script_makes_a_signature_that_upgrades(self):
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                              "sign-release.sh")
        out = os.path.join(self.tmp, "by-script.sig")
        r = subprocess.run(["bash", script, self.key, self.hex, out], capture_output=True,
                           text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn(self.fingerprint, r.stdout)
        r = upgrade("--info", "--json", "--hex", self.hex, "--signature", out, "--public-key",
                    self.public)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(r.stdout)["firmware"]["signed_by"], self.fingerprint)


if __name__ == "__main__":
    unittest.main(verbosity=2)
