"""velmar-upgrade as scripts and people run it: arguments, exit codes, streams, signals, --json,
--probe, --verify, --hex, against velmar-sim on 127.0.0.1."""
import binascii
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

UPGRADE, SIM, RELEASE_HEX = sys.argv[1:4]
del sys.argv[1:4]


def image_range(hex_path):
    """Start, length and CRC of a HEX file's image, computed here independently of the program."""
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


def hex_line(address, rtype, data):
    body = bytes([len(data), address >> 8, address & 0xFF, rtype]) + bytes(data)
    return ":" + (body + bytes([-sum(body) & 0xFF])).hex().upper() + "\n"


def small_release(records=40):
    """A release of `records` 16-byte records in the flash window, different from 2.0.1."""
    lines = [hex_line(0, 4, [0x1D, 0x00])]
    for i in range(records):
        lines.append(hex_line(i * 16, 0, [(i * 7 + j) & 0xFF for j in range(16)]))
    return lines + [hex_line(0, 1, [])]


class Simulator:
    """velmar-sim on a free port of 127.0.0.1; its summary is read when it ends."""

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
        counts = re.search(r"frames by command: (.*)", self.summary).group(1)
        self.frames = {name: int(n) for name, n in re.findall(r"([a-z-]+) (\d+)", counts)}
        self.started = "application started: yes" in self.summary


def upgrade(*args, timeout=120):
    return subprocess.run([UPGRADE, *args], capture_output=True, text=True, timeout=timeout)


def at(sim, *args):
    return ("--address", "127.0.0.1", "--port", sim.port, *args)


