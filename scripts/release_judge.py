"""What a device must hold after an upgrade, judged from flash and not from the CRC range:
the release written once over erased flash, in the program flash's 5 MiB and the
configuration area, and the application started exactly once when the outcome is verified,
never otherwise. Read by the network soak and the benches."""
import os
import re
import signal

AREAS = ((0x1D000000, 0x500000), (0x1FC00000, 0x10000))


def flash_of_hex(path):
    """Physical address -> byte of what a HEX file writes over erased flash (bits only clear).
    The simulator's --dump is read the same way."""
    flash, base = {}, 0
    with open(path) as f:
        for line in f:
            rec = bytes.fromhex(line.strip()[1:])
            if len(rec) < 5:
                continue
            length, addr, rtype = rec[0], rec[1] << 8 | rec[2], rec[3]
            if rtype == 4:
                base = (rec[4] << 8 | rec[5]) << 16
            elif rtype == 2:
                base = (rec[4] << 8 | rec[5]) << 4
            elif rtype == 0:
                for i, b in enumerate(rec[4:4 + length]):
                    a = (base + addr + i) & 0x1FFFFFFF
                    if any(0 <= a - start < size for start, size in AREAS):
                        flash[a] = flash.get(a, 0xFF) & b
            else:
                base = 0
    return flash


def differs(release, flash):
    """'' when flash holds the release exactly, else how many bytes differ and where first."""
    wrong = [a for a in release.keys() | flash.keys() if release.get(a, 0xFF) != flash.get(a, 0xFF)]
    return f"{len(wrong)} bytes differ, first at 0x{min(wrong):08X}" if wrong else ""


def wrong_outcome(outcome, release, flash, starts, lost_starts):
    """Why this outcome is not the truth, or ''. The start is sent once and never answered, so
    a start the simulator's incoming loss took is no fault of the host's."""
    if outcome == "verified":
        diff = differs(release, flash)
        if diff:
            return "verified, but " + diff
        if starts != 1 and not (starts == 0 and lost_starts > 0):
            return f"verified, but started {starts} times"
        return ""
    if starts != 0:
        return f"{outcome}, but started {starts} times"
    return "no result for this device" if outcome == "missing" else ""


def judge_simulator(sim, dump, outcome, release, timeout=10, lost_starts=0):
    """Stops a velmar-sim run with --dump DUMP (a subprocess.Popen with its stdout piped) and
    judges `outcome` on what it holds: (why it is wrong or '', the starts it took). lost_starts:
    start commands lost before they reached the simulator (a kernel rule's count)."""
    sim.send_signal(signal.SIGINT)
    summary = sim.communicate(timeout=timeout)[0]
    starts = int(re.search(r"\((\d+) run-app\)", summary).group(1))
    lost_starts += int(re.search(r"\((\d+) start\)", summary).group(1))
    flash = flash_of_hex(dump) if os.path.exists(dump) else {}
    if os.path.exists(dump):
        os.unlink(dump)
    return wrong_outcome(outcome, release, flash, starts, lost_starts), starts
