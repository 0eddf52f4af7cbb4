"""A UDP relay that delays every datagram, each direction on its own: DELAY_MS plus a uniform
0..JITTER_MS drawn per datagram (so datagrams may overtake one another, as with a jittery link).
It stands in for netem, which this kernel lacks, and keeps everything on loopback addresses.

Usage: udp_delay_relay.py LISTEN_ADDR LISTEN_PORT TARGET_ADDR TARGET_PORT DELAY_MS JITTER_MS
       [--upstream-addr ADDR] [--seed N]
LISTEN_PORT 0 picks a free port. Prints "relay LISTEN_ADDR:PORT" once it listens; on SIGTERM or
SIGINT prints how many datagrams it forwarded and how late they left against their due times.

A server that answers from a port of its own for each transfer (TFTP's transfer identifiers) is
relayed as well: each source port the target side answers from gets a port of its own on the
listening address, and what a client sends there goes back to that source port. A client's
datagrams reach the target from a socket of its own on --upstream-addr (default 127.0.0.4)."""
import heapq
import random
import selectors
import signal
import socket
import sys
import time


class Session:
    """One client: its address, its socket towards the target side, and the listening-side
    socket that stands for each target-side source port."""

    def __init__(self, client, upstream):
        self.client = client
        self.upstream = upstream
        self.front_of = {}


def main(argv):
    args = list(argv)
    upstream_addr, seed = "127.0.0.4", None
    for flag in ("--upstream-addr", "--seed"):
        if flag in args:
            i = args.index(flag)
            value = args[i + 1]
            del args[i:i + 2]
            if flag == "--upstream-addr":
                upstream_addr = value
            else:
                seed = int(value)
    if len(args) != 6:
        print(__doc__, file=sys.stderr)
        return 64
    listen_addr, listen_port, target_addr, target_port = args[0], int(args[1]), args[2], int(args[3])
    delay_s, jitter_s = float(args[4]) / 1000, float(args[5]) / 1000
    rng = random.Random(seed)
    target = (target_addr, target_port)

    # select(2) waits to the microsecond; epoll rounds a wait up to the next millisecond, which
    # would add half a millisecond to every delay.
    sel = selectors.SelectSelector()
    listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    listener.bind((listen_addr, listen_port))
    listener.setblocking(False)
    sel.register(listener, selectors.EVENT_READ)
    sessions = {}        # client address -> Session, for datagrams to the listening socket
    by_upstream = {}     # upstream socket -> Session
    front_peer = {}      # listening-side socket other than the listener -> (Session, target-side peer)
    queue = []           # (due, order, socket, payload, destination)
    order = 0
    lateness = []
    stop = False

    def on_signal(_sig, _frame):
        nonlocal stop
        stop = True

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)

    def later(sock, payload, dest):
        nonlocal order
        due = time.monotonic() + delay_s + rng.uniform(0, jitter_s)
        heapq.heappush(queue, (due, order, sock, payload, dest))
        order += 1

    def new_socket(addr):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((addr, 0))
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
        return s

    def session_for(client):
        s = sessions.get(client)
        if s is None:
            s = Session(client, new_socket(upstream_addr))
            sessions[client] = s
            by_upstream[s.upstream] = s
        return s

    print(f"relay {listen_addr}:{listener.getsockname()[1]}", flush=True)
    while not stop:
        now = time.monotonic()
        while queue and queue[0][0] <= now:
            due, _, sock, payload, dest = heapq.heappop(queue)
            try:
                sock.sendto(payload, dest)
            except OSError:
                pass  # a port with no one behind it any more: the datagram is lost, as on a wire
            lateness.append(time.monotonic() - due)
        timeout = max(0.0, queue[0][0] - time.monotonic()) if queue else 0.1
        try:
            events = sel.select(timeout)
        except InterruptedError:
            continue
        for key, _ in events:
            sock = key.fileobj
            while True:
                try:
                    payload, source = sock.recvfrom(65536)
                except (BlockingIOError, ConnectionRefusedError):
                    break
                if sock is listener:
                    later(session_for(source).upstream, payload, target)
                elif sock in by_upstream:
                    s = by_upstream[sock]
                    front = s.front_of.get(source)
                    if front is None:
                        front = listener if source == target else new_socket(listen_addr)
                        s.front_of[source] = front
                        if front is not listener:
                            front_peer[front] = (s, source)
                    later(front, payload, s.client)
                elif sock in front_peer:
                    s, peer = front_peer[sock]
                    if source == s.client:
                        later(s.upstream, payload, peer)
    lateness.sort()
    if lateness:
        mean_us = sum(lateness) / len(lateness) * 1e6
        p99_us = lateness[int(0.99 * (len(lateness) - 1))] * 1e6
        print(f"relayed {len(lateness)} datagrams, late by {mean_us:.0f} us on average, "
              f"{p99_us:.0f} us at the 99th percentile", flush=True)
    else:
        print("relayed 0 datagrams", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
