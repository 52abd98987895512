#!/usr/bin/env bash
# Remakes docs/window.png: the window after one successful conversion of the sample table,
# rendered under a virtual X server (xvfb-run).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j 2 --target window_screenshot make_sample
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
build/tools/make_sample --deleted 5 --duplicates 3 data/usda-sr28-foods.tsv "$folder" >/dev/null
mkdir -p docs
out="$PWD/docs/window.png"
(cd "$folder" && xvfb-run -a "$OLDPWD/build/app/window_screenshot" "$out")
echo "wrote docs/window.png"
