"""velmar-upgrade as scripts and people run it: arguments, exit codes, streams, signals, --json,
--probe, --verify, --hex, against velmar-sim on 127.0.0.1."""
import atexit
import binascii
import datetime
import fcntl
import hashlib
import json
import os
import pty
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unittest

UPGRADE, SIM, RELEASE_HEX, HEX2TABLE = sys.argv[1:5]
del sys.argv[1:5]
# The advice names the program as it was started, and a path is one word no line can break:
# run it by a short path, so the lines' widths do not depend on where the build lies.
_short = tempfile.mkdtemp(prefix="vu")
os.symlink(os.path.abspath(UPGRADE), os.path.join(_short, "velmar-upgrade"))
atexit.register(shutil.rmtree, _short, ignore_errors=True)
UPGRADE = os.path.join(_short, "velmar-upgrade")

# What a device holds after an upgrade is read the one way the soak and the network bench read
# it: everything a HEX file writes over erased flash, program flash and configuration area.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
from release_judge import flash_of_hex  # noqa: E402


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


def sha256_of(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def unwrapped(text):
    """A message wrapped within 80 columns as one line again: a break and the indent under it
    were a space."""
    return text.replace("\n  ", " ")


def assert_fits(test, text):
    """Every line of `text` within 80 columns, the last left free; only a word longer than a
    line (a long path) may stand alone past it."""
    for line in text.splitlines():
        if " " in line.strip():
            test.assertLessEqual(len(line), 79, text)


STAMP = re.compile(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3})Z (.*)")


def read_log(test, path, before, after):
    """The lines of a --log file without their stamps; each stamp must be UTC to the
    millisecond, in order, and within the runs that wrote them (a second either side)."""
    texts, last = [], None
    with open(path) as f:
        for line in f.read().splitlines():
            m = STAMP.fullmatch(line)
            test.assertTrue(m, line)
            stamp = datetime.datetime.strptime(m[1], "%Y-%m-%dT%H:%M:%S.%f").replace(
                tzinfo=datetime.timezone.utc).timestamp()
            test.assertGreaterEqual(stamp, before - 1, line)
            test.assertLessEqual(stamp, after + 1, line)
            test.assertGreaterEqual(stamp, last or stamp, line)
            last = stamp
            texts.append(m[2])
    return texts


def words(text):
    """What a text says, whatever its line breaks and indents."""
    return " ".join(text.split())


def assert_refused(test, args, message):
    """`args` end in exit 64 with `message` on stderr, and stdout empty; with --json added,
    stdout is one JSON document that names the same reason."""
    for json_asked in (False, True):
        with test.subTest(args=args, json=json_asked):
            r = upgrade(*args, *(["--json"] if json_asked else []))
            test.assertEqual(r.returncode, 64, r.stdout + r.stderr)
            # Within 80 columns like every other line; read again as one line at its breaks.
            assert_fits(test, r.stderr)
            stderr = unwrapped(r.stderr)
            test.assertIn(message, stderr)
            if not json_asked:
                test.assertEqual(r.stdout, "")
                continue
            try:
                doc = json.loads(r.stdout)
            except json.JSONDecodeError as e:
                test.fail(f"stdout is not one JSON document ({e}):\n{r.stdout}")
            test.assertEqual((doc["outcome"], doc["exit_code"]), ("refused", 64))
            test.assertIn(message.strip(), doc["reason"])
            test.assertIn("velmar-upgrade: " + doc["reason"] + "\n", stderr)


def hex_line(address, rtype, data):
    body = bytes([len(data), address >> 8, address & 0xFF, rtype]) + bytes(data)
    return ":" + (body + bytes([-sum(body) & 0xFF])).hex().upper() + "\n"


def small_release(records=40):
    """A release of `records` 16-byte records in the flash window, different from 2.0.1."""
    lines = [hex_line(0, 4, [0x1D, 0x00])]
    for i in range(records):
        lines.append(hex_line(i * 16, 0, [(i * 7 + j) & 0xFF for j in range(16)]))
    return lines + [hex_line(0, 1, [])]


def said(text):
    """A pattern of `text` as the command line prints it within 80 columns: each space between
    its words may be a line break and the next line's indent (after its device's address in a
    fleet's log)."""
    lead = len(text) - len(text.lstrip(" "))
    return re.escape(text[:lead]) + r"(?: |\n(?:[\d.]+:\d+: )? +)".join(
        re.escape(w) for w in text[lead:].split(" "))


def recover_command(text, head=""):
    """The command the advice after "to recover it, run" (or "them") gives, as a shell reads it
    pasted: its lines joined where one ends in the continuation mark. `head`: each line starts
    with it (a device's log lines)."""
    lines = text.split("\n")
    for i, line in enumerate(lines):
        if re.search(r"to recover (it|them), run$", line, re.I):
            words = []
            for follow in lines[i + 1:]:
                follow = follow[len(head):] if head and follow.startswith(head) else follow
                words.append(follow.strip().removesuffix("\\").strip())
                if not follow.endswith(" \\"):
                    return " ".join(words)
    return None


def sim_summary(sim, text):
    """velmar-sim's output with its summary's lines joined again: the summary wraps within 80
    columns, each line a long one goes on in indented four more than the summary's own."""
    summary = text[text.find("summary"):]
    for line in summary.splitlines():
        assert len(line) <= 79, f"a summary line past 80 columns:\n{summary}"
    return re.sub(r"\n {4,}", " ", text)


class Simulator:
    """velmar-sim on a free port of 127.0.0.1 (or `bind`, `port`); its summary is read when it
    ends."""

    def __init__(self, *options, bind="127.0.0.1", port="0"):
        fd, self.dump = tempfile.mkstemp(suffix=".hex")
        os.close(fd)
        os.unlink(self.dump)
        self.proc = subprocess.Popen([SIM, "--bind", bind, "--port", port, "--quiet",
                                      "--dump", self.dump, *options],
                                     stdout=subprocess.PIPE, text=True)
        self.bind = bind
        line = self.proc.stdout.readline()
        match = re.search(re.escape(bind) + r":(\d+)", line)
        assert match, line
        self.port = match.group(1)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.proc.send_signal(signal.SIGINT)
        self.summary = sim_summary(self, self.proc.communicate(timeout=10)[0])
        counts = re.search(r"frames by command: (.*)", self.summary).group(1)
        self.frames = {name: int(n) for name, n in re.findall(r"([a-z-]+) (\d+)", counts)}
        self.started = "application started: yes" in self.summary
        self.flash = flash_of_hex(self.dump) if os.path.exists(self.dump) else {}
        if os.path.exists(self.dump):
            os.unlink(self.dump)

    def holds(self, hex_path):
        """Empty when the device holds the whole release of hex_path and started it once;
        otherwise what differs."""
        want = flash_of_hex(hex_path)
        wrong = sorted(a for a in want.keys() | self.flash.keys()
                       if want.get(a, 0xFF) != self.flash.get(a, 0xFF))
        text = f"{len(wrong)} bytes differ, first at 0x{wrong[0]:08X}" if wrong else ""
        if self.frames.get("run-app") != 1:
            text += f"; started {self.frames.get('run-app')} times"
        return text

