#!/usr/bin/env bash
# Generates the demo recording BUILD_DIR/demo/demo.iq: 40 seconds of ACARS traffic on four
# channels across 375 kHz, as the dongle would deliver it (8-bit I/Q, 1.4 Msps), centred where
# the receiver puts these channels, so that it plays with:
#   ovedrix --freq 131450000 --freq 131550000 --freq 131725000 --freq 131825000 \
#           --iq-file BUILD_DIR/demo/demo.iq --iq-loop
# Usage: tools/make_demo.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${1:-build}
GEN="$BUILD_DIR/tools/acarsgen/acarsgen"
if [ ! -x "$GEN" ]; then
  echo "make_demo: $GEN not found; build the project first (cmake --build $BUILD_DIR)" >&2
  exit 1
fi
OUT_DIR="$BUILD_DIR/demo"
mkdir -p "$OUT_DIR"

# Registrations the aircraft datasets know, so the demo shows types and operators. Labels are
# ones the label dataset describes. Levels from weak to strong; about a third are uplinks, and
# the generator mixes acknowledged and NAK blocks. Written under a temporary name so that an
# interrupted run never leaves a half recording behind.
"$GEN" --output "$OUT_DIR/demo.iq.part" \
  --channels 131.450,131.550,131.725,131.825 \
  --centre 131637500 \
  --duration 40 \
  --gap 0.8:5 \
  --cn0 54:72 \
  --uplinks 0.35 \
  --labels H1,5Z,_d,Q0,SA,QP,QQ,QR,QS,80,54 \
  --registrations-file datasets/aircrafts_p.txt \
  --registrations-file datasets/aircrafts_s.txt \
  --seed 20181201 \
  --quiet
mv "$OUT_DIR/demo.iq.part" "$OUT_DIR/demo.iq"
echo "make_demo: $OUT_DIR/demo.iq is ready"
