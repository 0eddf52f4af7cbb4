"""velmar-upgrade as a user runs it: arguments, exit codes, --info and --json, against velmar-sim."""
import binascii
import json
import re
import signal
import subprocess
import sys
import time
import unittest

UPGRADE, SIM, RELEASE_HEX = sys.argv[1:4]
del sys.argv[1:4]


def image_range(hex_path):
    """Start, length and CRC of the release's image, computed here independently of the program."""
    window, size, limit = 0x9D000000, 0x500000, 0x9FC00000
    image = bytearray(b"\xff" * size)
    lo, hi, base = None, None, 0
    with open(hex_path) as f:
        for line in f:
            rec = bytes.fromhex(line.strip()[1:])
            length, addr, rtype = rec[0], rec[1] << 8 | rec[2], rec[3]
            if rtype == 4:
                base = (rec[4] << 8 | rec[5]) << 16
            elif rtype == 0:
                mapped = (base + addr) | 0x80000000
                if mapped >= limit:
                    continue
                image[mapped - window:mapped - window + length] = rec[4:4 + length]
                lo = mapped if lo is None else min(lo, mapped)
                hi = mapped + length if hi is None else max(hi, mapped + length)
    start = lo & ~3
    end = (hi + 3) & ~3
    return start, end - start, binascii.crc_hqx(bytes(image[start - window:end - window]), 0)


class Simulator:
    def __init__(self, *options):
        self.proc = subprocess.Popen([SIM, "--bind", "127.0.0.1", "--port", "0", "--quiet", *options],
                                     stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        match = re.search(r"listening on 127\.0\.0\.1:(\d+)", line)
        assert match, line
        self.port = match.group(1)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.proc.send_signal(signal.SIGINT)
        self.summary = self.proc.communicate(timeout=10)[0]


def upgrade(*args, timeout=120):
    return subprocess.run([UPGRADE, *args], capture_output=True, text=True, timeout=timeout)


class CommandLine(unittest.TestCase):
    def test_info_gives_the_image_range_of_the_release(self):
        r = upgrade("--info")
        self.assertEqual(r.returncode, 0, r.stderr)
        info = dict(line.split(": ", 1) for line in r.stdout.splitlines())
        start, length, crc = image_range(RELEASE_HEX)
        self.assertEqual(info["firmware"], "2.0.1")
        self.assertEqual(info["release date"], "Apr 23, 2018")
        self.assertEqual(info["records"], "26430")
        self.assertEqual(info["frames"], "2403")
        self.assertEqual(int(info["image start"], 16), start)
        self.assertEqual(int(info["image length"]), length)
        self.assertEqual(int(info["image crc"], 16), crc)

    def test_bad_arguments_exit_64_with_a_message(self):
        for args in (["--address", "1.2.3"], ["--address", "256.1.1.1"], ["--address", "velmar"],
                     ["--port", "0"], ["--port", "70000"], ["--port", "x"], ["--bogus"]):
            with self.subTest(args=args):
                r = upgrade(*args)
                self.assertEqual(r.returncode, 64)
                self.assertTrue(r.stderr.strip())

    def test_help_names_every_exit_code(self):
        r = upgrade("--help")
        self.assertEqual(r.returncode, 0)
        for code in ("0 ", "1 ", "2 ", "64 ", "130 "):
            self.assertIn("  " + code, r.stdout)

    def test_upgrade_exits_0_and_reports_json(self):
        with Simulator() as sim:
            r = upgrade("--address", "127.0.0.1", "--port", sim.port, "--json")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("  Verification successfull\n  Unit Rebooting...\nDevice disconnected.\n", r.stdout)
        report = json.loads(r.stdout.strip().splitlines()[-1])
        self.assertEqual(report["outcome"], "verified")
        self.assertEqual(report["bootloader_version"], "1.4")
        self.assertEqual(report["program_frames"], 2403)
        self.assertGreater(report["seconds"]["program"], 0)
        self.assertIn("application started: yes", sim.summary)

    def test_wrong_crc_exits_2(self):
        with Simulator("--wrong-crc") as sim:
            r = upgrade("--address", "127.0.0.1", "--port", sim.port)
        self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
        self.assertIn("  Verification failed!\n    Please try again.\n", r.stdout)
        self.assertIn("application started: no", sim.summary)

    def test_interrupt_exits_130_promptly(self):
        with Simulator("--silent") as sim:
            proc = subprocess.Popen([UPGRADE, "--address", "127.0.0.1", "--port", sim.port],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            time.sleep(0.5)
            t0 = time.monotonic()
            proc.send_signal(signal.SIGINT)
            proc.communicate(timeout=20)
            self.assertEqual(proc.returncode, 130)
            self.assertLess(time.monotonic() - t0, 5)


if __name__ == "__main__":
    unittest.main(verbosity=2)
