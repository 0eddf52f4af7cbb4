"""The release through velmar-upgrade's default against the TFTP clients a device engineer would
use instead, on the same kernel-level loss and delay, in the same run, one transfer at a time.

Each TFTP client puts a file of the image's size (471,800 bytes) to in.tftpd (tftpd-hpa) on
127.0.0.2, as an upgrade pushes; velmar-upgrade upgrades velmar-sim on 127.0.0.2. Loss is put in
the kernel by nftables (input hook, each direction on its own, outside both programs); a delay
and jitter come from scripts/udp_delay_relay.py on 127.0.0.3 (this kernel has no netem). A TFTP
run counts when the client ended with 0 and the server holds the file byte for byte; a
velmar-upgrade run when it said verified and the simulator's flash dump holds the whole release.
Runs inside the loopback-only namespace of scripts/loopback.sh (tftp_bench.sh sees to it).

Usage: tftp_bench.py BUILD_DIR RELEASE_HEX SHIM RUNS OUT_DIR [--peers A,B] [--cases A,B]
       tftp_bench.py --table RUNS.json    (the table of a saved run, whole or cut short)
"""
import json
import os
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from release_judge import flash_of_hex, judge_simulator  # noqa: E402

SERVER = "127.0.0.2"   # in.tftpd and velmar-sim
CLIENT = "127.0.0.1"   # where the clients send from (the kernel's choice towards 127.0.0.2)
RELAY = "127.0.0.3"    # the delaying relay, when a case has one; it sends on from 127.0.0.4
TFTP_PORT = 6969
IMAGE_BYTES = 471800
TRANSFER_TIMEOUT_S = 600

# name, loss in per mille each way, (delay ms, jitter ms) each way or None, the key --cases takes
CASES = [
    ("clean loopback", 0, None, "clean"),
    ("1 % loss", 10, None, "1"),
    ("5 % loss", 50, None, "5"),
    ("10 % loss", 100, None, "10"),
    ("1 ms + 0-2 ms jitter each way", 0, (1, 2), "jitter"),
]


def tftp_hpa(host, port, local, remote):
    # rexmt 1: the shortest resend its interface takes (whole seconds; 5 by default); a total
    # timeout well past what 10 % loss needs.
    return ({"args": ["tftp", "-4", host, str(port)],
             "input": f"mode octet\nrexmt 1\ntimeout 120\nput {local} {remote}\nquit\n"})


# column, how a put of LOCAL as REMOTE to HOST:PORT is run. The settings are each client's best
# for this transfer: 1468-byte blocks where the client offers the option, the shortest resend
# time it takes (atftp's and tftp-hpa's are whole seconds; busybox's and curl's are their own).
PEERS = [
    ("velmar-upgrade default", None),
    ("busybox tftp -b 1468", lambda h, p, f, n: {
        "args": ["busybox", "tftp", "-p", "-l", f, "-r", n, "-b", "1468", h, str(p)]}),
    ("busybox tftp -b 512", lambda h, p, f, n: {
        "args": ["busybox", "tftp", "-p", "-l", f, "-r", n, "-b", "512", h, str(p)]}),
    ("atftp", lambda h, p, f, n: {
        "args": ["atftp", "--put", "-l", f, "-r", n, "--option", "blksize 1468",
                 "--option", "timeout 1", "--tftp-timeout", "1", h, str(p)]}),
    ("curl", lambda h, p, f, n: {
        "args": ["curl", "-sS", "--tftp-blksize", "1468", "--connect-timeout", "3",
                 "-T", f, f"tftp://{h}:{p}/{n}"]}),
    ("tftp-hpa", tftp_hpa),
]


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


MARK = "0x76"  # the loss rules' own mark: drawn once, dropped by one rule


def nft(script):
    subprocess.run(["nft", "-f", "-"], input=script, text=True, check=True)


