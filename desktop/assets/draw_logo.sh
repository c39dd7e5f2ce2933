#!/usr/bin/env bash
# Draws the program's logo (1024x1024 PNG with alpha) with ImageMagick: a blue rounded tile,
# a white ring for the nest and a quill crossing it. Run by hand after changing the drawing;
# the PNG it writes is committed.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# Open arcs as short lines (IM6 closes stroked paths and polylines): centre, radii, from..to degrees.
arc() { python3 -c "import math,sys
cx,cy,rx,ry,a,b=map(float,sys.argv[1:])
p=[(cx+rx*math.cos(math.radians(a+(b-a)*i/48)),cy+ry*math.sin(math.radians(a+(b-a)*i/48))) for i in range(49)]
print(' '.join('line %.1f,%.1f %.1f,%.1f'%(p[i]+p[i+1]) for i in range(48)))" "$@"; }
im=/usr/bin/convert-im6.q16
[ -x "$im" ] || im=/usr/bin/convert
"$im" -size 1024x1024 gradient:'#3B82F6-#1D4ED8' \
  \( -size 1024x1024 xc:black -fill white -draw "roundrectangle 32,32 991,991 220,220" \) \
  -alpha off -compose CopyOpacity -composite -compose Over \
  -fill none -stroke white -strokewidth 56 -draw "stroke-linecap round $(arc 512 620 280 220 12 168)" \
  -stroke '#BFDBFE' -strokewidth 40 -draw "stroke-linecap round $(arc 512 640 196 140 18 162)" \
  -stroke none -fill white \
  -draw "path 'M 740,180 C 560,260 430,420 392,640 L 430,650 C 500,470 610,330 760,220 Z'" \
  -fill '#DBEAFE' \
  -draw "path 'M 740,180 C 700,330 600,480 430,650 L 452,662 C 640,520 740,360 760,220 Z'" \
  -stroke white -strokewidth 18 -draw "line 410,648 352,760" \
  -define png:color-type=6 "PNG32:$here/logo.png"
