#!/usr/bin/env bash
# The Windows leg of the test suite: cross-builds everything for Windows (scripts/build-windows.sh
# --with-tests), runs the engine, maintenance, conversion and tool tests under wine through
# ctest, then the black-box test of restructure.exe on a virtual X display
# (scripts/windows-window-test.sh: also tabletool.exe on non-ASCII paths and the window's layout
# at 96 and 192 DPI). Both programs' resources are read first (check-windows-resources.py).
# Installs what is missing (wine without its recommends,
# Xvfb, xdotool). Prints the time of each step.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS
bash scripts/build-windows.sh --with-tests
echo "(Windows build: $((SECONDS - started)) s)"
echo "== manifest, version and icon of both programs in the zip =="
python3 scripts/check-windows-resources.py build-win64/dist/restructure.exe build-win64/dist/tabletool.exe
bash scripts/install-deps.sh wine wine64 fonts-wine fonts-liberation xvfb xdotool

# A wine prefix of our own, made once per build folder. The wine server is started first and
# kept running, with no hold on this script's output (a server started by the first test would
# hold ctest's output pipe and slow every later test); a plain wineboot after it lets the
# tests start at once.
export WINEPREFIX="$PWD/build-win64/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export WINE=/usr/lib/wine/wine64
step=$SECONDS
mkdir -p "$WINEPREFIX"
wineserver -p </dev/null >/dev/null 2>&1 || true  # already running for this prefix
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
"$WINE" wineboot </dev/null >/dev/null 2>&1
# The window's "MS Sans Serif" resolves to wine's bitmap font only from the prefix's own
# Fonts folder; without a window manager, wine draws the frame and caption itself.
cp -n /usr/share/wine/fonts/* "$WINEPREFIX/drive_c/windows/Fonts/" 2>/dev/null || true
"$WINE" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
echo "(wine prefix: $((SECONDS - step)) s)"

echo "== Windows tests under wine =="
step=$SECONDS
ctest --test-dir build-win64 -j "$(nproc)" --output-on-failure
echo "(tests under wine: $((SECONDS - step)) s)"

echo "== restructure.exe under wine on Xvfb =="
step=$SECONDS
bash scripts/windows-window-test.sh
echo "(window test: $((SECONDS - step)) s)"
echo "(Windows leg: $((SECONDS - started)) s)"