def set_loss(permille):
    """Drops each UDP datagram towards the server and towards the clients with the given chance
    as it arrives (the input hook: the sender's sendto succeeds, as on a wire)."""
    subprocess.run(["nft", "delete", "table", "ip", "tftp_bench"], capture_output=True)
    if permille == 0:
        return
    # Towards the server one draw marks the datagram and the mark drops it; a start command
    # (SOH, code 5: never answered, so no host can tell it was lost) is dropped by a rule of
    # its own, whose counter lets the judge tell such a loss from a wrong outcome.
    udp = "meta l4proto udp"
    rules = [f"ip daddr {SERVER} {udp} counter",
             f"ip daddr {SERVER} {udp} numgen random mod 1000 < {permille} meta mark set {MARK} "
             "counter",
             f"ip daddr {SERVER} {udp} meta mark {MARK} @th,64,16 0x0105 counter drop",
             f"ip daddr {SERVER} {udp} meta mark {MARK} counter drop",
             f"ip daddr {CLIENT} {udp} counter",
             f"ip daddr {CLIENT} {udp} numgen random mod 1000 < {permille} counter drop"]
    nft("table ip tftp_bench {\n chain input {\n  type filter hook input priority 0; "
        "policy accept;\n  " + "\n  ".join(rules) + "\n }\n}\n")


def loss_counters():
    """(datagrams, dropped) towards the server and towards the clients since set_loss."""
    r = subprocess.run(["nft", "-j", "list", "table", "ip", "tftp_bench"], capture_output=True,
                       text=True)
    if r.returncode != 0:
        return None
    counts = [e["rule"]["expr"] for e in json.loads(r.stdout)["nftables"] if "rule" in e]
    packets = [next(x["counter"]["packets"] for x in expr if "counter" in x) for expr in counts]
    return (packets[0], packets[1]), (packets[4], packets[5])


def kernel_lost_starts():
    """Start commands the loss rules dropped since set_loss (0 without loss)."""
    r = subprocess.run(["nft", "-j", "list", "table", "ip", "tftp_bench"], capture_output=True,
                       text=True)
    if r.returncode != 0:
        return 0
    counts = [e["rule"]["expr"] for e in json.loads(r.stdout)["nftables"] if "rule" in e]
    return next(x["counter"]["packets"] for x in counts[2] if "counter" in x)


class Relay:
    def __init__(self, target_port, delay_ms, jitter_ms, seed):
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                          "udp_delay_relay.py"),
             RELAY, "0", SERVER, str(target_port), str(delay_ms), str(jitter_ms),
             "--seed", str(seed)], stdout=subprocess.PIPE, text=True)
        self.port = int(re.search(r":(\d+)", self.proc.stdout.readline()).group(1))

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        out = self.proc.communicate(timeout=10)[0]
        m = re.search(r"relayed (\d+) datagrams(?:, late by (\d+) us on average, (\d+) us)?", out)
        return (int(m.group(1)), int(m.group(2) or 0), int(m.group(3) or 0)) if m else (0, 0, 0)


def run_velmar(ctx, case, seed):
    dump = os.path.join(ctx["work"], "flash.hex")
    sim = subprocess.Popen([ctx["sim"], "--bind", SERVER, "--port", "0", "--quiet", "--seed",
                            str(seed), "--dump", dump], stdout=subprocess.PIPE, text=True)
    port = int(re.search(r":(\d+)", sim.stdout.readline()).group(1))
    relay = Relay(port, *case[2], seed) if case[2] else None
    starts_lost_before = kernel_lost_starts()
    host, to = (RELAY, relay.port) if relay else (SERVER, port)
    t0 = time.monotonic()
    try:
        r = subprocess.run([ctx["upgrade"], "--address", host, "--port", str(to), "--json",
                            "--quiet"], capture_output=True, text=True, timeout=TRANSFER_TIMEOUT_S)
        seconds = time.monotonic() - t0
        report = json.loads(r.stdout) if r.stdout.strip() else {"outcome": f"exit {r.returncode}"}
    except subprocess.TimeoutExpired:
        seconds, report = time.monotonic() - t0, {"outcome": "timed out"}
    time.sleep(0.2)  # the start command's datagram (delayed, maybe) lands before the dump
    relay_stats = relay.stop() if relay else None
    outcome = report.get("outcome", "?")
    lost = kernel_lost_starts() - starts_lost_before
    wrong, _ = judge_simulator(sim, dump, outcome, ctx["release"], lost_starts=lost)
    if lost and not wrong:
        outcome += ", its start command lost in the kernel"
    return {"ok": outcome.startswith("verified") and not wrong, "seconds": seconds,
            "wrong": wrong,
            "detail": f"{outcome}, tool's total {report.get('seconds', {}).get('total', '-')} s, "
                      f"{report.get('resends', 0)} resends", "relay": relay_stats}