class CommandLine(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def write_hex(self, name, lines):
        path = os.path.join(self.tmp, name)
        with open(path, "w") as f:
            f.writelines(lines)
        return path

    def json_of(self, r):
        """stdout must hold exactly one JSON document, and nothing else."""
        try:
            return json.loads(r.stdout)
        except json.JSONDecodeError as e:
            self.fail(f"stdout is not one JSON document ({e}):\n{r.stdout}")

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

    def test_info_as_json_for_the_release_and_for_a_hex_file(self):
        small = self.write_hex("small.hex", small_release())
        for args, path, firmware in ((["--info", "--json"], RELEASE_HEX, {"version": "2.0.1"}),
                                     (["--info", "--json", "--hex", small], small, {"file": small})):
            with self.subTest(args=args):
                r = upgrade(*args)
                self.assertEqual(r.returncode, 0, r.stderr)
                info = self.json_of(r)
                start, length, crc = image_range(path)
                self.assertEqual(info["image"], {"start": start, "length": length, "crc": crc})
                for key, value in firmware.items():
                    self.assertEqual(info["firmware"][key], value)
                with open(path) as f:
                    self.assertEqual(info["records"], len(f.readlines()))

    def test_refusals_exit_64_with_a_message_and_send_nothing(self):
        broken = small_release()
        broken[3] = broken[3][:-3] + ("00" if broken[3][-3:-1] != "00" else "01") + "\n"
        bad = self.write_hex("bad.hex", broken)
        outside = self.write_hex("outside.hex", [hex_line(0, 4, [0x00, 0x10]), hex_line(0, 0, [1, 2]),
                                                 hex_line(0, 1, [])])
        cases = [
            (["--address", "1.2.3"], "not an IPv4 address"),
            (["--address", "256.1.1.1"], "not an IPv4 address"),
            (["--address", "velmar"], "not an IPv4 address"),
            (["--address", "0.0.0.0"], "cannot be a Velmar's address"),
            (["--address", "255.255.255.255"], "cannot be a Velmar's address"),
            (["--address", "224.0.0.1"], "cannot be a Velmar's address"),
            (["--address", "239.255.255.250"], "cannot be a Velmar's address"),
            (["--address", "240.0.0.1"], "cannot be a Velmar's address"),
            (["--port", "abc"], "--port: not a number: abc"),
            (["--port", "0"], "--port: not between 1 and 65535: 0"),
            (["--port", "70000"], "--port: not between 1 and 65535: 70000"),
            (["--tries", "0"], "--tries"),
            (["--tries", "11"], "--tries"),
            (["--resend-ms", "199"], "--resend-ms: not a number from 200 to 5000: 199"),
            (["--resend-ms", "5001"], "--resend-ms"),
            (["--hex", bad], f"{bad}:4: checksum"),
            (["--hex", outside], f"{outside}:2: data at 0x80100000 below the image window"),
            (["--hex", os.path.join(self.tmp, "missing.hex")], "missing.hex: cannot open file"),
            (["--probe", "--verify"], "excludes"),
            (["--checkpoint", "0"], "--checkpoint: not a number of frames from 1 to 100000: 0"),
            (["--checkpoint", "100001"], "--checkpoint: not a number of frames"),
            (["--checkpoint", "eight"], "--checkpoint: not a number of frames"),
            (["--checkpoint", "8", "--probe"], "excludes"),
            (["--checkpoint", "8", "--verify"], "excludes"),
            (["--resume", "--probe"], "excludes"),
            (["--resume", "--verify"], "excludes"),
            (["--resume", "--info"], "excludes"),
            (["--bogus"], "bogus"),
        ]
        with Simulator() as sim:
            for args, message in cases:
                with self.subTest(args=args):
                    # The simulator's address and port, unless the case gives its own.
                    given = [a for a in ("--address", "--port") if a in args]
                    where = [w for a, w in (("--address", "127.0.0.1"), ("--port", sim.port))
                             if a not in given for w in (a, w)]
                    r = upgrade(*where, *args)
                    self.assertEqual(r.returncode, 64, r.stdout + r.stderr)
                    self.assertIn(message, r.stderr)
                    self.assertEqual(r.stdout, "")
        self.assertEqual(sum(sim.frames.values()), 0, sim.summary)

    def test_help_names_every_exit_code(self):
        r = upgrade("--help")
        self.assertEqual(r.returncode, 0)
        for code in ("0 ", "1 ", "2 ", "64 ", "129 ", "130 ", "143 "):
            self.assertIn("  " + code, r.stdout)

    def test_version_names_the_program_and_the_embedded_firmware(self):
        r = upgrade("--version")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, r"^velmar-upgrade \d+\.\d+\.\d+\nembedded firmware 2\.0\.1 ")

    def test_upgrade_prints_one_json_document_and_the_log_on_stderr(self):
        with Simulator() as sim:
            r = upgrade(*at(sim, "--json"))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        report = self.json_of(r)
        self.assertIn("Programming Velmar with v2.0.1:\n", r.stderr)
        self.assertIn("  Verification successfull\n  Unit Rebooting...\nDevice disconnected.\n", r.stderr)
        # The terminal view drops the version line's line of one space.
        self.assertIn("Velmar Bootloader Version: 1.4\nProgramming", r.stderr)
        start, length, crc = image_range(RELEASE_HEX)
        self.assertEqual(report["outcome"], "verified")
        self.assertEqual(report["exit_code"], 0)
        self.assertEqual((report["address"], report["port"]), ("127.0.0.1", int(sim.port)))
        self.assertEqual(report["firmware"]["version"], "2.0.1")
        self.assertEqual(report["bootloader_version"], "1.4")
        self.assertEqual(report["image"], {"start": start, "length": length, "crc": crc})
        self.assertEqual(report["device_crc"], crc)
        self.assertIsNone(report["failed_at"])
        self.assertEqual(report["program_frames"], 2403)
        self.assertEqual(report["frames_sent"], sum(sim.frames.values()))
        self.assertEqual((report["program_tries"], report["resend_ms"]), (3, 500))
        self.assertGreater(report["seconds"]["program"], 0)
        self.assertGreater(report["rate"]["records_per_second"], 0)
        # The run ends when the upgrade has: no second's wait for the worker.
        self.assertLess(report["seconds"]["verify_and_start"], 0.8)
        self.assertTrue(sim.started, sim.summary)

    # (options of the simulator, exit code, log lines on stdout, message on stderr)
    FAILURES = [
        (("--wrong-crc",), 2, "  Verification failed!\n    Please try again.\n",
         "verification failed: the Velmar's CRC differs from the image's\n"
         "  The Velmar's flash was erased again.\n"
         "  It stays in bootloader mode: run velmar-upgrade again to recover it.\n"),
        (("--stop-after", "300"), 1,
         "No Response from the device. Operation failed\n"
         "  The Velmar stays in bootloader mode: press Upgrade to try again.\nDevice disconnected.\n",
         "while programming\n  The Velmar's flash is erased and partly written.\n"),
    ]

    def test_without_json_the_log_is_on_stdout_and_the_end_on_stderr(self):
        for sim_options, code, log, message in self.FAILURES:
            with self.subTest(sim=sim_options):
                with Simulator(*sim_options) as sim:
                    r = upgrade(*at(sim))
                self.assertEqual(r.returncode, code, r.stdout + r.stderr)
                self.assertIn(log, r.stdout)
                self.assertIn(message, r.stderr)
                self.assertNotIn("velmar-upgrade:", r.stdout)
                self.assertFalse(sim.started)

    def test_tries_and_resend_ms_set_the_streams_resends(self):
        # The device answers the version request, the erase and three frames, then goes silent:
        # the fourth frame is sent as often as the stream's tries say, that far apart (the tries
        # run out at the last send, so the gaps are one fewer than the tries).
        for args, tries, gap in (((), 3, 0.5), (("--tries", "2", "--resend-ms", "200"), 2, 0.2),
                                 (("--tries", "5", "--resend-ms", "250"), 5, 0.25)):
            with self.subTest(args=args):
                with Simulator("--stop-after", "5") as sim:
                    r = upgrade(*at(sim, "--json", *args))
                self.assertEqual(r.returncode, 1, r.stderr)
                report = self.json_of(r)
                self.assertEqual((report["program_tries"], report["resend_ms"]), (tries, int(gap * 1000)))
                self.assertEqual(sim.frames["program"], 3 + tries)
                self.assertGreaterEqual(report["seconds"]["program"], (tries - 1) * gap)
                self.assertLess(report["seconds"]["program"], tries * gap + 5)

    # (options of the simulator, of the upgrade, exit code, outcome, failed step)
    PROBES = [
        ((), ("--probe",), 0, "answered", None),
        ((), ("--verify",), 2, "differs", "CRC request"),
        (("--stop-after", "1"), ("--verify",), 1, "no-response", "CRC request"),
    ]

    def test_probe_and_verify_never_erase_program_or_start(self):
        for sim_options, args, code, outcome, step in self.PROBES:
            with self.subTest(args=args, sim=sim_options):
                with Simulator(*sim_options) as sim:
                    r = upgrade(*at(sim, "--json", *args))
                self.assertEqual(r.returncode, code, r.stdout + r.stderr)
                report = self.json_of(r)
                self.assertEqual((report["outcome"], report["failed_at"]), (outcome, step))
                self.assertEqual(report["bootloader_version"], "1.4")
                self.assertEqual(sim.frames["erase"] + sim.frames["program"] + sim.frames["run-app"], 0,
                                 sim.summary)
                self.assertEqual(sim.frames["read-crc"] > 0, "--verify" in args)

    def test_checkpoints_are_counted_in_the_log_and_the_json(self):
        for args, every, checked in (((), None, None), (("--checkpoint", "64"), 64, 38),
                                     (("--checkpoint", "1000"), 1000, 3)):
            with self.subTest(args=args):
                with Simulator() as sim:
                    r = upgrade(*at(sim, "--json", *args))
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                report = self.json_of(r)
                self.assertIsNone(report["resume"])
                self.assertEqual(report["program_frames"], 2403)
                if every is None:
                    self.assertIsNone(report["checkpoints"])
                    self.assertNotIn("Checkpoints", r.stderr)
                    self.assertEqual(sim.frames["read-crc"], 1)
                    continue
                # Before frames 64, 128, ... 2368 (or 1000 and 2000), and at the end.
                self.assertEqual(report["checkpoints"],
                                 {"every": every, "checked": checked, "jumps_back": 0, "frames_resent": 0})
                self.assertIn(f"\n  Checkpoints: {checked} checked, 0 jumps back, 0 frames sent again\n"
                              "  Programming completed\n", r.stderr)
                self.assertEqual(sim.frames["read-crc"], checked + 1)
                self.assertTrue(sim.started, sim.summary)

    def test_resume_after_an_interruption_sends_only_what_is_missing(self):
        with Simulator() as sim:
            first = subprocess.Popen([UPGRADE, *at(sim, "--json", "-q")], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
            for line in first.stderr:
                if "Re-Programing" in line:
                    break
            time.sleep(1.0)
            first.send_signal(signal.SIGINT)
            out, _ = first.communicate(timeout=30)
            self.assertEqual(first.returncode, 130)
            cut = json.loads(out)["program_frames"]
            self.assertGreater(cut, 10)
            self.assertLess(cut, 2400)
            r = upgrade(*at(sim, "--json", "--resume"))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        report = self.json_of(r)
        resume = report["resume"]
        # The interrupted run's last frame may or may not have reached the device.
        self.assertIn(resume["frame"], (cut - 1, cut))
        self.assertIn(f"  Resuming at frame {resume['frame']} of 2403 (0x{resume['address']:08X}): "
                      "the Velmar holds the frames before it.\n", r.stderr)
        self.assertLessEqual(resume["crc_requests"], 14)
        self.assertEqual(report["program_frames"], 2403 - resume["frame"])
        self.assertEqual(report["device_crc"], image_range(RELEASE_HEX)[2])
        self.assertEqual(sim.frames["erase"], 1)  # the first run's
        self.assertTrue(sim.started, sim.summary)

    def test_verify_matches_after_an_upgrade(self):
        with Simulator() as sim:
            self.assertEqual(upgrade(*at(sim, "--quiet")).returncode, 0)
            r = upgrade(*at(sim, "--verify"))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        crc = image_range(RELEASE_HEX)[2]
        self.assertIn(f"The Velmar holds v2.0.1: its CRC 0x{crc:04X}, the image's 0x{crc:04X}\n", r.stdout)
        self.assertEqual(sim.frames["erase"], 1)

    def test_hex_file_is_programmed_and_named_in_the_log(self):
        small = self.write_hex("small.hex", small_release())
        with Simulator() as sim:
            r = upgrade(*at(sim, "--json", "--hex", small))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        report = self.json_of(r)
        self.assertIn(f"Programming Velmar with {small}:\n", r.stderr)
        self.assertNotIn("v2.0.1", r.stderr)
        self.assertEqual(report["firmware"], {"version": None, "release_date": None, "file": small})
        self.assertEqual(report["device_crc"], image_range(small)[2])
        self.assertEqual(report["program_frames"], 4)  # 42 records, 11 a frame
        self.assertTrue(sim.started, sim.summary)

    def test_a_reader_that_leaves_early_never_stops_the_upgrade(self):
        # | head -1 leaves at once, | grep -m1 Erased as the stream starts, | jq -e never reads.
        for args, leave_after in (((), "Waiting"), ((), "Erased"), (("--json",), None)):
            with self.subTest(args=args, leave_after=leave_after):
                with Simulator() as sim:
                    proc = subprocess.Popen([UPGRADE, *at(sim, *args)], stdout=subprocess.PIPE,
                                            stderr=subprocess.DEVNULL, text=True)
                    if leave_after:
                        for line in proc.stdout:
                            if leave_after in line:
                                break
                    proc.stdout.close()
                    proc.wait(timeout=60)
                self.assertEqual(proc.returncode, 0)
                self.assertTrue(sim.started, sim.summary)

    # Mid-stream: the device is left partly written and says so; the exit code tells the signal.
    SIGNALS = [(signal.SIGINT, 130, "interrupted while programming\n"),
               (signal.SIGHUP, 129, "stopped while programming: the terminal was closed\n"),
               (signal.SIGTERM, 143, "terminated while programming\n")]

    def test_signals_stop_cleanly_and_say_what_the_device_is_left_with(self):
        for number, code, said in self.SIGNALS:
            with self.subTest(signal=number):
                with Simulator("--latency-ms", "2") as sim:
                    proc = subprocess.Popen([UPGRADE, *at(sim, "--json")], stdout=subprocess.PIPE,
                                            stderr=subprocess.PIPE, text=True)
                    for line in proc.stderr:
                        if "Re-Programing Unit" in line:
                            break
                    time.sleep(0.5)
                    t0 = time.monotonic()
                    proc.send_signal(number)
                    out, err = proc.communicate(timeout=20)
                    seconds = time.monotonic() - t0
                self.assertEqual(proc.returncode, code, err)
                self.assertLess(seconds, 3)
                report = json.loads(out)
                self.assertEqual((report["outcome"], report["exit_code"], report["failed_at"]),
                                 ("interrupted", code, "programming"))
                self.assertIn("velmar-upgrade: " + said, err)
                self.assertIn("partly written", err)
                self.assertIn("run velmar-upgrade again", err)
                self.assertIn("Device disconnected.\n", err)
                self.assertFalse(sim.started)

    def test_interrupt_before_the_device_answers_exits_130_promptly(self):
        with Simulator("--silent") as sim:
            proc = subprocess.Popen([UPGRADE, *at(sim)], stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True)
            time.sleep(0.5)
            t0 = time.monotonic()
            proc.send_signal(signal.SIGINT)
            err = proc.communicate(timeout=20)[1]
            self.assertEqual(proc.returncode, 130)
            self.assertLess(time.monotonic() - t0, 5)
            self.assertIn("Nothing was changed on the Velmar", err)

    def test_a_pc_with_no_way_to_the_device_is_told_at_once(self):
        # A network namespace of its own whose loopback is down: every send fails.
        if subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode != 0:
            self.skipTest("unshare -n is not permitted here")
        t0 = time.monotonic()
        r = subprocess.run(["unshare", "-n", UPGRADE, "--address", "127.0.0.1", "--json"],
                           capture_output=True, text=True, timeout=60)
        seconds = time.monotonic() - t0
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertLess(seconds, 3)  # 30 tries would take 6 s
        report = self.json_of(r)
        self.assertEqual((report["outcome"], report["failed_at"], report["cause"]),
                         ("no-response", "version request", "network unreachable"))
        self.assertEqual(report["frames_sent"], 1)
        self.assertIn("  This PC cannot reach 127.0.0.1: is it on the Velmar's network?\n", r.stderr)
        self.assertIn("velmar-upgrade: cannot reach 127.0.0.1:6234 at the version request\n"
                      "  Every send of it failed: network unreachable.\n", r.stderr)

    def test_a_network_lost_mid_upgrade_keeps_the_tries(self):
        # A namespace of its own where 127.0.0.1 becomes unreachable while the image streams:
        # unlike at the version request, every try is made, as a roaming Wi-Fi may come back.
        if subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode != 0:
            self.skipTest("unshare -n is not permitted here")
        script = f"""
            ip link set lo up && ip rule add pref 100 lookup local && ip rule del pref 0 || exit 90
            "{SIM}" --bind 127.0.0.1 --quiet --latency-ms 2 >/dev/null 2>&1 &
            sim=$!
            "{UPGRADE}" --address 127.0.0.1 --json >"{self.tmp}/out" 2>"{self.tmp}/err" &
            upgrade=$!
            until grep -q "Re-Programing Unit" "{self.tmp}/err"; do sleep 0.05; done
            sleep 0.5
            date +%s.%N >"{self.tmp}/lost"
            ip rule add pref 10 to 127.0.0.1 unreachable
            wait $upgrade
            echo $? >"{self.tmp}/rc"
            date +%s.%N >"{self.tmp}/ended"
            kill $sim
        """
        r = subprocess.run(["unshare", "-n", "sh", "-c", script], capture_output=True, text=True,
                           timeout=60)
        if r.returncode == 90:
            self.skipTest("ip rule is not permitted here")

        def read(name):
            with open(os.path.join(self.tmp, name)) as f:
                return f.read()

        self.assertEqual(read("rc").strip(), "1", read("err"))
        report = json.loads(read("out"))
        self.assertEqual((report["outcome"], report["failed_at"]), ("no-response", "programming"))
        self.assertGreaterEqual(report["send_failures"], 2)  # the frame's resends
        # Two resends 500 ms apart after the loss; stopping at the first failed send takes ms.
        self.assertGreaterEqual(float(read("ended")) - float(read("lost")), 0.9)
        self.assertIn("velmar-upgrade: no response from 127.0.0.1:6234 while programming\n"
                      "  The Velmar's flash is erased and partly written.\n", read("err"))

if __name__ == "__main__":
    unittest.main(verbosity=2)
