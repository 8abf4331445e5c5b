#!/usr/bin/env bash
# Installs what is missing, builds, starts a simulated sensor bus and runs the utility over it:
# the window when a display is there, otherwise the command-line run over addresses 1 to 3,
# which prints the log. Exits with the utility's exit status.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build"
BIN="$BUILD/bin"
LINK="$BIN/seedsim-port"
cd "$ROOT"

"$ROOT/scripts/install-deps.sh"

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build -j2

for exe in seedsim seedflash-cli; do
  if [ ! -x "$BIN/$exe" ]; then
    echo "run.sh: $BIN/$exe was not built" >&2
    exit 1
  fi
done

# The simulated bus: sensor 1 takes the image, sensor 2 is another type, nobody at 3.
SIMLOG="$(mktemp -t seedsim.XXXXXX)"
"$BIN/seedsim" --link "$LINK" >"$SIMLOG" 2>&1 &
SIM_PID=$!
cleanup() {
  if kill -0 "$SIM_PID" 2>/dev/null; then
    kill "$SIM_PID" 2>/dev/null || true
    wait "$SIM_PID" 2>/dev/null || true
  fi
  rm -f "$SIMLOG"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Wait until the bus is up and the link names its port (a stale link may be left over).
port=""
for _ in $(seq 1 100); do
  if ! kill -0 "$SIM_PID" 2>/dev/null; then
    echo "run.sh: seedsim ended early:" >&2
    cat "$SIMLOG" >&2
    exit 1
  fi
  port="$(sed -n 's/^seedsim: bus on //p' "$SIMLOG" | head -n 1)"
  if [ -n "$port" ] && [ "$(readlink "$LINK" 2>/dev/null || true)" = "$port" ]; then
    break
  fi
  port=""
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "run.sh: seedsim did not come up:" >&2
  cat "$SIMLOG" >&2
  exit 1
fi
echo "run.sh: simulated sensor bus on $port (linked as $LINK)"

# A first start gets a config.ini pointing at the bus, with the debug log on; an existing
# one is left as the user made it.
CONFIG="$BIN/config.ini"
if [ ! -e "$CONFIG" ]; then
  cat >"$CONFIG" <<INI
[PROTO_SETTINGS]
COMPORT=$LINK
MODBUS_END_OF_FRAME_TIMEOUT=50
BOOTLOADER_END_OF_FRAME_TIMEOUT=50
PROTO_DEFAULT_TIMEOUT=200
PROTO_WRITE_PROG_MEM_TIMEOUT=2000
PROTO_CALC_FW_CRC_TIMEOUT=4000
LOG_DEBUG=1
PROTO_TRY_CNT=3
INI
  echo "run.sh: wrote $CONFIG"
else
  echo "run.sh: using the existing $CONFIG"
fi

rc=0
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  echo "run.sh: starting the window; press the load button to run over addresses 1 to 3"
  "$BIN/seedflash" || rc=$?
else
  echo "run.sh: no display; running the command-line upgrade over addresses 1 to 3"
  "$BIN/seedflash-cli" --to 3 || rc=$?
  if [ "$rc" -eq 1 ]; then
    echo "run.sh: exit status 1: an address failed (on the virtual bus nobody answers at 3)"
  fi
fi
exit "$rc"