def ensure_server(ctx):
    if ctx.get("server") is None or ctx["server"].poll() is not None:
        ctx["server"] = subprocess.Popen(
            ["in.tftpd", "-4", "-L", "-a", f"{SERVER}:{TFTP_PORT}", "-s", "-c", "-u", "root", "-p",
             "-U", "022", ctx["root"]], env=ctx["peer_env"])
        time.sleep(0.3)


def run_tftp(ctx, case, seed, make):
    ensure_server(ctx)
    remote = "image.bin"
    stored = os.path.join(ctx["root"], remote)
    if os.path.exists(stored):
        os.unlink(stored)
    relay = Relay(TFTP_PORT, *case[2], seed) if case[2] else None
    host, port = (RELAY, relay.port) if relay else (SERVER, TFTP_PORT)
    transfer = make(host, port, ctx["file"], remote)
    t0 = time.monotonic()
    try:
        r = subprocess.run(transfer["args"], input=transfer.get("input"), capture_output=True, text=True,
                           env=ctx["peer_env"], timeout=TRANSFER_TIMEOUT_S)
        seconds, code = time.monotonic() - t0, r.returncode
        err = (r.stderr.strip().splitlines() or [""])[-1][:80]
        # tftp-hpa ends with 0 whatever happened: its own words tell.
        if code == 0 and re.search(r"timed out|Transfer timed|Error", r.stdout + r.stderr):
            code = 1
            err = (r.stdout.strip().splitlines() or [""])[-1][:80]
    except subprocess.TimeoutExpired:
        seconds, code, err = time.monotonic() - t0, -1, "timed out"
    relay_stats = relay.stop() if relay else None
    time.sleep(0.05)  # the server's last write lands
    same = os.path.exists(stored) and open(stored, "rb").read() == ctx["payload"]
    wrong = "ended with 0, but the server's copy differs" if code == 0 and not same else ""
    return {"ok": code == 0 and same, "seconds": seconds, "wrong": wrong, "relay": relay_stats,
            "detail": "ok" if code == 0 and same else f"exit {code} {err}"}


def table(results, cases, peers):
    """The markdown table of medians, a row a network case, a column a peer. A cell with fewer
    runs than the fullest (a run cut short) says how many it has."""
    most = max(len(v) for v in results.values())
    lines = ["| network | " + " | ".join(peers) + " |", "|---" * (len(peers) + 1) + "|"]
    for case in cases:
        cells = []
        for column in peers:
            rs = results.get((case, column), [])
            if not rs:
                cells.append("-")
                continue
            ok = sum(r["ok"] for r in rs)
            wrong = sum(1 for r in rs if r["wrong"])
            median = statistics.median(r["seconds"] for r in rs)
            cells.append(f"{median:.3g} s" + ("" if ok == len(rs) else f" ({ok}/{len(rs)} done)") +
                         (f", {wrong} WRONG" if wrong else "") +
                         ("" if len(rs) == most else f" [{len(rs)} runs]"))
        lines.append(f"| {case} | " + " | ".join(cells) + " |")
    return lines + ["", "Medians of wall time over all runs of a cell (failed ones too, marked "
                    "k/n done); a process's start and end are in its time."]


