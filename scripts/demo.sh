#!/usr/bin/env bash
# Tries the utility on real data: installs what is missing, builds, prepares demo/ with an
# old-layout usda6 table made from the USDA food list (8,789 foods, a few deleted slots and a
# few repeated NDB numbers, so the conversion also writes a message file), and opens the
# window there. Press "Start Restructure", then look at demo/usda6.MSG. Also builds tabletool,
# so the README's inspection commands work right after this one.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target restructure make_sample tabletool

rm -rf demo
build/tools/make_sample --deleted 5 --duplicates 3 data/usda-sr28-foods.tsv demo

platform="${QT_QPA_PLATFORM:-}"
if [ "$platform" = offscreen ] || [ "$platform" = minimal ]; then platform=""; fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "$platform" ]; then
  echo "No display is available (neither DISPLAY nor WAYLAND_DISPLAY is set), so the window cannot open."
  echo "The demo table is ready: run 'cd demo && ../build/app/restructure' from a graphical session."
  exit 1
fi
cd demo && exec ../build/app/restructure
