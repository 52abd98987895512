#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite twice: once in a plain build
# and once with AddressSanitizer and UndefinedBehaviorSanitizer (any report fails the run);
# then the fuzz smoke run and the Windows leg (cross-built with mingw-w64, run under wine).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

echo "== plain build =="
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build -j "$jobs" --output-on-failure

echo "== sanitized build (ASan + UBSan) =="
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON >/dev/null
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan -j "$jobs" --output-on-failure

echo "== fuzz smoke (libFuzzer targets, a short fixed time each) =="
FUZZ_SECONDS=${FUZZ_SECONDS:-60} bash scripts/fuzz-smoke.sh

echo "== Windows leg (cross-built, run under wine) =="
bash scripts/test-windows.sh
