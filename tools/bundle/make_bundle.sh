#!/usr/bin/env bash
# Collects the web application, its third-party libraries and fonts (from web/node_modules, as
# installed by the set-up script) and the flag images into one manifest, then has ovx_bundle
# write the generated C++ table. Pieces that are missing (no npm install yet, no ImageMagick)
# are left out with a warning so that a developer build still works.
# Usage: make_bundle.sh <source dir> <work dir> <ovx_bundle> <output.cpp> [convert program]
set -euo pipefail
src=$1 work=$2 tool=$3 output=$4 convert=${5:-}
web="$src/web"
nm="$web/node_modules"
mkdir -p "$work/gen/css"
# Two builds of the same tree must not interleave their manifests.
exec 9> "$work/.lock"
flock 9
manifest=$(mktemp "$work/manifest.XXXXXX")
add() { printf '%s\t%s\n' "$1" "$2" >> "$manifest"; }
warn() { echo "make_bundle: warning: $*" >&2; }

# The application's own files, keyed by their path below web/.
while IFS= read -r -d '' f; do
  add "${f#"$web/"}" "$f"
done < <(find "$web" -path "$nm" -prune -o -type f ! -name 'package.json' ! -name 'package-lock.json' \
           ! -name '.*' -print0 | sort -z)

lib() {  # key, file below node_modules
  if [[ -f "$nm/$2" ]]; then add "$1" "$nm/$2"; else warn "missing $2 (run npm ci in web/)"; fi
}
lib js/jquery-3.3.1.min.js jquery/dist/jquery.min.js
lib js/bootstrap.min.js bootstrap/dist/js/bootstrap.min.js
lib js/jquery.cookie.js js-cookie/src/js.cookie.js
for ext in eot svg ttf woff woff2; do
  lib "fonts/glyphicons-halflings-regular.$ext" "bootstrap/dist/fonts/glyphicons-halflings-regular.$ext"
done

# The dark theme asks an outside font service for Lato; the receiver serves its fonts itself,
# so that import is cut and replaced by css/fonts.css.
theme="$nm/bootswatch/superhero/bootstrap.min.css"
if [[ -f "$theme" ]]; then
  sed -e 's#@import url("https://fonts.googleapis.com/[^"]*");##' "$theme" > "$work/gen/css/bootstrap.min.css"
  add css/bootstrap.min.css "$work/gen/css/bootstrap.min.css"
else
  warn "missing the bootswatch theme (run npm ci in web/)"
fi

fonts_css="$work/gen/css/fonts.css"
: > "$fonts_css"
font_face() {  # package, family, weight
  local base="$nm/@fontsource/$1/files/$1-latin-$3-normal"
  # WOFF2 only: every browser that runs this page's scripts reads it.
  if [[ -f "$base.woff2" ]]; then
    add "fonts/$1-latin-$3-normal.woff2" "$base.woff2"
    printf "@font-face{font-family:'%s';font-style:normal;font-display:swap;font-weight:%s;src:url(/fonts/%s-latin-%s-normal.woff2) format('woff2');}\n" \
      "$2" "$3" "$1" "$3" >> "$fonts_css"
  else
    warn "missing font $1 $3 (run npm ci in web/)"
  fi
}
for w in 300 400 700; do font_face lato Lato $w; done
for w in 400 700; do font_face roboto Roboto $w; font_face roboto-condensed 'Roboto Condensed' $w; done
add css/fonts.css "$fonts_css"

# Flags, made once per build tree and again when their table or script changes.
renders="$nm/svg-country-flags/png100px"
flags="$work/flags"
stamp="$work/flags.stamp"
if [[ -z "$convert" || ! -x "$convert" ]]; then
  warn "ImageMagick convert not found: no flag images"
elif [[ ! -d "$renders" ]]; then
  warn "missing svg-country-flags (run npm ci in web/): no flag images"
else
  if [[ ! -f "$stamp" || "$stamp" -ot "$src/tools/bundle/flag_names.tsv" || "$stamp" -ot "$src/tools/bundle/make_flags.sh" ]]; then
    rm -rf "$flags"
    "$src/tools/bundle/make_flags.sh" "$src/tools/bundle/flag_names.tsv" "$renders" "$flags" "$convert"
    touch "$stamp"
  fi
  for f in "$flags"/*.bmp; do add "img/flags/$(basename "$f")" "$f"; done
fi

mv "$manifest" "$work/manifest.tsv"
"$tool" "$work/manifest.tsv" "$output"
