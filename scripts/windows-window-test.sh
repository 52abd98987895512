#!/usr/bin/env bash
# Black-box test of the Windows window: restructure.exe under wine on a virtual X display
# converts a real-data usda6 table (the USDA food list, with deleted slots and repeated NDB
# numbers, so a message file is written too) in a folder named with characters outside any
# ANSI code page ("Zoë 食品"). The test presses "Start Restructure" with the mouse, waits until
# the folder holds exactly what the Linux build's run makes of the same table, byte for byte,
# then presses "Exit" and expects the program to end with exit code 0. tabletool.exe then
# checks and recovers the converted table through paths in that folder. Last, the window's
# layout is read back from Windows (window_layout_check.exe) at 96 DPI in this prefix and at
# 192 DPI in a prefix of its own.
# Run by scripts/test-windows.sh, which prepares the wine prefix (WINEPREFIX, WINE).
set -euo pipefail
cd "$(dirname "$0")/.."
: "${WINE:=/usr/lib/wine/wine64}"
caption="Platewyn USDA Nutritional Database Restructure Utility"
client_width=449 client_height=215

# The Linux build's tools: the sample maker and the Qt window run once, headless.
if [ ! -f build/build.ninja ]; then cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null; fi
cmake --build build -j "$(nproc)" --target make_sample window_screenshot >/dev/null

work="$PWD/build-win64/window-test"
rm -rf "$work" && mkdir -p "$work"
build/tools/make_sample --deleted 5 --duplicates 3 data/usda-sr28-foods.tsv "$work/linux" >/dev/null
folder="Zoë 食品"  # a Latin letter beyond ASCII and two CJK ones: no ANSI code page holds all three
build/tools/make_sample --deleted 5 --duplicates 3 data/usda-sr28-foods.tsv "$work/$folder" >/dev/null
(cd "$work/linux" && QT_QPA_PLATFORM=offscreen "$OLDPWD/build/app/window_screenshot" "$work/linux.png" >/dev/null 2>&1)
[ -f "$work/linux/usda6.IX" ] || { echo "FAIL: the Linux run made no index"; exit 1; }

display=""
for n in $(seq 70 99); do
  if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then display=":$n"; break; fi
done
[ -n "$display" ] || { echo "FAIL: no free X display number"; exit 1; }
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
app=""
cleanup() {
  [ -n "$app" ] && kill "$app" 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
}
trap cleanup EXIT
export DISPLAY="$display"
for _ in $(seq 50); do xdotool getmouselocation >/dev/null 2>&1 && break; sleep 0.1; done

(cd "$work/$folder" && exec "$WINE" "$OLDPWD/build-win64/app/win32/restructure.exe") >"$work/wine.log" 2>&1 &
app=$!
window=$(timeout 180 xdotool search --sync --name "^$caption\$" | head -1) || { echo "FAIL: no window"; exit 1; }
sleep 1  # let the controls paint before clicking
eval "$(xdotool getwindowgeometry --shell "$window")"
# wine draws the frame itself: equal borders left, right and below, the caption above.
border=$(((WIDTH - client_width) / 2))
top=$((HEIGHT - client_height - border))
if [ $((WIDTH - client_width)) -lt 0 ] || [ $(((WIDTH - client_width) % 2)) -ne 0 ] || [ "$top" -le 0 ]; then
  echo "FAIL: window is ${WIDTH}x${HEIGHT}, which holds no ${client_width}x${client_height} client area"; exit 1
fi
click() {  # client x, client y
  xdotool mousemove --sync $((X + border + $1)) $((Y + top + $2)) click 1
}

click $((4 + 109 / 2)) $((152 + 25 / 2))  # Start Restructure
converted=no
for _ in $(seq 240); do
  if diff -rq "$work/linux" "$work/$folder" >/dev/null 2>&1; then converted=yes; break; fi
  sleep 0.5
done
if [ "$converted" != yes ]; then
  echo "FAIL: the Windows run's files differ from the Linux run's:"
  diff -rq "$work/linux" "$work/$folder" || true
  exit 1
fi
kill -0 "$app" 2>/dev/null || { echo "FAIL: restructure.exe ended before Exit was pressed"; cat "$work/wine.log"; exit 1; }
sleep 1
click $((356 + 75 / 2)) $((156 + 25 / 2))  # Exit
status=0
for _ in $(seq 60); do kill -0 "$app" 2>/dev/null || break; sleep 0.5; done
if kill -0 "$app" 2>/dev/null; then echo "FAIL: restructure.exe did not end after Exit"; exit 1; fi
wait "$app" || status=$?
app=""
[ "$status" -eq 0 ] || { echo "FAIL: restructure.exe ended with $status"; exit 1; }
echo "restructure.exe converted usda6 in \"$folder\" byte-identically to the Linux build ($(ls "$work/$folder" | tr '\n' ' ')) and ended on Exit"

# tabletool.exe takes the folder's name from its command line (UTF-16 under Windows) to the
# file calls: the converted table is sound, and recover writes its copy into a new folder
# whose name is outside the code page too.
tabletool="$PWD/build-win64/tools/tabletool/tabletool.exe"
(cd "$work" && "$WINE" "$tabletool" check "$folder/usda6" --nutrient) >"$work/check.txt" 2>&1 ||
  { echo "FAIL: tabletool.exe check in \"$folder\""; cat "$work/check.txt"; exit 1; }
(cd "$work" && "$WINE" "$tabletool" recover "$folder/usda6" --to "$folder 恢复" --nutrient) >"$work/recover.txt" 2>&1 ||
  { echo "FAIL: tabletool.exe recover in \"$folder\""; cat "$work/recover.txt"; exit 1; }
[ -f "$work/$folder 恢复/usda6.RWZ" ] && [ -f "$work/$folder 恢复/usda6.IX" ] ||
  { echo "FAIL: recover wrote no table into \"$folder 恢复\""; ls -la "$work"; exit 1; }
(cd "$work" && "$WINE" "$tabletool" check "$folder 恢复/usda6" --nutrient) >"$work/check-recovered.txt" 2>&1 ||
  { echo "FAIL: tabletool.exe check of the recovered table"; cat "$work/check-recovered.txt"; exit 1; }
echo "tabletool.exe checked \"$folder/usda6\" and recovered it into \"$folder 恢复\""

# The layout at 96 DPI here, then at 192 DPI in a prefix whose only difference is LogPixels.
layout="$PWD/build-win64/app/win32/window_layout_check.exe"
"$WINE" "$layout" 96 2>/dev/null || { echo "FAIL: the window's layout at 96 DPI"; exit 1; }
prefix192="$PWD/build-win64/wine-192dpi"
mkdir -p "$prefix192"
(
  export WINEPREFIX="$prefix192"
  wineserver -p </dev/null >/dev/null 2>&1 || true
  trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
  "$WINE" wineboot </dev/null >/dev/null 2>&1
  cp -n /usr/share/wine/fonts/* "$WINEPREFIX/drive_c/windows/Fonts/" 2>/dev/null || true
  "$WINE" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
  "$WINE" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 192 /f >/dev/null 2>&1
  "$WINE" "$layout" 192 2>/dev/null
) || { echo "FAIL: the window's layout at 192 DPI"; exit 1; }
