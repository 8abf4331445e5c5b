#!/usr/bin/env bash
# A picture of seedflash-cli.exe in a Windows console window under Wine, for the eye: the
# Russian log and its colours as a technician sees them. Runs
#   seedflash-cli.exe --port COM5 --address 1 --to 3
# in wineconsole on an Xvfb screen, COM5 mapped to a native seedsim, and writes the window's
# part of the screen to OUT (default docs/screenshot-windows-console.png).
#
# Environment: SEEDFLASH_WIN_BUILD (default build-win), SEEDFLASH_NATIVE_BUILD (default build),
# both built already (scripts/build-windows.sh, the native build's seedsim).
set -euo pipefail
cd "$(dirname "$0")/.."

WIN=${SEEDFLASH_WIN_BUILD:-build-win}
NATIVE=${SEEDFLASH_NATIVE_BUILD:-build}
OUT=${1:-docs/screenshot-windows-console.png}
WORK="$PWD/$WIN/console-shot"
rm -rf "$WORK"
mkdir -p "$WORK/fb" "$WORK/prefix"
export WINEPREFIX="$WORK/prefix" WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="

PIDS=()
cleanup() {
  wineserver -k > /dev/null 2>&1 || true
  for p in "${PIDS[@]}"; do kill "$p" 2> /dev/null || true; done
}
trap cleanup EXIT

# A free display number; Xvfb keeps its screen in a file there.
display=90
while [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 1024x768x24 -fbdir "$WORK/fb" > "$WORK/xvfb.log" 2>&1 &
PIDS+=($!)
export DISPLAY=":$display"
"$NATIVE/bin/seedsim" --link "$WORK/sim.tty" --any-line > "$WORK/sim.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 1 100); do grep -q "seedsim: link" "$WORK/sim.log" && [ -e "$WORK/fb/Xvfb_screen0" ] && break; sleep 0.1; done

wineserver -p > "$WORK/wineserver.log" 2>&1
wineboot -i > "$WORK/wineboot.log" 2>&1
wine reg add 'HKLM\Software\Wine\Ports' /v COM5 /d "$WORK/sim.tty" /f > /dev/null 2>&1
wine reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /d N /f > /dev/null 2>&1
wineserver -k > /dev/null 2>&1 || true
wineserver -p >> "$WORK/wineserver.log" 2>&1
wineboot > "$WORK/wineboot.log" 2>&1
mkdir -p "$WINEPREFIX/drive_c/seedflash"
cp "$WIN/bin/seedflash-cli.exe" "$WINEPREFIX/drive_c/seedflash/"

wineconsole cmd /k 'C:\seedflash\seedflash-cli.exe --port COM5 --address 1 --to 3' > "$WORK/console.log" 2>&1 &
# The run takes a few seconds after its 3 s pause; the window stays open at the prompt.
sleep "${SHOT_WAIT:-30}"
python3 tests/win/xwd_to_png.py "$WORK/fb/Xvfb_screen0" "$OUT" 0 0 670 430
echo "windows-console-shot: $OUT"
