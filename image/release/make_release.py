#!/usr/bin/env python3
"""Writes the synthetic Velmar firmware release 2.0.1 as an Intel HEX file.

The content only has to look like firmware (MIPS32 instruction words, tables, strings) and have
the shape of a release from the vendor's tools. The generator is deterministic: its own PRNG
with a fixed seed, so running it again gives the same file byte for byte.

usage: make_release.py [OUTPUT.hex]   (default: Tarven_Velmar_2_0_1.hex beside this script)
"""
import math
import os
import sys

LINE_COUNT = 26430  # the release table is 26,430 rows of 44 bytes
SEED = 0x56454C4D  # "VELM"


class XorShift32:
    """Tiny PRNG of our own, so the output never depends on Python's random module."""

    def __init__(self, seed):
        self.state = seed & 0xFFFFFFFF or 1

    def next(self):
        x = self.state
        x ^= (x << 13) & 0xFFFFFFFF
        x ^= x >> 17
        x ^= (x << 5) & 0xFFFFFFFF
        self.state = x
        return x

    def below(self, n):
        return self.next() % n


def word_bytes(words):
    out = bytearray()
    for w in words:
        out += (w & 0xFFFFFFFF).to_bytes(4, "little")
    return out


def mips_code(rng, size, base):
    """Functions of MIPS32-looking instructions: prologue, body, epilogue."""
    words = []
    count = size // 4
    jal_target = (base >> 2) & 0x03FFFFFF
    while len(words) < count:
        frame = 8 * (2 + rng.below(6))
        words += [0x27BD0000 | (-frame & 0xFFFF),  # addiu sp, sp, -frame
                  0xAFBF0000 | (frame - 4),  # sw ra, frame-4(sp)
                  0xAFB00000 | (frame - 8)]  # sw s0, frame-8(sp)
        for _ in range(6 + rng.below(40)):
            kind = rng.below(10)
            rs, rt, rd = rng.below(32), rng.below(32), rng.below(32)
            imm = rng.below(0x10000)
            if kind == 0:
                words.append(0x3C000000 | rt << 16 | imm)  # lui
            elif kind == 1:
                words.append(0x34000000 | rs << 21 | rt << 16 | imm)  # ori
            elif kind == 2:
                words.append(0x8C000000 | rs << 21 | rt << 16 | (imm & 0xFFFC))  # lw
            elif kind == 3:
                words.append(0xAC000000 | rs << 21 | rt << 16 | (imm & 0xFFFC))  # sw
            elif kind == 4:
                words.append(0x24000000 | rs << 21 | rt << 16 | imm)  # addiu
            elif kind == 5:
                words.append(rs << 21 | rt << 16 | rd << 11 | 0x21)  # addu
            elif kind == 6:
                words.append(0x10000000 | rs << 21 | rt << 16 | rng.below(64))  # beq
                words.append(0)  # delay slot
            elif kind == 7:
                words.append(0x0C000000 | (jal_target + rng.below(count)) & 0x03FFFFFF)  # jal
                words.append(0)
            elif kind == 8:
                words.append(rs << 21 | rt << 16 | rd << 11 | 0x24)  # and
            else:
                words.append(rt << 16 | rd << 11 | rng.below(32) << 6)  # sll
        words += [0x8FBF0000 | (frame - 4),  # lw ra
                  0x8FB00000 | (frame - 8),  # lw s0
                  0x03E00008,  # jr ra
                  0x27BD0000 | frame]  # addiu sp, sp, frame (delay slot)
    return word_bytes(words[:count])


def crc16_table():
    table = []
    for i in range(256):
        c = i << 8
        for _ in range(8):
            c = (c << 1) ^ 0x1021 if c & 0x8000 else c << 1
        table.append(c & 0xFFFF)
    return table


