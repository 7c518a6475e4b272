#!/usr/bin/env bash
# Installs, builds (scripts/setup.sh) and runs every test; ends with CTest's summary.
#   scripts/test.sh              Release build in build/
#   scripts/test.sh --sanitize   address+undefined sanitizer build in build-asan/
#   scripts/test.sh --tsan       thread sanitizer build in build-tsan/
set -euo pipefail
cd "$(dirname "$0")/.."

case "${1:-}" in
  --sanitize)
    bash scripts/setup.sh
    cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOVX_SANITIZE=ON -DOVX_BUILD_BENCH=OFF >/dev/null
    cmake --build build-asan
    exec ctest --test-dir build-asan --output-on-failure --timeout 600
    ;;
  --tsan)
    bash scripts/setup.sh
    cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOVX_TSAN=ON -DOVX_BUILD_BENCH=OFF >/dev/null
    cmake --build build-tsan
    exec ctest --test-dir build-tsan --output-on-failure --timeout 600
    ;;
  "") ;;
  *) echo "usage: scripts/test.sh [--sanitize|--tsan]" >&2; exit 2 ;;
esac

bash scripts/setup.sh
exec ctest --test-dir build --output-on-failure --timeout 600 -j2
