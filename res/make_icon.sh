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
# The .ico holds the two sizes as uncompressed bitmaps; the alpha channel gives the mask.
convert velmar16.png velmar32.png -depth 8 -compress None velmar.ico
