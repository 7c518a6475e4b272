#!/usr/bin/env bash
# Makes the 20x16 24-bit BMP flag images served under /img/flags/ from the PNG renders of the
# svg-country-flags package, plus the few flags drawn here (ICAO, Blank, NoFlag).
# Usage: make_flags.sh <flag_names.tsv> <png render dir> <out dir> <convert program>
set -euo pipefail
table=$1 renders=$2 out=$3 convert=$4
mkdir -p "$out"
bmp() { "$convert" "$@" -type TrueColor -alpha off "BMP3:$out_file"; }

# The military mark: a small olive square with a light roundel in the lower right corner, so the
# national flag stays recognisable.
mil_mark=(-fill '#3d4a1e' -stroke '#1a1f0c' -strokewidth 1 -draw 'rectangle 12,8 19,15'
          -stroke none -fill '#f2f2f2' -draw 'circle 15.5,11.5 15.5,9.6')

count=0
while IFS=$'\t' read -r name iso mil; do
  [[ -z "$name" || "$name" == \#* ]] && continue
  src="$renders/$iso.png"
  if [[ ! -f "$src" ]]; then
    echo "make_flags: no render for $name ($iso), skipped" >&2
    continue
  fi
  base=(-background white "$src" -alpha remove -resize '20x16!')
  out_file="$out/$name.bmp"; bmp "${base[@]}"
  count=$((count + 1))
  if [[ "$mil" == 1 ]]; then
    out_file="$out/${name}_Mil.bmp"; bmp "${base[@]}" "${mil_mark[@]}"
    count=$((count + 1))
  fi
done < "$table"

# ICAO's own blocks: light blue field with a white ring.
out_file="$out/ICAO.bmp"
bmp -size 20x16 xc:'#1f6fb2' -fill none -stroke white -strokewidth 1.5 -draw 'circle 10,8 10,3'
# An empty white field with a thin border, for a known state without a flag of its own.
out_file="$out/Blank.bmp"
bmp -size 20x16 xc:white -fill none -stroke '#9a9a9a' -draw 'rectangle 0,0 19,15'
# Unknown state: grey field crossed out.
out_file="$out/NoFlag.bmp"
bmp -size 20x16 xc:'#c8c8c8' -stroke '#7a7a7a' -strokewidth 1.5 -draw 'line 2,2 17,13' -draw 'line 17,2 2,13'
echo "make_flags: $((count + 3)) flags in $out"
