#!/usr/bin/env bash
# Makes the help's pictures (help/img) and the README's (docs/) anew from the current windows:
# the Windows window and its settings dialog under Wine, as the Windows stage draws them after
# its example run, its menu with the second pass offered, its bus census and its bench of four ports (seedflash.exe is
# what the technician's zip holds); the Qt window's pictures for the README and docs/. Run it after a change to what a window shows: its layout, a
# control, a caption, a line of the log.
#
# Environment: SEEDFLASH_NATIVE_BUILD (default build), SEEDFLASH_WIN_BUILD (default build-win).
set -euo pipefail
cd "$(dirname "$0")/.."

NATIVE=${SEEDFLASH_NATIVE_BUILD:-build}
SHOTS=$(mktemp -d)
trap 'rm -rf "$SHOTS"' EXIT

echo "=== the Qt window's pictures"
if [ ! -f "$NATIVE/CMakeCache.txt" ]; then
  cmake -S . -B "$NATIVE" -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
fi
cmake --build "$NATIVE" -j"${JOBS:-2}" --target seedflash-screenshots
xvfb-run -a -s "-screen 0 1024x768x24" "$NATIVE/tests/qt/seedflash-screenshots" "$SHOTS/qt"

echo "=== the Windows window's pictures (the Windows stage, under Wine)"
mkdir -p "$SHOTS/win"
SEEDFLASH_NATIVE_BUILD="$NATIVE" SEEDFLASH_WIN_SHOTS="$SHOTS/win" bash scripts/test-windows.sh

cp "$SHOTS/qt/screenshot-main.png" "$SHOTS/qt/screenshot-settings.png" "$SHOTS/qt/screenshot-census.png" "$SHOTS/qt/screenshot-bench.png" docs/
cp "$SHOTS/win/screenshot-windows-main.png" "$SHOTS/win/screenshot-windows-settings.png" "$SHOTS/win/screenshot-windows-bench.png" docs/
# The manual shows the window of the technician's zip.
cp "$SHOTS/win/screenshot-windows-main.png" help/img/main-window.png
cp "$SHOTS/win/screenshot-windows-settings.png" help/img/settings.png
cp "$SHOTS/win/screenshot-windows-census.png" help/img/census.png
cp "$SHOTS/win/screenshot-windows-menu.png" help/img/menu-retry.png
cp "$SHOTS/win/screenshot-windows-bench.png" help/img/bench-windows.png
# The manual gives each picture's size: keep it true.
for img in main-window settings census menu-retry bench-windows; do
  size=$(python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(24); print("%d %d" % struct.unpack(">II", d[16:24]))' "help/img/$img.png")
  w=${size% *} h=${size#* }
  sed -i -E "s#(<img src=\"img/$img\\.png\" width=\")[0-9]+(\" height=\")[0-9]+#\\1$w\\2$h#" help/index.html
done
echo "help-pictures: help/img and docs/ written; look at them before committing"