class Fleet:
    """velmar-sim with several devices on one free port; its summary is read when it ends."""

    def __init__(self, *options):
        self.proc = subprocess.Popen([SIM, "--port", "0", "--quiet", *options],
                                     stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        match = re.search(r"devices listening on port (\d+): ", line)
        assert match, line
        self.port = match.group(1)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.proc.send_signal(signal.SIGINT)
        self.summary = sim_summary(self, self.proc.communicate(timeout=10)[0])


def upgrade(*args, timeout=120):
    return subprocess.run([UPGRADE, *args], capture_output=True, text=True, timeout=timeout)


def at(sim, *args):
    return ("--address", "127.0.0.1", "--port", sim.port, *args)


def measured(command, timeout=20):
    """Runs `command`; returns (exit code, stderr, max RSS in KiB). GNU time measures it, since
    a child forked from this test would count this process's memory. A run that outlives
    `timeout` is killed and fails the test that asked."""
    with tempfile.NamedTemporaryFile() as rss:
        proc = subprocess.Popen(["/usr/bin/time", "-q", "-f", "%M", "-o", rss.name, *command],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                start_new_session=True)
        try:
            err = proc.communicate(timeout=timeout)[1].decode(errors="replace")
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()
            raise AssertionError(f"{command} still running after {timeout} s")
        rss.seek(0)
        return proc.returncode, err, int(rss.read().split()[-1])


class EndlessWriter:
    """A FIFO whose writer never stops: NUL bytes for as long as anyone reads."""

    def __init__(self, path):
        self.path = path
        os.mkfifo(path)
        self.proc = subprocess.Popen(["sh", "-c", 'exec cat /dev/zero > "$0"', path],
                                     stderr=subprocess.DEVNULL)

    def __enter__(self):
        return self.path

    def __exit__(self, *exc):
        self.proc.kill()
        self.proc.wait()
        os.unlink(self.path)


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
        self.assertEqual(info["sha256"], sha256_of(RELEASE_HEX))

    def test_info_as_json_for_the_release_and_for_a_hex_file(self):
        small = self.write_hex("small.hex", small_release())
        for args, path, firmware in ((["--info", "--json"], RELEASE_HEX, {"version": "2.0.1"}),
                                     (["--info", "--json", "--hex", small], small, {"file": small})):
            with self.subTest(args=args):
                r = upgrade(*args, "--sha256", sha256_of(path))
                self.assertEqual(r.returncode, 0, r.stderr)
                info = self.json_of(r)
                self.assertEqual(info["firmware"]["sha256"], sha256_of(path))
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
        small = self.write_hex("small.hex", small_release())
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
            (["--resend-ms", "5001"], "--resend-ms: not a number from 200 to 5000: 5001 (no command's "
             "answer is awaited longer than 5 s"),
            (["--sha256", "abc"], "--sha256: not a SHA-256 of 64 hex digits: abc"),
            (["--sha256", "0" * 63 + "g"], "--sha256: not a SHA-256 of 64 hex digits"),
            (["--sha256", "0" * 65], "--sha256: not a SHA-256 of 64 hex digits"),
            (["--sha256", "0" * 64], f"the embedded release 2.0.1: SHA-256 {sha256_of(RELEASE_HEX)}, "
             f"not the pinned {'0' * 64}"),
            (["--info", "--sha256", "AB" * 32], f"not the pinned {'ab' * 32}"),
            (["--hex", small, "--sha256", sha256_of(RELEASE_HEX)],
             f"{small}: SHA-256 {sha256_of(small)}, not the pinned {sha256_of(RELEASE_HEX)}"),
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
            (["--plain", "--checkpoint", "8"], "excludes"),
            (["--plain", "--resume"], "excludes"),
            (["--bogus"], "bogus"),
        ]
        with Simulator() as sim:
            for args, message in cases:
                with self.subTest(args=args):
                    # The simulator's address and port, unless the case gives its own.
                    given = [a for a in ("--address", "--port") if a in args]
                    where = [w for a, w in (("--address", "127.0.0.1"), ("--port", sim.port))
                             if a not in given for w in (a, w)]
                    assert_refused(self, [*where, *args], message)
        self.assertEqual(sum(sim.frames.values()), 0, sim.summary)

    def test_upgrade_without_scan_is_refused_and_sends_nothing(self):
        # --upgrade means "upgrade what the scan found": taken alone it would upgrade the
        # --address device, the listed ones, or the default 192.168.1.3.
        with Simulator() as sim:
            listed = os.path.join(self.tmp, "listed.txt")
            with open(listed, "w") as f:
                f.write(f"127.0.0.1:{sim.port}\n")
            for args in (["--address", "127.0.0.1", "--port", sim.port],
                         ["--address", f"127.0.0.1:{sim.port}", "--address", f"127.0.0.2:{sim.port}"],
                         ["--addresses", listed]):
                with self.subTest(args=args):
                    assert_refused(self, [*args, "--upgrade"], "--upgrade requires --scan")
        self.assertEqual(sum(sim.frames.values()), 0, sim.summary)

    # (option, the largest value its help gives, the JSON key that echoes it, the refusal of
    # one more)
    LARGEST = [("--tries", 10, "program_tries", "--tries: not a number from 1 to 10: 11"),
               ("--resend-ms", 5000, "resend_ms", "--resend-ms: not a number from 200 to 5000: 5001"),
               ("--port", 65535, "port", "--port: not between 1 and 65535: 65536"),
               ("--jobs", 256, None, "--jobs: not a number from 1 to 256: 257")]

    def test_each_number_options_largest_value_is_taken_and_one_more_refused(self):
        # A device on the highest port, outside the range the system hands out for port 0.
        with Simulator(bind="127.0.0.77", port="65535") as high, Simulator() as sim:
            for option, largest, key, _ in self.LARGEST:
                with self.subTest(option=option, value=largest):
                    device = high if option == "--port" else sim
                    r = upgrade("--address", device.bind, "--port", device.port, "--probe", "--json",
                                *([] if option == "--port" else [option, str(largest)]))
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                    report = self.json_of(r)
                    self.assertEqual(report["outcome"], "answered")
                    if key:
                        self.assertEqual(report[key], largest)
        self.assertGreaterEqual(high.frames["version"], 1, high.summary)
        with Simulator() as sim:
            for option, largest, _, refusal in self.LARGEST:
                with self.subTest(option=option, value=largest + 1):
                    port = [] if option == "--port" else ["--port", sim.port]
                    assert_refused(self, ["--address", "127.0.0.1", *port, option, str(largest + 1)],
                                   refusal)
        self.assertEqual(sum(sim.frames.values()), 0, sim.summary)

    def test_tries_alone_fixes_the_resends_and_keeps_the_checkpoints(self):
        small = self.write_hex("small.hex", small_release())
        with Simulator() as sim:
            r = upgrade(*at(sim, "--json", "--hex", small, "--tries", "4"))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        report = self.json_of(r)
        # Its own count, the plain delay beside it, and no resend timed from the answers.
        self.assertEqual((report["program_tries"], report["resend_ms"], report["resend_timing"]),
                         (4, 500, {"kind": "fixed"}))
        self.assertEqual(report["checkpoints"]["every"], 64)
        self.assertEqual(sim.holds(small), "")

    def test_help_names_every_exit_code(self):
        r = upgrade("--help")
        self.assertEqual(r.returncode, 0)
        for code in ("0 ", "1 ", "2 ", "64 ", "129 ", "130 ", "143 "):
            self.assertIn("  " + code, r.stdout)

    def test_both_programs_help_fits_an_80_column_terminal(self):
        for program in (UPGRADE, SIM):
            r = subprocess.run([program, "--help"], capture_output=True, text=True, timeout=20)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("--address" if program == UPGRADE else "--bind", r.stdout)
            for line in r.stdout.splitlines():
                self.assertLessEqual(len(line), 80, f"{os.path.basename(program)}: {line}")

    def test_help_reads_as_words_and_a_mistyped_option_names_the_one_meant(self):
        for program, name, meant in ((UPGRADE, "velmar-upgrade", "--address"), (SIM, "velmar-sim", "--bind")):
            with self.subTest(program=name):
                r = subprocess.run([program, "--help"], capture_output=True, text=True, timeout=20)
                self.assertEqual(r.returncode, 0, r.stderr)
                # Its own name, however it was run; no parser types, ranges or rule tags.
                self.assertIn(f"\nUsage: {name} [OPTIONS]\n", r.stdout)
                self.assertNotRegex(r.stdout, r"\b(INT|UINT|FLOAT|TEXT)\b| in \[|Excludes:|Needs:")
                typo = meant[:3] + meant[4:]  # one letter left out
                r = subprocess.run([program, typo, "127.0.0.1"], capture_output=True, text=True,
                                   timeout=20)
                self.assertEqual(r.returncode, 64, r.stderr)
                self.assertIn(f"{name}: no option {typo}: did you mean {meant}?\n", r.stderr)
                r = subprocess.run([program, "-V"], capture_output=True, text=True, timeout=20)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertTrue(r.stdout.startswith(f"{name} "), r.stdout)

    def test_version_names_the_program_and_the_embedded_firmware(self):
        r = upgrade("--version")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, r"^velmar-upgrade \d+\.\d+\.\d+\nembedded firmware 2\.0\.1 ")

    def test_upgrade_prints_one_json_document_and_the_log_on_stderr(self):
        with Simulator() as sim:
            # A pinned digest in capitals is the same digest.
            r = upgrade(*at(sim, "--json", "--plain", "--sha256", sha256_of(RELEASE_HEX).upper()))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        report = self.json_of(r)
        self.assertEqual(report["firmware"]["sha256"], sha256_of(RELEASE_HEX))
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
        self.assertEqual(report["resend_timing"], {"kind": "fixed"})
        self.assertGreater(report["seconds"]["program"], 0)
        self.assertGreater(report["rate"]["records_per_second"], 0)
        # The run ends when the upgrade has: no second's wait for the worker.
        self.assertLess(report["seconds"]["verify_and_start"], 0.8)
        self.assertEqual(sim.holds(RELEASE_HEX), "")

    # (options of the simulator, exit code, log lines on stdout, message on stderr)
    FAILURES = [
        (("--wrong-crc",), 2, "  Verification failed!\n    Please try again.\n",
         "verification failed: the Velmar's CRC differs from the image's\n"
         "  The Velmar's flash was erased again. It stays in bootloader mode.\n  To recover it, run\n"),
        (("--stop-after", "300"), 1,
         "No Response from the device. Operation failed\n"
         "  The Velmar stays in bootloader mode; to recover it, run\n",
         "while programming\n  The Velmar's flash is erased and partly written. It stays in "
         "bootloader mode.\n  To recover it, run\n"),
    ]

    def test_without_json_the_log_is_on_stdout_and_the_end_on_stderr(self):
        for sim_options, code, log, message in self.FAILURES:
            with self.subTest(sim=sim_options):
                with Simulator(*sim_options) as sim:
                    r = upgrade(*at(sim))
                self.assertEqual(r.returncode, code, r.stdout + r.stderr)
                self.assertIn(log, r.stdout)
                self.assertRegex(r.stderr, said(message))
                # The command to type names this device, its port and --resume; the log gives
                # it too, before its last line.
                command = f"{UPGRADE} --address 127.0.0.1:{sim.port} --resume"
                self.assertEqual(recover_command(r.stderr), command)
                if "stays in bootloader mode" in log:
                    self.assertEqual(recover_command(r.stdout), command)
                self.assertTrue(r.stdout.endswith("Device disconnected.\n"), r.stdout)
                self.assertNotIn("velmar-upgrade:", r.stdout)
                self.assertNotIn("press Upgrade", r.stdout + r.stderr)  # the window's button
                self.assertFalse(sim.started)

    def test_log_keeps_what_the_person_reads_each_line_stamped_whatever_the_view(self):
        path = os.path.join(self.tmp, "bench.log")
        before = time.time()
        # A device that writes a frame in a millisecond: its stream lasts long enough for the
        # progress to be looked at in most of its tenths (a fast one's is over in a few looks).
        with Simulator("--write-ms", "1") as sim:
            plain = upgrade(*at(sim, "--log", path))
            quiet = upgrade(*at(sim, "--log", path, "--json", "--quiet"))
        after = time.time()
        self.assertEqual((plain.returncode, quiet.returncode), (0, 0), plain.stderr + quiet.stderr)
        lines = read_log(self, path, before, after)
        # Two runs appended, each from the command as given to its exit code.
        starts = [i for i, line in enumerate(lines) if line.startswith("velmar-upgrade 2.0.1: ")]
        self.assertEqual(len(starts), 2, lines)
        first, second = lines[:starts[1]], lines[starts[1]:]
        self.assertEqual(first[0], f"velmar-upgrade 2.0.1: velmar-upgrade --address 127.0.0.1 "
                                   f"--port {sim.port} --log {path}")
        self.assertEqual((first[-1], second[-1]), ("velmar-upgrade: exit 0",) * 2)
        device = f"127.0.0.1:{sim.port}: "
        ours = [line[len(device):] for line in first if line.startswith(device)]
        # The device's log, word for word as stdout shows it, with the stream's progress.
        progress = [line for line in ours if line.startswith("progress: ")]
        self.assertEqual(words("\n".join(line for line in ours if line not in progress)),
                         words(plain.stdout))
        self.assertGreaterEqual(len(progress), 5, progress)
        done = [int(re.match(r"progress: (\d+)/(\d+) records", line)[1]) for line in progress]
        self.assertEqual(done, sorted(done))
        self.assertRegex(progress[-1], r"progress: (\d+)/\1 records \(100%\)")
        # The last words as stderr has them, on one line.
        self.assertEqual(first[-2], plain.stderr.replace("\n  ", " ").splitlines()[-1])
        self.assertRegex(first[-2], f"^velmar-upgrade: verified 127\\.0\\.0\\.1:{sim.port} in ")
        # --json and --quiet change the person's view, not the record: the same lines, but for
        # the command, the times taken and how far each tenth's figure reached.
        def shape(run):
            return [re.sub(r"\d+", "#", line) for line in run[1:]
                    if not line.startswith(device + "progress: ")]
        self.assertEqual(shape(second), shape(first))

    def test_a_failed_run_logs_the_command_that_recovers_it_on_one_line(self):
        path = os.path.join(self.tmp, "bench.log")
        with Simulator("--stop-after", "300") as sim:
            r = upgrade(*at(sim, "--log", path, "--quiet"))
        self.assertEqual(r.returncode, 1, r.stderr)
        lines = read_log(self, path, 0, time.time())
        # The run that recovers it keeps the bench's log.
        command = f"{UPGRADE} --address 127.0.0.1:{sim.port} --log {path} --quiet --resume"
        self.assertEqual(recover_command(r.stderr), command)
        device = f"127.0.0.1:{sim.port}: "
        # The device's own advice and the last words each give it whole on the line after.
        for head in (device + "  The Velmar stays in bootloader mode; to recover it, run",
                     "  To recover it, run"):
            self.assertIn(head, lines)
            self.assertEqual(lines[lines.index(head) + 1].removeprefix(device), "    " + command)
        self.assertEqual(lines[-1], "velmar-upgrade: exit 1")

    def test_log_is_refused_as_the_report_is_and_a_dry_run_writes_none(self):
        folder = os.path.join(self.tmp, "folder")
        os.mkdir(folder)
        missing = os.path.join(self.tmp, "no-dir", "bench.log")
        for path, words_said in [
                (missing, f"--log: cannot open {missing}: No such file or directory"),
                ("/dev/null", "--log: /dev/null is no regular file: the log must be a file that "
                              "keeps it"),
                (folder, f"--log: {folder} is no regular file: the log must be a file that keeps "
                         "it")]:
            for dry in ([], ["--dry-run"]):
                assert_refused(self, ["--address", "127.0.0.1", "--log", path, *dry], words_said)
        assert_refused(self, ["--info", "--log", os.path.join(self.tmp, "i.log")],
                       "--log: goes with a run that reaches a device, not with --info")
        path = os.path.join(self.tmp, "bench.log")
        with Simulator() as sim:
            dry = upgrade(*at(sim, "--dry-run", "--log", path))
            refused = upgrade(*at(sim, "--log", path, "--sha256", "0" * 64))
        self.assertEqual((dry.returncode, refused.returncode), (0, 64), dry.stderr + refused.stderr)
        self.assertFalse(os.path.exists(path), "a dry run or a refused run made the log")
        self.assertEqual(sim.frames["erase"], 0, sim.summary)

    def test_tries_and_resend_ms_set_the_streams_resends(self):
        # The device answers the version request, the erase and three frames, then goes silent:
        # the fourth frame is sent as often as the stream's tries say, that far apart (the tries
        # run out at the last send, so the gaps are one fewer than the tries).
        for args, tries, gap in ((("--plain",), 3, 0.5), (("--plain", "--tries", "2", "--resend-ms", "200"), 2, 0.2),
                                 (("--plain", "--tries", "5", "--resend-ms", "250"), 5, 0.25)):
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
        # A dry run's device that would be upgraded got what was asked: every check.
        ((), ("--dry-run",), 0, "would-upgrade", None),
        ((), ("--dry-run", "--resume", "--skip-current"), 0, "would-upgrade", None),
        (("--stop-after", "1"), ("--dry-run",), 1, "no-response", "CRC request"),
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
                self.assertEqual(sim.frames["read-crc"] > 0, "--probe" not in args)
                self.assertEqual(report["mode"], "dry-run" if "--dry-run" in args else args[0][2:])
                # Nothing was streamed: the resends are told as the run was given them, timed.
                self.assertEqual((report["program_tries"], report["resend_timing"]["kind"]),
                                 (None, "adaptive"))

    def test_a_dry_run_checks_everything_a_run_would_and_changes_nothing(self):
        report = os.path.join(self.tmp, "site.csv")
        with Simulator() as sim:
            upgraded = upgrade(*at(sim, "--quiet"))
            again = upgrade(*at(sim, "--dry-run", "--json", "--report", report,
                                "--sha256", sha256_of(RELEASE_HEX)))
            wrong = upgrade(*at(sim, "--dry-run", "--sha256", "0" * 64))
        self.assertEqual(upgraded.returncode, 0, upgraded.stderr)
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertEqual(json.loads(again.stdout)["outcome"], "current")
        self.assertIn("velmar-upgrade: dry run: every check passed; nothing was erased.\n"
                      f"  127.0.0.1:{sim.port} (bootloader 1.4) already holds this firmware.\n",
                      again.stderr)
        self.assertFalse(os.path.exists(report), "a dry run made the report file")
        self.assertEqual(wrong.returncode, 64, wrong.stderr)
        self.assertIn("not the pinned", unwrapped(wrong.stderr))
        # The upgrade's one erase and start; the dry runs asked the version and the CRC alone.
        self.assertEqual((sim.frames["erase"], sim.frames["run-app"]), (1, 1), sim.summary)

    def test_checkpoints_are_counted_in_the_log_and_the_json(self):
        # A resend pauses the stream for a checkpoint of its own, and on a loaded machine a timed
        # resend may fire while the answer is on its way: the fixed, long delay keeps the count
        # to the checkpoints the spacing asks for.
        slow = ("--resend-ms", "2000")
        for args, every, checked in ((("--plain",), None, None),
                                     (("--checkpoint", "64", *slow), 64, 39),
                                     (("--checkpoint", "1000", *slow), 1000, 4)):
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
                # Before frames 64, 128, ... 2368 (or 1000 and 2000), before the last frame (it
                # writes the configuration words, held only on its own answer), and at the end;
                # fixed resends send one frame at a time.
                self.assertEqual(report["flow"]["frames_in_flight"], 1, report["flow"])
                self.assertEqual(report["checkpoints"],
                                 {"every": every, "checked": checked, "jumps_back": 0, "frames_resent": 0})
                self.assertIn(f"\n  Checkpoints: {checked} checked, 0 jumps back, 0 frames sent again\n"
                              "  Programming completed\n", r.stderr)
                # The small range's request that earned them, the checkpoints, the configuration
                # words' own (no CRC of the range sees them) and the final.
                flow = report["flow"]
                self.assertTrue(flow["checked"], flow)
                self.assertEqual(flow["config_requests"], 1)
                self.assertEqual(sim.frames["read-crc"],
                                 flow["probe_requests"] + checked + flow["config_requests"] + 1)
                self.assertEqual(sim.holds(RELEASE_HEX), "")

    def test_plain_is_the_windows_flow_on_the_wire_and_the_default_the_robust_one(self):
        with Simulator() as sim:
            r = upgrade(*at(sim, "--json", "--plain"))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        # Exactly the window's datagrams: one each of version, erase, CRC and start, each frame once.
        self.assertEqual(sim.frames, {"version": 1, "erase": 1, "program": 2403, "read-crc": 1,
                                      "run-app": 1, "unknown": 0}, sim.summary)
        self.assertIsNone(self.json_of(r)["checkpoints"])
        with Simulator("--loss-in", "0.02", "--loss-out", "0.02", "--seed", "4") as sim:
            r = upgrade(*at(sim, "--json"))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        report = self.json_of(r)
        self.assertEqual(sim.holds(RELEASE_HEX), "")
        self.assertEqual(report["checkpoints"]["every"], 64)
        self.assertEqual((report["program_tries"], report["resend_ms"]), (None, None))
        timing = report["resend_timing"]
        self.assertEqual((timing["kind"], timing["floor_ms"], timing["ceiling_ms"], timing["fell_back_to_plain"]),
                         ("adaptive", 5, 1000, False))
        self.assertGreater(timing["answers_measured"], 2000)
        self.assertGreater(report["resends"], 0)
        # About 100 exchanges lost, each costing a wait of milliseconds, not 500 ms.
        self.assertLess(report["seconds"]["program"], 40)
        # Clean, the checkpoints matching: frames in flight, and the whole release on the unit.
        with Simulator() as sim:
            r = upgrade(*at(sim, "--json"))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        report = self.json_of(r)
        self.assertEqual(sim.holds(RELEASE_HEX), "")
        self.assertGreater(report["flow"]["frames_in_flight"], 1, report["flow"])
        self.assertLessEqual(report["flow"]["frames_in_flight"], 16, report["flow"])
        self.assertEqual(sim.frames["run-app"], 1, sim.summary)
        # --resend-ms alone fixes the resends; the checkpoints stay.
        with Simulator() as sim:
            r = upgrade(*at(sim, "--json", "--resend-ms", "200"))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        report = self.json_of(r)
        self.assertEqual((report["program_tries"], report["resend_ms"], report["resend_timing"]),
                         (3, 200, {"kind": "fixed"}))
        self.assertEqual(report["checkpoints"]["every"], 64)

    def test_a_device_gone_mid_stream_is_not_given_the_plain_flow(self):
        # Version, erase and three frames answered, then silence: the fourth frame's timed
        # sends for 1.5 s (3 at the initial 250 ms wait, 9 from the 5 ms floor on), the
        # checkpoint's CRC request over the whole 10 s of its three tries 5 s apart, sent again
        # at doubling waits from the frames' wait on, and no second stream, since the frames
        # went unanswered too.
        with Simulator("--stop-after", "5") as sim:
            r = upgrade(*at(sim, "--json"), timeout=60)
        self.assertEqual(r.returncode, 1, r.stderr)
        report = self.json_of(r)
        self.assertEqual((report["outcome"], report["failed_at"]), ("no-response", "programming"))
        self.assertFalse(report["resend_timing"]["fell_back_to_plain"])
        self.assertGreaterEqual(sim.frames["read-crc"], 3, sim.summary)
        self.assertLessEqual(sim.frames["read-crc"], 6, sim.summary)
        self.assertGreaterEqual(report["seconds"]["total"], 1.5 + 10, report["seconds"])
        self.assertGreaterEqual(sim.frames["program"], 3 + 3, sim.summary)
        self.assertLessEqual(sim.frames["program"], 3 + 9, sim.summary)
        self.assertNotIn("did not answer a checkpoint", r.stderr)

    def test_the_default_drops_the_pass_pause_only_for_a_device_that_keeps_up(self):
        def median_gap(sim):
            found = re.search(r"program frame gaps: \d+, min [\d.]+ ms, median under ([\d.]+) ms",
                              sim.summary)
            self.assertIsNotNone(found, sim.summary)
            return float(found[1])
        # A device that answers at once earns it at the first checkpoints: most frames follow
        # their answers without the 1 ms pause, and the flash holds the release. --plain, the
        # window's wire, keeps the pause between every two frames on the same device.
        gaps = {}
        for options in ((), ("--plain",)):
            with Simulator() as sim:
                r = upgrade(*at(sim, "--json", "-q", *options))
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(sim.holds(RELEASE_HEX), "")
            self.assertTrue(sim.started)
            gaps[options] = median_gap(sim)
        self.assertLess(gaps[()], 1.0, gaps)
        self.assertGreaterEqual(gaps[("--plain",)], 1.0, gaps)
        # A device that takes 3 ms to write a frame answers after the pause: it sets the pace.
        # It drops what comes while it writes, so two frames in flight fail each time they are
        # tried, a few times a run: never wider, each try repaired from its checkpoint.
        with Simulator("--write-ms", "3", "--busy", "drop") as sim:
            r = upgrade(*at(sim, "--json", "-q"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sim.holds(RELEASE_HEX), "")
        report = self.json_of(r)
        self.assertEqual(report["flow"]["frames_in_flight"], 2, r.stdout)
        self.assertLessEqual(report["resends"], 4, r.stdout)
        self.assertLessEqual(report["checkpoints"]["jumps_back"], 4, r.stdout)
        # Seeded loss and duplicates: every frame the device missed is sent again, the whole
        # release, started once.
        with Simulator("--seed", "3", "--loss-in", "0.02", "--loss-out", "0.02",
                       "--duplicate", "0.01") as sim:
            r = upgrade(*at(sim, "--json", "-q"), timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sim.holds(RELEASE_HEX), "")
        self.assertTrue(sim.started)

    def test_resume_after_an_interruption_sends_only_what_is_missing(self):
        # A device that writes a frame in a millisecond: its stream still runs a second after
        # it began, however fast the host sends.
        with Simulator("--write-ms", "1") as sim:
            first = subprocess.Popen([UPGRADE, *at(sim, "--json", "-q")], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
            for line in first.stderr:
                if "Re-Programing" in line:
                    break
            time.sleep(1.0)
            first.send_signal(signal.SIGINT)
            out, err = first.communicate(timeout=30)
            self.assertEqual(first.returncode, 130)
            cut = json.loads(out)["program_frames"]
            self.assertGreater(cut, 10)
            self.assertLess(cut, 2400)
            # The command the advice gives, pasted into a shell as it stands.
            command = recover_command(err)
            self.assertEqual(command, f"{UPGRADE} --address 127.0.0.1:{sim.port} --json -q --resume")
            r = subprocess.run(["sh", "-c", command], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        report = self.json_of(r)
        resume = report["resume"]
        # The interrupted run's last frame may or may not have reached the device.
        self.assertIn(resume["frame"], (cut - 1, cut))
        self.assertRegex(r.stderr, said(f"  Resuming at frame {resume['frame']} of 2403 "
                                        f"(0x{resume['address']:08X}): the Velmar holds the "
                                        "frames before it.\n"))
        # The range's first word, the search, and the erased tail to the flash window's end.
        self.assertLessEqual(resume["crc_requests"], 16)
        # The base record in force goes first, on its own, then the frames from there on.
        self.assertEqual(report["program_frames"], 1 + 2403 - resume["frame"])
        self.assertEqual(report["device_crc"], image_range(RELEASE_HEX)[2])
        self.assertEqual(sim.frames["erase"], 1)  # the first run's
        self.assertEqual(sim.holds(RELEASE_HEX), "")

    def test_verify_matches_after_an_upgrade(self):
        with Simulator() as sim:
            self.assertEqual(upgrade(*at(sim, "--quiet")).returncode, 0)
            r = upgrade(*at(sim, "--verify"))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        crc = image_range(RELEASE_HEX)[2]
        self.assertIn(f"The Velmar holds v2.0.1: its CRC 0x{crc:04X}, the image's 0x{crc:04X}\n", r.stdout)
        self.assertEqual(sim.frames["erase"], 1)

    def test_a_verified_run_ends_with_its_verdict_not_with_the_window_s_disconnect(self):
        crc = image_range(RELEASE_HEX)[2]
        with Simulator() as sim:
            r = upgrade(*at(sim, "--quiet"))
            v = upgrade(*at(sim, "--verify"))
            p = upgrade(*at(sim, "--probe"))
        where = f"127.0.0.1:{sim.port}"
        for run, verdict in [
                (r, f"velmar-upgrade: verified {where} in [\\d.]+ s: the Velmar holds v2\\.0\\.1 "
                    f"\\(its CRC 0x{crc:04X} over the image range\\); the start command was sent\n$"),
                (v, f"velmar-upgrade: verified {where} in [\\d.]+ s: the Velmar holds v2\\.0\\.1 "
                    f"\\(its CRC 0x{crc:04X} over the image range\\); nothing was erased or "
                    "started\n$"),
                (p, f"velmar-upgrade: {where} answered in [\\d.]+ s: bootloader 1\\.4; nothing was "
                    "erased\n$")]:
            self.assertEqual(run.returncode, 0, run.stderr)
            # The last word on stderr, wrapped within 80 columns; the log on stdout is the
            # window's to its last line.
            self.assertRegex(run.stderr.replace("\n  ", " "), verdict)
            self.assertTrue(all(len(line) <= 79 for line in run.stderr.splitlines()), run.stderr)
            self.assertTrue(run.stdout.endswith("Device disconnected.\n"), run.stdout)

    def test_a_device_that_never_answers_and_an_empty_scan_say_what_to_check(self):
        with Simulator("--silent") as sim:
            r = upgrade(*at(sim))
            scan = upgrade("--scan", "127.0.0.0/30", "--port", sim.port)
        self.assertEqual((r.returncode, scan.returncode), (1, 1), r.stderr + scan.stderr)
        for run in (r, scan):
            self.assertRegex(run.stderr, said(
                "  Check that the Velmar runs in bootloader mode: started while holding F1 & F2 "
                "(hotspot mode, address 192.168.1.3) or F1 & F3 (client mode, its address on your "
                f"network); that this PC is on the Velmar's network; and that no firewall drops UDP "
                f"on port {sim.port}.\n"))
        self.assertIn(f"velmar-upgrade: no response from 127.0.0.1:{sim.port} at the version "
                      "request\n", r.stderr)
        self.assertFalse(sim.started)

    def test_a_verify_that_differs_gives_the_command_that_puts_this_firmware_on(self):
        small = self.write_hex("small.hex", small_release())
        with Simulator() as sim:
            self.assertEqual(upgrade(*at(sim, "--quiet", "--hex", small)).returncode, 0)
            r = upgrade(*at(sim, "--verify", "-q"))
            self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
            self.assertIn("velmar-upgrade: the Velmar does not hold this firmware\n", r.stderr)
            self.assertRegex(r.stderr, said("  If it should, check that the firmware named is the "
                                            "release it was given.\n  To put this one on it, run\n"))
            command = recover_command(r.stderr.replace("To put this one on it, run",
                                                       "to recover it, run"))
            self.assertEqual(command, f"{UPGRADE} --address 127.0.0.1:{sim.port} -q")
            typed = subprocess.run(["sh", "-c", command], capture_output=True, text=True, timeout=60)
        self.assertEqual(typed.returncode, 0, typed.stderr)
        # The whole release in flash; started once by each of the two upgrades.
        self.assertEqual(sim.holds(RELEASE_HEX), "; started 2 times")

    def ctrl_c_on_a_terminal(self, sim, wait_for, after_s):
        """Runs an upgrade of `sim` on a terminal of 80 columns, as a person does: types Ctrl-C
        `after_s` seconds after `wait_for` shows, and returns what the screen then shows (the
        terminal's own ^C included) and everything written to it."""
        master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
        proc = subprocess.Popen([UPGRADE, *at(sim)], stdin=slave, stdout=slave, stderr=slave,
                                start_new_session=True,
                                preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
        os.close(slave)
        written, typed_at = b"", None
        while True:
            ready = select.select([master], [], [], 0.05)[0]
            if typed_at is None and wait_for.encode() in written:
                typed_at = time.monotonic() + after_s
            if typed_at is not None and time.monotonic() >= typed_at:
                os.write(master, b"\x03")  # the terminal's interrupt key: ^C and SIGINT
                typed_at = float("inf")
            if not ready:
                continue
            try:
                chunk = os.read(master, 65536)
            except OSError:
                break
            if not chunk:
                break
            written += chunk
        os.close(master)
        proc.wait(timeout=30)
        self.assertEqual(proc.returncode, 130, written)
        text = written.decode()
        # What the screen holds: 80 columns that wrap, a carriage return back to the start.
        lines, column = [[]], 0
        for c in text:
            if c == "\r":
                column = 0
            elif c == "\n":
                lines.append([])
                column = 0
            else:
                if column == 80:
                    lines.append([])
                    column = 0
                line = lines[-1]
                line.extend(" " * (column + 1 - len(line)))
                line[column] = c
                column += 1
        return ["".join(line).rstrip() for line in lines], text

    def test_ctrl_c_takes_the_bar_off_before_its_message(self):
        with Simulator("--latency-ms", "2") as sim:
            screen, written = self.ctrl_c_on_a_terminal(sim, "records", 0.5)
        said_at = [i for i, line in enumerate(screen) if line.startswith("velmar-upgrade: ")]
        self.assertTrue(said_at, screen)
        self.assertEqual(screen[said_at[0]], "velmar-upgrade: interrupted while programming")
        # Neither the bar nor the terminal's ^C is left on the screen; nothing is broken
        # mid-word at the 80th column.
        for line in screen:
            self.assertNotIn("^C", line, repr(written[max(written.find("^C") - 300, 0):]))
            self.assertNotRegex(line, r"\] +\d+/26430")
            self.assertLessEqual(len(line), 79, screen)

    def test_the_wait_for_the_version_moves_and_ctrl_c_clears_it(self):
        with Simulator("--silent") as sim:
            screen, written = self.ctrl_c_on_a_terminal(sim, "bootloader mode", 2.6)
        shown = re.findall(rf"waiting for 127\.0\.0\.1:{sim.port} to answer: (\d\.\d) s", written)
        self.assertGreaterEqual(len(set(shown)), 4, written)  # redrawn as the seconds go by
        self.assertTrue(1.0 <= float(shown[0]) < 1.6 and float(shown[-1]) >= 2.0, shown)
        self.assertFalse(any("waiting for" in line for line in screen), screen)
        self.assertIn("velmar-upgrade: interrupted at the version request", screen)
        self.assertIn("  Nothing was changed on the Velmar.", screen)

    def test_hex_file_is_programmed_and_named_in_the_log(self):
        small = self.write_hex("small.hex", small_release())
        with Simulator() as sim:
            r = upgrade(*at(sim, "--json", "--hex", small))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        report = self.json_of(r)
        self.assertIn(f"Programming Velmar with {small}:\n", r.stderr)
        self.assertNotIn("v2.0.1", r.stderr)
        self.assertEqual(report["firmware"], {"version": None, "release_date": None, "file": small,
                                              "sha256": sha256_of(small), "signature": None,
                                              "signed_by": None})
        self.assertEqual(report["device_crc"], image_range(small)[2])
        self.assertEqual(report["program_frames"], 4)  # 42 records, 11 a frame
        self.assertEqual(sim.holds(small), "")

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
                self.assertEqual(sim.holds(RELEASE_HEX), "")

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
                self.assertEqual(recover_command(err),
                                 f"{UPGRADE} --address 127.0.0.1:{sim.port} --json --resume")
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
        self.assertRegex(r.stderr, said("velmar-upgrade: cannot reach 127.0.0.1:6234 at the version "
                                        "request. Every send of it failed: network unreachable.\n"
                                        "  Check that this PC is on the Velmar's network"))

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
                      "  The Velmar's flash is erased and partly written. ", read("err"))
        self.assertEqual(recover_command(read("err")),
                         f"{UPGRADE} --address 127.0.0.1:6234 --json --resume")


class FleetUpgrade(unittest.TestCase):
    """Several Velmars at once: simulators on 127.0.0.20, .21, ... (each its own address)."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def sims(self, *options_per_device):
        return [Simulator(*options, bind=f"127.0.0.{20 + i}") for i, options in enumerate(options_per_device)]

    @staticmethod
    def stop(sims):
        for sim in sims:
            sim.__exit__(None, None, None)

    @staticmethod
    def where(sim):
        return f"{sim.bind}:{sim.port}"

    def run_fleet(self, options_per_device, *args, timeout=120):
        sims = self.sims(*options_per_device)
        try:
            addresses = [a for sim in sims for a in ("--address", self.where(sim))]
            r = upgrade(*addresses, *args, timeout=timeout)
        finally:
            self.stop(sims)
        return r, sims

    def json_lines(self, r):
        """Every stdout line is one JSON document: the devices', then the summary."""
        lines = r.stdout.splitlines()
        docs = []
        for line in lines:
            try:
                docs.append(json.loads(line))
            except json.JSONDecodeError as e:
                self.fail(f"not one JSON document a line ({e}): {line!r}")
        return docs[:-1], docs[-1]

    def test_json_lines_one_per_device_then_the_summary(self):
        # The plain flow: each device is sent every frame once, even the one whose CRC is wrong.
        r, sims = self.run_fleet([(), ("--wrong-crc",), ()], "--json", "--plain")
        self.assertEqual(r.returncode, 2, r.stderr)
        devices, summary = self.json_lines(r)
        by_address = {(d["address"], d["port"]): d for d in devices}
        self.assertEqual(len(by_address), 3)
        crc = image_range(RELEASE_HEX)[2]
        for i, sim in enumerate(sims):
            doc = by_address[(f"127.0.0.{20 + i}", int(sim.port))]
            expected = "verification-failed" if i == 1 else "verified"
            self.assertEqual((doc["outcome"], doc["exit_code"]), (expected, 2 if i == 1 else 0))
            self.assertEqual(doc["frames_sent"], sum(sim.frames.values()))  # its own frames only
            self.assertEqual(doc["program_frames"], 2403)
            self.assertEqual(doc["bootloader_version"], "1.4")
            self.assertEqual(doc["firmware"]["sha256"], sha256_of(RELEASE_HEX))
            self.assertEqual(sim.started, i != 1, sim.summary)
            if i != 1:
                self.assertEqual(sim.holds(RELEASE_HEX), "")
            if i != 1:
                self.assertEqual(doc["device_crc"], crc)
        self.assertEqual(summary["summary"]["devices"], 3)
        self.assertEqual(summary["summary"]["outcomes"], {"verified": 2, "verification-failed": 1})
        self.assertEqual(summary["summary"]["exit_code"], 2)
        self.assertGreater(summary["summary"]["seconds"], 0)
        # The log goes to stderr, each line behind its device's address and port.
        self.assertIn(f"{self.where(sims[0])}: Programming Velmar with v2.0.1:\n", r.stderr)
        self.assertIn(f"{self.where(sims[1])}:   Verification failed!\n", r.stderr)

    def test_a_dry_run_of_a_fleet_tells_each_device_current_or_would_upgrade(self):
        sims = self.sims((), ())
        try:
            first, second = (self.where(sim) for sim in sims)
            upgraded = upgrade("--address", first, "--quiet")
            r = upgrade("--address", first, "--address", second, "--dry-run", "--json", "--quiet",
                        "--max-failures", "1")
        finally:
            self.stop(sims)
        self.assertEqual(upgraded.returncode, 0, upgraded.stderr)
        self.assertEqual(r.returncode, 0, r.stderr)
        docs, summary = self.json_lines(r)
        # A line per device as it ends: in the order they ended, which a slow machine may turn.
        self.assertEqual(sorted((d["address"], d["outcome"], d["mode"], d["failed_at"],
                                 d["exit_code"]) for d in docs),
                         sorted([(sims[0].bind, "current", "dry-run", None, 0),
                                 (sims[1].bind, "would-upgrade", "dry-run", None, 0)]))
        # Neither counts as a failure: --max-failures 1 left both started.
        self.assertEqual((summary["summary"]["outcomes"], summary["summary"]["stopped"]),
                         ({"current": 1, "would-upgrade": 1}, None))
        self.assertEqual((sims[0].frames["erase"], sims[1].frames["erase"],
                          sims[1].frames["program"], sims[1].frames["run-app"]), (1, 0, 0, 0))

    def test_a_fleet_logs_every_device_in_one_file_each_line_after_its_address(self):
        path = os.path.join(self.tmp, "fleet.log")
        before = time.time()
        r, sims = self.run_fleet([(), ("--wrong-crc",)], "--log", path, "--quiet")
        self.assertEqual(r.returncode, 2, r.stderr)
        lines = read_log(self, path, before, time.time())
        self.assertEqual(lines[-1], "velmar-upgrade: exit 2")
        for sim in sims:
            where = self.where(sim)
            # Each device's log as stdout shows it after its address, word for word.
            logged = [line[len(where) + 2:] for line in lines if line.startswith(where + ": ")]
            shown = [line[len(where) + 2:] for line in r.stdout.splitlines()
                     if line.startswith(where + ": ")]
            self.assertEqual(words("\n".join(line for line in logged
                                             if not line.startswith("progress: "))),
                             words("\n".join(shown)))
            self.assertIn("Connected to Velmar", logged)
            # The table's row, as stdout's.
            row = next(line for line in r.stdout.splitlines() if line.startswith(where + " "))
            self.assertIn(row, lines)
        failed = self.where(sims[1])
        self.assertIn(f"velmar-upgrade: {failed}: verification failed at the CRC request: the "
                      "Velmar's flash was erased again", lines)
        command = recover_command(r.stderr)
        self.assertEqual(command, f"{UPGRADE} --address {failed} --log {path} --quiet --resume")
        self.assertEqual(lines[lines.index("  It stays in bootloader mode; to recover it, run") + 1],
                         "    " + command)
        self.assertRegex(lines[-2], r"^velmar-upgrade: 2 Velmars in [\d.]+ s: 1 verification-failed, "
                                    r"1 verified$")

    def test_in_a_pipe_the_log_and_a_table_in_plain_lines(self):
        r, sims = self.run_fleet([(), ("--silent",), ("--stop-after", "300")], "--quiet")
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertNotIn("\x1b", r.stdout + r.stderr)
        self.assertNotIn("\r", r.stdout + r.stderr)
        self.assertNotIn("Velmars in", r.stderr)  # --quiet: no count either
        self.assertIn(f"{self.where(sims[0])}: Device disconnected.\n", r.stdout)
        self.assertIn(f"{self.where(sims[1])}: No Response from the device. Operation failed\n", r.stdout)
        table = r.stdout[r.stdout.index("\naddress ") + 1:].splitlines()
        self.assertEqual(table[0].split(), ["address", "outcome", "bootloader", "seconds"])
        rows = {row.split()[0]: row.split()[1:] for row in table[1:]}
        self.assertEqual(rows[self.where(sims[0])][:2], ["verified", "1.4"])
        self.assertEqual(rows[self.where(sims[1])][:4], ["no-response", "(version", "request)", "-"])
        self.assertGreaterEqual(float(rows[self.where(sims[1])][-1]), 5.8)
        self.assertEqual(rows[self.where(sims[2])][:2], ["no-response", "(programming)"])
        self.assertEqual(sims[0].holds(RELEASE_HEX), "")
        # The command line's advice, not the window's; each failed device's last word on stderr.
        head = f"{self.where(sims[2])}: "
        self.assertIn(f"{head}  The Velmar stays in bootloader mode; to recover it, run\n", r.stdout)
        self.assertEqual(recover_command(r.stdout, head),
                         f"{UPGRADE} --address {self.where(sims[2])} --quiet --resume")
        self.assertNotIn("press Upgrade", r.stdout + r.stderr)
        self.assertRegex(r.stderr, said(f"velmar-upgrade: {self.where(sims[1])}: no response at the "
                                        "version request: nothing was changed on the Velmar\n"))
        self.assertRegex(r.stderr, said(f"velmar-upgrade: {self.where(sims[2])}: no response while "
                                        "programming: the Velmar's flash is erased and partly "
                                        "written\n  It stays in bootloader mode; to recover it, run\n"))
        # Only the device left erased is named: the one that never answered holds what it held.
        self.assertEqual(recover_command(r.stderr),
                         f"{UPGRADE} --address {self.where(sims[2])} --quiet --resume")
        # Within 80 columns; only this build's long path to the program may fill the 80th.
        for line in (r.stdout + r.stderr).splitlines():
            self.assertLessEqual(len(line), 80 if UPGRADE in line else 79, line)

    def test_addresses_file_with_comments_and_skip_current(self):
        sims = self.sims((), (), ("--wrong-crc",))
        try:
            where = [self.where(sim) for sim in sims]
            self.assertEqual(upgrade("--address", where[0], "--quiet").returncode, 0)
            path = os.path.join(self.tmp, "bench.txt")
            # As Notepad saves it: a byte-order mark first, CR LF line ends.
            with open(path, "w", encoding="utf-8-sig", newline="\r\n") as f:
                f.write(f"{where[0]}\n# bench A\n\n  {where[1]}   # second unit\n{where[2]}\n")
            r = upgrade("--addresses", path, "--skip-current", "--json", "--jobs", "2")
        finally:
            self.stop(sims)
        self.assertEqual(r.returncode, 2, r.stderr)
        devices, summary = self.json_lines(r)
        outcomes = {f"{d['address']}:{d['port']}": d["outcome"] for d in devices}
        self.assertEqual(outcomes, {where[0]: "current", where[1]: "verified",
                                    where[2]: "verification-failed"})
        self.assertEqual(summary["summary"]["outcomes"],
                         {"current": 1, "verified": 1, "verification-failed": 1})
        self.assertEqual(sims[0].frames["erase"], 1, sims[0].summary)  # the first upgrade's only
        self.assertEqual(sims[1].frames["erase"], 1)

    def test_one_device_with_rollout_options_is_a_single_run_with_one_document(self):
        # --skip-current, --canary and --max-failures do not make one device a fleet: its
        # output stays a single run's, one JSON document and no summary line or table.
        sims = self.sims(())
        try:
            where = self.where(sims[0])
            first = upgrade("--address", where, "--skip-current", "--quiet")
            again = upgrade("--address", where, "--skip-current", "--json")
            checked = upgrade("--address", where, "--verify", "--json", "--max-failures", "1",
                              "--canary", "1")
        finally:
            self.stop(sims)
        self.assertEqual(first.returncode, 0, first.stderr)
        self.assertTrue(first.stdout.endswith("  Unit Rebooting...\nDevice disconnected.\n"), first.stdout)
        self.assertNotIn("address", first.stdout)  # no fleet table
        for r, outcome in ((again, "current"), (checked, "matches")):
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(len(r.stdout.splitlines()), 1, r.stdout)
            report = json.loads(r.stdout)
            self.assertEqual((report["outcome"], report["exit_code"], report["address"]),
                             (outcome, 0, sims[0].bind))
            self.assertNotIn("Velmar in", r.stderr)
        self.assertIn(f"velmar-upgrade: {self.where(sims[0])} already holds this firmware: left alone\n"
                      "  (--skip-current); nothing was changed.\n", again.stderr)
        self.assertEqual(sims[0].frames["erase"], 1)

    def test_refused_lists_exit_64_name_the_line_and_send_nothing(self):
        sims = self.sims(())
        try:
            good = self.where(sims[0])
            files = {"bad.txt": f"{good}\n# x\n127.0.0.256\n", "twice.txt": f"{good}\n{good}\n",
                     "empty.txt": "# nothing here\n\n", "port.txt": "127.0.0.21:0\n"}
            for name, text in files.items():
                with open(os.path.join(self.tmp, name), "w") as f:
                    f.write(text)
            cases = [
                (["--addresses", "bad.txt"], "bad.txt:3: not an IPv4 address: 127.0.0.256"),
                (["--addresses", "twice.txt"], f"twice.txt:2: {good} is listed twice (line 1 and line 2)"),
                (["--addresses", "empty.txt"], "no address in"),
                (["--addresses", "port.txt"], "port.txt:1: not a port from 1 to 65535: 127.0.0.21:0"),
                (["--addresses", "missing.txt"], "cannot open file"),
                (["--address", good, "--address", good], "is listed twice"),
                (["--address", good, "--address", "127.0.0.0.1"], "--address: not an IPv4 address"),
                (["--address", good, "--address", "224.0.0.1"], "cannot be a Velmar's address"),
                (["--address", good, "--address", "127.0.0.22", "--jobs", "0"], "--jobs: not a number from 1 to 256: 0"),
                (["--address", good, "--skip-current", "--verify"], "excludes"),
            ]
            for args, message in cases:
                with self.subTest(args=args):
                    args = [os.path.join(self.tmp, a) if a.endswith(".txt") else a for a in args]
                    assert_refused(self, args, message)
        finally:
            self.stop(sims)
        self.assertEqual(sum(sims[0].frames.values()), 0, sims[0].summary)

    def on_terminal(self, sims, rows):
        """Runs a fleet with stderr on a terminal of `rows` rows and 80 columns; stdout to a file."""
        master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, 80, 0, 0))
        addresses = [a for sim in sims for a in ("--address", self.where(sim))]
        with open(os.path.join(self.tmp, "out"), "w+") as out:
            proc = subprocess.Popen([UPGRADE, *addresses], stdout=out, stderr=slave)
            os.close(slave)
            screen = b""
            while True:
                try:
                    chunk = os.read(master, 65536)
                except OSError:  # the terminal's last writer has gone
                    break
                if not chunk:
                    break
                screen += chunk
            os.close(master)
            proc.wait(timeout=60)
            out.seek(0)
            return proc.returncode, screen.decode(), out.read()

    def test_on_a_terminal_a_line_per_device_redrawn_or_the_summary_alone(self):
        # Three devices and the summary fit 40 rows; in 4 rows the summary shows alone while
        # all three run, and at most two device lines once one has ended.
        for rows in (40, 4):
            with self.subTest(rows=rows):
                sims = self.sims(*[("--latency-ms", "1")] * 3)
                try:
                    code, screen, out = self.on_terminal(sims, rows)
                finally:
                    self.stop(sims)
                self.assertEqual(code, 0, screen)
                # Each redraw takes the last one off the screen first.
                draws = re.split(r"\x1b\[\d+A\r\x1b\[J", screen)
                bars = [len(re.findall(r"127\.0\.0\.2\d:\d+  \[[#.]+\] +\d+/26430", d)) for d in draws]
                all_running = [b for d, b in zip(draws, bars) if "; 3 running, 0 waiting" in d]
                self.assertTrue(all_running, screen[-2000:])
                if rows == 40:
                    self.assertIn(3, all_running)
                else:
                    self.assertEqual(set(all_running), {0})
                    self.assertLessEqual(max(bars), 2)
                self.assertIn("\x1b[", screen)  # redrawn in place
                # The live lines give way to the count, which stays when stdout is a file.
                self.assertRegex(screen, r"\x1b\[J(\x1b\[\d+A\r\x1b\[J)?velmar-upgrade: 3 Velmars in \d+\.\d s: 3 verified\r?\n$")
                # No live line is longer than the terminal is wide.
                for line in re.split(r"[\r\n]|\x1b\[\d*[AJ]", screen):
                    self.assertLess(len(line), 80, line)
                # The log and the table go to stdout, which is no terminal: plain lines.
                self.assertNotIn("\x1b", out)
                self.assertIn(f"{self.where(sims[2])}: Device disconnected.\n", out)
                self.assertEqual(out.count(" verified "), 3)

    def test_interrupt_stops_every_device_and_exits_130(self):
        sims = self.sims(("--latency-ms", "2"), ("--latency-ms", "2"), ())
        try:
            addresses = [a for sim in sims for a in ("--address", self.where(sim))]
            proc = subprocess.Popen([UPGRADE, *addresses, "--jobs", "2", "--json"], stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True)
            seen = 0
            for line in proc.stderr:
                seen += "Re-Programing Unit" in line
                if seen == 2:
                    break
            time.sleep(0.3)
            t0 = time.monotonic()
            proc.send_signal(signal.SIGINT)
            out, err = proc.communicate(timeout=20)
            seconds = time.monotonic() - t0
        finally:
            self.stop(sims)
        self.assertEqual(proc.returncode, 130)
        self.assertLess(seconds, 3)
        docs = [json.loads(line) for line in out.splitlines()]
        self.assertEqual(docs[-1]["summary"]["outcomes"], {"interrupted": 2, "not-started": 1})
        self.assertEqual(docs[-1]["summary"]["stopped"], "interrupted")
        ended = sorted((d["outcome"], d["failed_at"] or "") for d in docs[:-1])
        self.assertEqual(ended, [("interrupted", "programming"), ("interrupted", "programming"),
                                 ("not-started", "")])
        self.assertEqual(sum(sims[2].frames.values()), 0, sims[2].summary)
        self.assertFalse(any(sim.started for sim in sims))
        # Each device says what its Velmar is left with and how to recover it.
        for sim in sims[:2]:
            self.assertRegex(err, said(f"velmar-upgrade: {self.where(sim)}: interrupted while "
                                       "programming: the Velmar's flash is erased and partly "
                                       "written\n"))
        # One command recovers the two left erased, and leaves out the one never started.
        self.assertIn("  They stay in bootloader mode; to recover them, run\n", err)
        self.assertEqual(recover_command(err),
                         f"{UPGRADE} --address {self.where(sims[0])} --address {self.where(sims[1])} "
                         "--json --resume")
        self.assertIn(f"velmar-upgrade: {self.where(sims[2])}: not started: nothing was sent to the "
                      "Velmar\n", err)
        self.assertRegex(err, said("velmar-upgrade: rollout stopped: interrupted; 1 Velmar not "
                                   "started, nothing sent to it\n"))


class FilesThatAreNotReleases(unittest.TestCase):
    """Every file a program reads, refused as FILE: reason or FILE:LINE: reason with exit 64, in
    bounded memory, before anything is sent."""

    # Far above what a refusal takes (a few MB; more under sanitizers), far below what reading
    # a 67 MB line or an endless pipe whole takes.
    MAX_RSS_KIB = 64 * 1024

    def setUp(self):
        self.tmp = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def file(self, name, text):
        path = os.path.join(self.tmp, name)
        with open(path, "w", newline="") as f:
            f.write(text)
        return path

    def test_each_unfit_file_is_refused_by_every_program_that_reads_it(self):
        with open(RELEASE_HEX, newline="") as f:
            release = f.readlines()
        small = small_release()
        directory = os.path.join(self.tmp, "dir.hex")
        os.mkdir(directory)
        files = {
            "dir": directory,
            "long": self.file("long.hex", ":" + "0" * (67 << 20)),
            "cut": self.file("cut.hex", "".join(release[:20000])),
            "config": self.file("config.hex", hex_line(0, 4, [0x1F, 0xC0]) +
                                hex_line(0x2FF0, 0, [0xFF] * 16) + hex_line(0, 1, [])),
            "empty-data": self.file("empty-data.hex", hex_line(0, 4, [0x1D, 0x00]) +
                                    hex_line(0x10, 0, []) + hex_line(0, 1, [])),
            "after": self.file("after.hex", "".join(small + small[1:3])),
            "two-ends": self.file("two-ends.hex", "".join(small + small[-1:])),
            "nul": self.file("nul.hex", small[0] + small[1][:9] + "\0" + small[1][10:] + "".join(small[2:])),
            "long.txt": self.file("long.txt", "127.0.0.1 #" + "x" * 300 + "\n"),
            "missing": os.path.join(self.tmp, "missing"),
            "/dev/zero": "/dev/zero",
        }
        n = len(small)
        no_range_data = ": no data inside the image range: configuration data alone is no release"
        hex_rows = [  # file, what follows its name on stderr
            ("dir", ": is a directory"),
            ("/dev/zero", ": not a regular file or a pipe: a character device"),
            ("fifo", ":1: line too long"),
            ("long", ":1: line too long"),
            ("missing", ": cannot open file: no such file or directory"),
            ("nul", ":2: non-hex character at column 10"),
            ("cut", ": no end-of-file record (the file may be cut short)"),
            ("config", no_range_data),
            ("empty-data", no_range_data),
            ("after", f":{n + 1}: record after the end-of-file record"),
            ("two-ends", f":{n + 1}: record after the end-of-file record"),
        ]
        address_rows = [
            ("dir", ": is a directory"),
            ("/dev/zero", ": not a regular file or a pipe: a character device"),
            ("fifo", ":1: line too long"),
            ("long.txt", ":1: line too long"),
            ("missing", ": cannot open file: no such file or directory"),
        ]
        table = os.path.join(self.tmp, "table.cpp")
        with Simulator() as sim:
            runs = []
            for name, message in hex_rows:
                runs += [(name, message, [UPGRADE, *at(sim, "--info", "--hex")]),
                         (name, message, [UPGRADE, *at(sim, "--quiet", "--hex")]),
                         (name, message, [HEX2TABLE])]
            for name, message in address_rows:
                runs.append((name, message, [UPGRADE, "--port", sim.port, "--probe", "--addresses"]))
            for name, message, command in runs:
                with self.subTest(file=name, command=[os.path.basename(command[0]), *command[1:]]):
                    after = [table] if command[0] == HEX2TABLE else []
                    if name == "fifo":
                        with EndlessWriter(os.path.join(self.tmp, "fifo")) as path:
                            code, err, rss = measured([*command, path, *after])
                    else:
                        path = files[name]
                        code, err, rss = measured([*command, path, *after])
                    self.assertEqual(code, 64, err)
                    # One message; the command line's within 80 columns (hex2table is a step
                    # of the build, read in its log).
                    if command[0] != HEX2TABLE:
                        assert_fits(self, err)
                    self.assertTrue(unwrapped(err).endswith(path + message + "\n"), err)
                    self.assertEqual(unwrapped(err).count("\n"), 1, err)
                    self.assertLess(rss, self.MAX_RSS_KIB, err)
        self.assertEqual(sum(sim.frames.values()), 0, sim.summary)
        self.assertFalse(os.path.exists(table))

    def test_a_release_through_a_pipe_is_read_as_from_a_file(self):
        fifo = os.path.join(self.tmp, "release.hex")
        os.mkfifo(fifo)
        writer = subprocess.Popen(["sh", "-c", 'exec cat "$1" > "$0"', fifo, RELEASE_HEX])
        r = upgrade("--info", "--json", "--hex", fifo)
        writer.wait()
        self.assertEqual(r.returncode, 0, r.stderr)
        start, length, crc = image_range(RELEASE_HEX)
        info = json.loads(r.stdout)
        self.assertEqual(info["image"], {"start": start, "length": length, "crc": crc})
        self.assertEqual(info["records"], 26430)


class Scan(unittest.TestCase):
    """--scan against simulated fleets on 127.0.0.x addresses."""

    def test_lists_the_devices_that_answered_in_address_order(self):
        expected = [f"127.0.0.{n}" for n in (*range(3, 13), *range(200, 210))]
        # The silent device shares the fleet's port: started after it, on 127.0.0.100.
        with Fleet("--bind", "127.0.0.200", "--bind", "127.0.0.3", "--devices", "10") as fleet:
            silent = subprocess.Popen([SIM, "--bind", "127.0.0.100", "--port", fleet.port, "--silent",
                                       "--quiet"], stdout=subprocess.PIPE, text=True)
            self.assertIn("listening", silent.stdout.readline())
            try:
                text = upgrade("--scan", "127.0.0.7/24", "--port", fleet.port)
                log = os.path.join(tempfile.mkdtemp(), "scan.log")
                before = time.time()
                doc = upgrade("--scan", "127.0.0.0/24", "--port", fleet.port, "--json", "--log", log)
                after = time.time()
            finally:
                silent.send_signal(signal.SIGINT)
                silent_summary = silent.communicate(timeout=10)[0]
        self.assertEqual(text.returncode, 0, text.stderr)
        self.assertEqual(text.stdout.splitlines(), [f"{a}  bootloader 1.4" for a in expected])
        self.assertRegex(text.stderr, rf"^velmar-upgrade: 127\.0\.0\.0/24 on port {fleet.port}: "
                                      r"20 of 254 hosts answered in \d+\.\d\d s\n$")
        self.assertEqual(doc.returncode, 0, doc.stderr)
        report = json.loads(doc.stdout)
        self.assertEqual(report["devices"], [{"address": a, "bootloader_version": "1.4"} for a in expected])
        self.assertEqual((report["outcome"], report["range"], report["port"], report["hosts_asked"],
                          report["answered"], report["exit_code"]),
                         ("answered", "127.0.0.0/24", int(fleet.port), 254, 20, 0))
        # Milliseconds, as every other document's seconds.
        self.assertEqual(report["seconds"], round(report["seconds"], 3))
        self.assertGreater(report["seconds"], 0.3)
        self.assertLess(report["seconds"], 5)
        # Each device was asked once per scan; the silent one twice per scan.
        self.assertIn("version 40, erase 0", fleet.summary)
        self.assertIn("version 4, erase 0", silent_summary)
        # --log keeps the list as a person reads it, --json or not, and the scan's figures.
        lines = read_log(self, log, before, after)
        shutil.rmtree(os.path.dirname(log))
        self.assertEqual(lines[1:-2], text.stdout.splitlines())
        self.assertEqual(lines[-2], doc.stderr.splitlines()[-1])
        self.assertEqual(lines[-1], "velmar-upgrade: exit 0")

    def test_scan_then_upgrade_what_answered_as_json_lines(self):
        # A device on the same port just outside the range must hear nothing.
        with Fleet("--bind", "127.0.0.40", "--devices", "3") as fleet:
            outside = subprocess.Popen([SIM, "--bind", "127.0.0.64", "--port", fleet.port, "--quiet"],
                                       stdout=subprocess.PIPE, text=True)
            self.assertIn("listening", outside.stdout.readline())
            try:
                r = upgrade("--scan", "127.0.0.32/27", "--port", fleet.port, "--upgrade", "--json")
            finally:
                outside.send_signal(signal.SIGINT)
                outside_summary = outside.communicate(timeout=10)[0]
        self.assertEqual(r.returncode, 0, r.stderr)
        docs = [json.loads(line) for line in r.stdout.splitlines()]
        self.assertEqual([d["address"] for d in docs[0]["devices"]], ["127.0.0.40", "127.0.0.41", "127.0.0.42"])
        self.assertEqual(sorted((d["address"], d["outcome"]) for d in docs[1:-1]),
                         [(f"127.0.0.{n}", "verified") for n in (40, 41, 42)])
        self.assertEqual(docs[-1]["summary"]["outcomes"], {"verified": 3})
        self.assertEqual(fleet.summary.count("application started: yes"), 3, fleet.summary)
        self.assertIn("version 0, erase 0", outside_summary)
        # Nothing answered: the list is empty, nothing is upgraded, exit 1.
        none = upgrade("--scan", "127.0.1.0/29", "--port", fleet.port, "--upgrade")
        self.assertEqual((none.returncode, none.stdout), (1, ""), none.stderr)

    def test_no_answer_exits_1_and_refusals_exit_64_sending_nothing(self):
        with Simulator() as sim:
            r = upgrade("--scan", "127.0.1.0/29", "--port", sim.port)
            self.assertEqual((r.returncode, r.stdout), (1, ""), r.stderr)
            self.assertIn(f"127.0.1.0/29 on port {sim.port}: 0 of 6 hosts answered", r.stderr)
            doc = upgrade("--scan", "127.0.1.0/29", "--port", sim.port, "--json")
            self.assertEqual(doc.returncode, 1, doc.stderr)
            self.assertEqual({k: json.loads(doc.stdout)[k] for k in ("outcome", "answered", "exit_code")},
                             {"outcome": "no-response", "answered": 0, "exit_code": 1})
            for args, message in ((["127.0.0.0/15"], "127.0.0.0/15 is wider than a /16"),
                                  (["127.0.0.0"], "not a range a.b.c.d/n: 127.0.0.0"),
                                  (["127.0.0.0/33"], "not a range a.b.c.d/n"),
                                  (["224.0.0.0/24"], "no device can have"),
                                  (["127.0.0.0/24", "--port", "0"], "--port: not between 1 and 65535"),
                                  (["", "--address", "127.0.0.1"], "not a range a.b.c.d/n: \n"),
                                  (["127.0.0.0/24", "--probe"], "excludes"),
                                  (["127.0.0.0/24", "--verify"], "excludes"),
                                  (["127.0.0.0/24", "--upgrade", "--address", "127.0.0.1"],
                                   "--address and --addresses go without it"),
                                  (["127.0.0.0/24", "--upgrade", "--tries", "0"], "--tries: not a number"),
                                  (["127.0.0.0/15", "--upgrade"], "wider than a /16"),
                                  # Every option is checked whatever the mode, before a scan.
                                  (["127.0.0.1/32", "--tries", "abc", "--resend-ms", "1",
                                    "--jobs", "0", "--hex", "missing.hex", "--checkpoint", "zz"],
                                   "--jobs: not a number from 1 to 256: 0"),
                                  (["127.0.0.1/32", "--hex", "missing.hex"], "cannot open file"),
                                  (["127.0.0.1/32", "--jobs", "0"], "--jobs: not a number")):
                with self.subTest(args=args):
                    given = ["--port", sim.port] if "--port" not in args else []
                    assert_refused(self, [*given, "--scan", *args], message)
        # The simulator on 127.0.0.1 lies outside the scanned /29 and inside every refused range.
        self.assertEqual(sum(sim.frames.values()), 0, sim.summary)

    def test_a_send_error_is_reported_once(self):
        # A network namespace of its own whose loopback is down: every send fails.
        if subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode != 0:
            self.skipTest("unshare -n is not permitted here")
        r = subprocess.run(["unshare", "-n", UPGRADE, "--scan", "127.0.0.0/28", "--json"],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stderr.count("sends failed"), 1, r.stderr)
        self.assertIn("velmar-upgrade: 28 of 28 sends failed: network unreachable\n", r.stderr)
        report = json.loads(r.stdout)
        self.assertEqual((report["devices"], report["send_failures"], report["cause"]),
                         ([], 28, "network unreachable"))

    def test_an_upgrade_of_one_device_of_a_fleet_leaves_the_others_untouched(self):
        tmp = tempfile.mkdtemp()
        try:
            small = os.path.join(tmp, "small.hex")
            with open(small, "w") as f:
                f.writelines(small_release())
            dump = os.path.join(tmp, "flash.hex")
            with Fleet("--devices", "3", "--bind", "127.0.0.20", "--dump", dump) as fleet:
                r = upgrade("--address", "127.0.0.21", "--port", fleet.port, "--hex", small, "--quiet")
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            dumps = {}
            for n in (20, 21, 22):
                with open(os.path.join(tmp, f"flash-127.0.0.{n}.hex")) as f:
                    dumps[n] = f.read()
        finally:
            shutil.rmtree(tmp)
        data = [line for line in small_release() if line[7:9] == "00"]
        self.assertEqual([line for line in dumps[21].splitlines(True) if line[7:9] == "00"], data)
        self.assertEqual(dumps[20], ":00000001FF\n")
        self.assertEqual(dumps[22], ":00000001FF\n")
        self.assertIn("127.0.0.21: ", fleet.summary)
        self.assertRegex(fleet.summary, r"127\.0\.0\.20: 0 good frames .*application started: no\n")
        self.assertRegex(fleet.summary, r"127\.0\.0\.21: .*application started: yes\n")
        self.assertIn("application started on 1 of 3 devices", fleet.summary)


if __name__ == "__main__":
    unittest.main(verbosity=2)
