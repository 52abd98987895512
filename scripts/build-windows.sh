#!/usr/bin/env bash
# Cross-builds the utility for 64-bit Windows on Debian 12 and writes
# dist/usda6-restructure-win64.zip: restructure.exe (the window), tabletool.exe, a README.txt
# for Windows users (scripts/user-guide.sh windows) and the recovery guide beside it,
# RECOVERY-GUIDE.txt (scripts/user-guide.sh windows-guide). Static executables: they need
# no DLL beside them. Each carries its manifest, version resource and icon
# (cmake/windows-resources.cmake).
# Installs what is missing first (mingw-w64 toolchain, cmake, ninja, zip).
#   --with-tests   also builds GoogleTest for Windows and the test programs (for the wine leg
#                  of scripts/test.sh, which needs wine as well: scripts/test-windows.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
with_tests=OFF
[ "${1:-}" = --with-tests ] && with_tests=ON
jobs=$(nproc)

packages=(cmake ninja-build zip g++-mingw-w64-x86-64-posix)
[ "$with_tests" = ON ] && packages+=(googletest)
bash scripts/install-deps.sh "${packages[@]}"

toolchain="$PWD/cmake/mingw-w64.cmake"
gtest_root="$PWD/build-win64-gtest/install"
if [ "$with_tests" = ON ] && [ ! -f "$gtest_root/lib/libgtest.a" ]; then
  echo "== GoogleTest for Windows =="
  cmake -S /usr/src/googletest -B build-win64-gtest -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$gtest_root" -DBUILD_GMOCK=OFF >/dev/null
  cmake --build build-win64-gtest -j "$jobs" --target install >/dev/null
fi

echo "== Windows build (mingw-w64) =="
cmake -S . -B build-win64 -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DWINDOWS_EXTRA_ROOT="$gtest_root" -DBUILD_TESTS="$with_tests" >/dev/null
if [ "$with_tests" = ON ]; then
  cmake --build build-win64 -j "$jobs"
else
  cmake --build build-win64 -j "$jobs" --target restructure tabletool
fi

echo "== dist/usda6-restructure-win64.zip =="
stage=build-win64/dist
rm -rf "$stage" && mkdir -p "$stage" dist
x86_64-w64-mingw32-strip -o "$stage/restructure.exe" build-win64/app/win32/restructure.exe
x86_64-w64-mingw32-strip -o "$stage/tabletool.exe" build-win64/tools/tabletool/tabletool.exe
# README-Windows.txt, and the recovery guide made from docs/recovery-guide.txt; CR LF for Notepad.
bash scripts/user-guide.sh windows | sed 's/$/\r/' > "$stage/README.txt"
bash scripts/user-guide.sh windows-guide | sed 's/$/\r/' > "$stage/RECOVERY-GUIDE.txt"
rm -f dist/usda6-restructure-win64.zip
(cd "$stage" && zip -q -X ../../dist/usda6-restructure-win64.zip restructure.exe tabletool.exe README.txt RECOVERY-GUIDE.txt)
ls -l dist/usda6-restructure-win64.zip
