#!/usr/bin/env bash
# Draws the web application's own images (logo, icon, activity indicators, small icons and the
# placeholder pictures). The results are committed under web/img; run again after changing them.
# Usage: make_images.sh [out dir, default web/img] [convert program]
set -euo pipefail
cd "$(dirname "$0")/../.."
out=${1:-web/img}
convert=${2:-/usr/bin/convert}
mkdir -p "$out"
font=DejaVu-Sans-Bold
strip=(-strip -define png:exclude-chunks=date,time)

# Logo 160x59: an antenna mast sending waves, then the name.
"$convert" -size 160x59 xc:none \
  -stroke '#df691a' -strokewidth 3 -draw 'line 14,50 22,14' -draw 'line 30,50 22,14' -draw 'line 16,40 28,40' \
  -fill none -stroke '#5bc0de' -strokewidth 2 -draw 'arc 10,4 34,28 200,340' -draw 'arc 4,-2 40,34 205,335' \
  -stroke none -fill '#ebebeb' -font "$font" -pointsize 22 -annotate +44+37 'Ovedrix' \
  -fill '#8fa3b5' -font DejaVu-Sans -pointsize 9 -annotate +46+50 'ACARS receiver' \
  "${strip[@]}" "$out/ovedrix-logo.png"

# Page icon: orange disc with a white "O".
"$convert" -size 16x16 xc:none -fill '#df691a' -draw 'circle 7.5,7.5 7.5,0.5' \
  -fill none -stroke white -strokewidth 2 -draw 'circle 7.5,7.5 7.5,3.8' "$out/favicon.ico"

# Activity indicators: green (heard recently), amber (idle), grey (gone quiet).
for spec in active:'#5cb85c' idle:'#f0ad4e' inactive:'#6c7a89'; do
  name=${spec%%:*} colour=${spec#*:}
  "$convert" -size 16x16 xc:none -fill "$colour" -stroke '#1c2833' -strokewidth 1 -draw 'circle 7.5,7.5 7.5,2' \
    -fill 'rgba(255,255,255,0.55)' -stroke none -draw 'circle 6,6 6,4.5' "${strip[@]}" "$out/ind-$name.png"
done

# Paperclip 24x24.
"$convert" -size 24x24 xc:none -fill none -stroke '#c8d1da' -strokewidth 2 \
  -draw 'roundrectangle 7,2 17,21 5,5' -draw 'line 12,7 12,16' -draw 'roundrectangle 9,5 15,18 3,3' \
  "${strip[@]}" "$out/paperclip.png"

# Route 32x32: two airports joined by a dashed arc.
"$convert" -size 32x32 xc:none -fill '#df691a' -draw 'circle 5,25 5,21' -draw 'circle 27,9 27,5' \
  -fill none -stroke '#ebebeb' -strokewidth 2 -draw 'stroke-dasharray 3 2 path "M 5,25 Q 8,6 27,9"' \
  "${strip[@]}" "$out/route.png"

# Ground-station picture 143x133: a building with a mast and a dish.
"$convert" -size 143x133 gradient:'#4e6d8c-#2b3e50' \
  -fill '#3a4f63' -draw 'rectangle 0,110 142,132' \
  -fill '#8fa3b5' -draw 'rectangle 22,72 92,112' -fill '#2b3e50' -draw 'rectangle 32,82 46,96' -draw 'rectangle 56,82 70,96' \
  -fill '#4e5d6c' -draw 'rectangle 76,92 88,112' \
  -stroke '#ebebeb' -strokewidth 3 -draw 'line 112,112 112,22' -strokewidth 2 -draw 'line 112,40 100,112' -draw 'line 112,40 124,112' \
  -stroke none -fill '#df691a' -draw 'circle 112,20 112,16' \
  -fill none -stroke '#5bc0de' -strokewidth 2 -draw 'arc 98,6 126,34 200,340' -draw 'arc 90,-2 134,42 205,335' \
  -stroke '#d0d8e0' -fill '#d0d8e0' -draw 'ellipse 56,64 18,8 180,360' -draw 'line 56,64 56,72' \
  "${strip[@]}" "$out/stantion.png"

# Empty aircraft picture 200x133: a plain silhouette on a dark field.
"$convert" -size 200x133 xc:'#33475b' \
  -fill '#4e6377' -draw 'polygon 40,70 160,62 172,66 160,72 40,74' \
  -draw 'polygon 95,66 120,30 130,30 115,66' -draw 'polygon 95,72 118,104 128,104 112,72' \
  -draw 'polygon 42,70 34,50 42,50 56,68' \
  -fill '#8fa3b5' -font DejaVu-Sans -pointsize 12 -gravity south -annotate +0+8 'no picture' \
  -quality 85 -strip "$out/empty.jpg"
echo "make_images: images written to $out"