def main(argv):
    if argv[:1] == ["--table"]:
        # The table of a saved run, whole or cut short: tftp_bench.py --table RUNS.json
        with open(argv[1]) as f:
            saved = json.load(f)
        results = {(e["case"], e["peer"]): e["runs"] for e in saved}
        cases = list(dict.fromkeys(e["case"] for e in saved))
        peers = list(dict.fromkeys(e["peer"] for e in saved))
        print("\n".join(table(results, cases, peers)))
        return 0
    build, release_hex, shim, runs, out_dir = argv[:5]
    runs = int(runs)
    rest = argv[5:]
    peers, cases = PEERS, CASES
    if "--peers" in rest:
        chosen = rest[rest.index("--peers") + 1].split(",")
        peers = [p for p in PEERS if any(c in p[0] for c in chosen)]
    if "--cases" in rest:
        chosen = rest[rest.index("--cases") + 1].split(",")
        unknown = set(chosen) - {c[3] for c in CASES}
        if unknown:
            print(f"no such case: {', '.join(sorted(unknown))} (clean, 1, 5, 10, jitter)",
                  file=sys.stderr)
            return 64
        cases = [c for c in CASES if c[3] in chosen]
    work = tempfile.mkdtemp(prefix="velmar-tftp-bench-")
    root = os.path.join(work, "tftproot")
    os.mkdir(root)
    payload = random.Random(471800).randbytes(IMAGE_BYTES)
    local = os.path.join(work, "image.bin")
    with open(local, "wb") as f:
        f.write(payload)
    peer_env = dict(os.environ, LD_PRELOAD=shim)
    ctx = {"work": work, "root": root, "payload": payload, "file": local, "peer_env": peer_env,
           "sim": f"{build}/tools/sim/velmar-sim",
           "upgrade": f"{build}/tools/upgrade/velmar-upgrade",
           "release": flash_of_hex(release_hex)}
    started = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    header = [f"TFTP peers, {started}: {runs} runs a cell, one transfer at a time; "
              f"{os.cpu_count()} cores; load average at the start: {load()}"]
    print(header[0], flush=True)
    t0 = time.monotonic()
    results = {}
    notes = []
    os.makedirs(out_dir, exist_ok=True)
    stamp = time.strftime("%Y%m%d-%H%M%S", time.gmtime())
    runs_path = os.path.join(out_dir, f"tftp_bench-{stamp}.json")

    def save_runs():
        # After every transfer, so a run cut short still leaves what it measured.
        with open(runs_path, "w") as f:
            json.dump([{"case": k[0], "peer": k[1], "runs": v} for k, v in results.items()], f,
                      indent=1)

    try:
        for case in cases:
            set_loss(case[1])
            relayed = []
            for seed in range(1, runs + 1):
                for column, make in peers:
                    r = run_velmar(ctx, case, seed) if make is None else run_tftp(ctx, case, seed,
                                                                                   make)
                    results.setdefault((case[0], column), []).append(r)
                    save_runs()
                    if r["relay"]:
                        relayed.append(r["relay"])
                    print(f"  {case[0]} | {column} | run {seed}: {r['seconds']:.3f} s, "
                          f"{r['detail']}{' WRONG: ' + r['wrong'] if r['wrong'] else ''}",
                          file=sys.stderr, flush=True)
            counters = loss_counters() if case[1] else None
            if counters:
                (ts, td), (tc, dc) = counters
                notes.append(f"{case[0]}: dropped {td} of {ts} datagrams towards the server "
                             f"({100 * td / max(ts, 1):.2f} %), {dc} of {tc} towards the clients "
                             f"({100 * dc / max(tc, 1):.2f} %)")
            if relayed:
                n = sum(x[0] for x in relayed)
                late = sum(x[0] * x[1] for x in relayed) / max(n, 1)
                notes.append(f"{case[0]}: the relay forwarded {n} datagrams, each left "
                             f"{late:.0f} us after its due time on average (99th percentile of a "
                             f"run at most {max(x[2] for x in relayed)} us)")
    finally:
        set_loss(0)
        if ctx.get("server"):
            ctx["server"].terminate()
            ctx["server"].wait(timeout=10)
        shutil.rmtree(work, ignore_errors=True)
    elapsed = time.monotonic() - t0
    lines = header + [f"{elapsed:.0f} s in all; load average at the end: {load()}", ""]
    lines += table(results, [c[0] for c in cases], [p[0] for p in peers]) + notes
    text = "\n".join(lines)
    print("\n" + text, flush=True)
    with open(os.path.join(out_dir, f"tftp_bench-{stamp}.md"), "w") as f:
        f.write(text + "\n")
    save_runs()
    print(f"\nwritten to {out_dir}/tftp_bench-{stamp}.md and .json", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
