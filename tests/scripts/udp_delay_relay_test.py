"""The delaying relay of the TFTP peer bench (scripts/udp_delay_relay.py): each direction waits its
delay and no less, a server that answers from a port of its own per transfer is reached through
a port of the relay's own, and two clients never get each other's answers. On loopback, a
second or so.

Usage: udp_delay_relay_test.py SOURCE_DIR
"""
import os
import socket
import subprocess
import sys
import time
import unittest

SOURCE = os.path.abspath(sys.argv[1])
del sys.argv[1:]
RELAY = os.path.join(SOURCE, "scripts/udp_delay_relay.py")
LISTEN, TARGET = "127.0.0.3", "127.0.0.2"


def udp(addr="127.0.0.1"):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((addr, 0))
    s.settimeout(5)
    return s


class Relay:
    def __init__(self, target_port, delay_ms, jitter_ms):
        self.proc = subprocess.Popen([sys.executable, RELAY, LISTEN, "0", TARGET, str(target_port),
                                      str(delay_ms), str(jitter_ms), "--seed", "7"],
                                     stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        self.port = int(line.rsplit(":", 1)[1])

    def stop(self):
        self.proc.terminate()
        return self.proc.communicate(timeout=10)[0]


class DelayingRelay(unittest.TestCase):
    def setUp(self):
        self.server = udp(TARGET)
        self.relays = []

    def tearDown(self):
        for r in self.relays:
            if r.proc.poll() is None:
                r.stop()
        self.server.close()

    def relay(self, delay_ms, jitter_ms):
        r = Relay(self.server.getsockname()[1], delay_ms, jitter_ms)
        self.relays.append(r)
        return r

    def test_each_direction_waits_at_least_its_delay_within_the_jitter(self):
        cases = [(30, 0), (20, 20)]  # (delay ms, jitter ms)
        for delay_ms, jitter_ms in cases:
            with self.subTest(delay_ms=delay_ms, jitter_ms=jitter_ms):
                relay = self.relay(delay_ms, jitter_ms)
                client = udp()
                one_way = []
                for i in range(8):
                    sent = time.monotonic()
                    client.sendto(b"ping %d" % i, (LISTEN, relay.port))
                    data, via = self.server.recvfrom(100)
                    arrived = time.monotonic()
                    self.assertEqual(data, b"ping %d" % i)
                    self.server.sendto(b"pong %d" % i, via)
                    answer, source = client.recvfrom(100)
                    back = time.monotonic()
                    self.assertEqual(answer, b"pong %d" % i)
                    # The answer comes from the port the client sent to: the server's own port.
                    self.assertEqual(source, (LISTEN, relay.port))
                    one_way += [arrived - sent, back - arrived]
                client.close()
                self.assertGreaterEqual(min(one_way), delay_ms / 1000)
                self.assertLess(max(one_way), (delay_ms + jitter_ms) / 1000 + 0.5)
                if jitter_ms:
                    self.assertGreater(max(one_way) - min(one_way), jitter_ms / 1000 / 4)
                self.assertIn("relayed 16 datagrams", relay.stop())

    def test_answers_from_a_new_server_port_come_through_a_port_of_their_own(self):
        relay = self.relay(1, 0)
        transfer = udp(TARGET)  # the server's port for one transfer
        client = udp()
        client.sendto(b"request", (LISTEN, relay.port))
        data, via = self.server.recvfrom(100)
        self.assertEqual(data, b"request")
        transfer.sendto(b"block 1", via)
        answer, source = client.recvfrom(100)
        self.assertEqual(answer, b"block 1")
        self.assertEqual(source[0], LISTEN)
        self.assertNotEqual(source[1], relay.port)
        # What the client sends to that port reaches the transfer's port, not the server's.
        client.sendto(b"ack 1", source)
        data, again = transfer.recvfrom(100)
        self.assertEqual((data, again), (b"ack 1", via))
        self.server.settimeout(0.2)
        with self.assertRaises(socket.timeout):
            self.server.recvfrom(100)
        transfer.close()
        client.close()

    def test_two_clients_get_only_their_own_answers(self):
        relay = self.relay(1, 0)
        first, second = udp(), udp()
        seen = {}
        for name, client in ((b"first", first), (b"second", second)):
            client.sendto(name, (LISTEN, relay.port))
            data, via = self.server.recvfrom(100)
            self.assertEqual(data, name)
            seen[name] = via
        self.assertNotEqual(seen[b"first"], seen[b"second"])
        self.server.sendto(b"to second", seen[b"second"])
        self.server.sendto(b"to first", seen[b"first"])
        self.assertEqual(first.recvfrom(100)[0], b"to first")
        self.assertEqual(second.recvfrom(100)[0], b"to second")
        first.close()
        second.close()


if __name__ == "__main__":
    unittest.main()