def const_tables(rng, size):
    """Lookup tables as a compiler would place them: CRC, sine, gamma, calibration."""
    out = bytearray()
    while len(out) < size:
        for v in crc16_table():
            out += v.to_bytes(2, "little")
        for i in range(1024):
            out += (round(32767 * math.sin(2 * math.pi * i / 1024)) & 0xFFFF).to_bytes(2, "little")
        out += bytes(round(255 * (i / 255) ** 2.2) for i in range(256))
        for _ in range(512):
            out += (0x3F000000 + rng.below(0x01000000)).to_bytes(4, "little")  # floats near 0.5..1
    return out[:size]


STRINGS = [
    "Tarven Velmar", "Firmware 2.0.1", "Copyright Tarven Instruments",
    "Wi-Fi hotspot ready", "Joining network %s", "DHCP lease %u.%u.%u.%u", "Link down",
    "Sensor %d out of range", "Calibration stored", "Calibration checksum bad",
    "Battery %u mV", "Charging", "Battery low", "Keypad: %02x", "Display init",
    "Measurement started", "Measurement stopped", "Overload", "Temperature %d.%d C",
    "Flash write error at %08lx", "Watchdog reset", "Brown-out reset", "Power on",
    "Settings restored to defaults", "Unit: %s", "Zero offset %ld", "Span %ld",
    "Menu", "Back", "OK", "Cancel", "Language", "English", "Deutsch", "Francais",
]


def string_pool(rng, size):
    out = bytearray()
    while len(out) < size:
        s = STRINGS[rng.below(len(STRINGS))].encode("ascii") + b"\0"
        out += s + b"\0" * (-len(s) % 4)
    return out[:size]


def config_words():
    """Configuration words at the top of boot flash: mostly erased bits, a few cleared."""
    words = [0xFFFFFFFF] * 16
    words[0], words[1], words[2], words[3] = 0xFFFFF3FF, 0x7FFFFFFF, 0xBFFFFFFF, 0xCFFFFFFF
    words[12], words[13], words[14], words[15] = 0x3F7FFFCB, 0xBFFFE7F3, 0x7CF3F77F, 0xBFF9FC7F
    return word_bytes(words)


class HexWriter:
    def __init__(self):
        self.lines = []
        self.upper = None

    def record(self, rtype, address, data):
        body = bytes([len(data), address >> 8 & 0xFF, address & 0xFF, rtype]) + bytes(data)
        check = -sum(body) & 0xFF
        self.lines.append(":" + (body + bytes([check])).hex())

    def linear(self, upper):
        self.record(0x04, 0, upper.to_bytes(2, "big"))
        self.upper = upper

    def data(self, address, payload):
        """16 bytes a record from address on; a record may run past a 64 KiB boundary."""
        for i in range(0, len(payload), 16):
            a = address + i
            if a >> 16 != self.upper:
                self.linear(a >> 16)
            self.record(0x00, a & 0xFFFF, payload[i:i + 16])

    def end(self):
        self.lines.append(":00000001FF")


def build(last_size):
    rng = XorShift32(SEED)
    w = HexWriter()
    w.linear(0x0000)
    # Regions of program flash (HEX addresses; the device maps them at 0x9D000000 on). The
    # unaligned starts make some records run past a 64 KiB boundary.
    w.data(0x1D000000, mips_code(rng, 0x30000, 0x9D000000))
    w.data(0x1D031008, const_tables(rng, 0x11FF8))
    w.data(0x1D04C00C, string_pool(rng, 0x7FF4))
    w.data(0x1D056008, mips_code(rng, last_size, 0x9D056008))
    w.linear(0x1FC0)
    w.data(0x1FC0FFC0, config_words())
    w.end()
    return w.lines


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "Tarven_Velmar_2_0_1.hex")
    # Grow the last code region a word at a time until the file has its line count; it ends
    # on a whole word and, most often, with a short record.
    size = 0x1C000
    while len(build(size)) < LINE_COUNT:
        size += 0x100
    while len(build(size)) > LINE_COUNT:
        size -= 4
    lines = build(size)
    if len(lines) != LINE_COUNT:
        sys.exit(f"cannot reach {LINE_COUNT} lines")
    with open(out, "w", newline="") as f:
        f.write("".join(line + "\r\n" for line in lines))


if __name__ == "__main__":
    main()
