#!/bin/sh
# Draws the application icon (a download arrow onto a chip) at 32 and 16 pixels, and packs
# both into the Windows icon file. Run from res/ after changing the picture; the outputs are
# kept in git so a build needs no ImageMagick.
set -eu
convert -size 32x32 xc:none \
  -fill '#1d4f91' -draw 'roundrectangle 1,1 30,30 5,5' \
  -fill '#f2f2f2' -draw 'polygon 12,4 20,4 20,12 25,12 16,21 7,12 12,12' \
  -fill '#f5b400' -draw 'rectangle 6,24 25,27' \
  -depth 8 -define png:color-type=6 velmar32.png
convert velmar32.png -filter Box -resize 16x16 -depth 8 velmar16.png
# The .ico holds the two sizes as 24-bit bitmaps; a pixel less than half opaque is left out
# through the 1-bit mask.
python3 - velmar16.png velmar32.png <<'PY' >velmar.ico
import struct, subprocess, sys

def image(png):
    size = int(subprocess.check_output(["identify", "-format", "%w", png]))
    rgba = subprocess.check_output(["convert", png, "-depth", "8", "rgba:-"])
    colour, mask = b"", b""
    for row in reversed(range(size)):  # bitmaps run bottom-up
        line, bits = b"", 0
        for x in range(size):
            r, g, b, a = rgba[(row * size + x) * 4:(row * size + x) * 4 + 4]
            line += bytes((b, g, r) if a >= 128 else (0, 0, 0))
            bits = bits << 1 | (a < 128)
        colour += line + b"\0" * (-len(line) % 4)
        maskLine = bits.to_bytes(size // 8, "big")
        mask += maskLine + b"\0" * (-len(maskLine) % 4)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 24, 0, len(colour + mask), 0, 0, 0, 0)
    return size, header + colour + mask

images = [image(png) for png in sys.argv[1:]]
out = struct.pack("<HHH", 0, 1, len(images))
offset = 6 + 16 * len(images)
for size, data in images:
    out += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 24, len(data), offset)
    offset += len(data)
for _, data in images:
    out += data
sys.stdout.buffer.write(out)
PY
