#!/usr/bin/env bash
# The Windows stage: cross-builds the Windows files into build-win (mingw-w64) and runs them
# under Wine in a fresh prefix: the Windows unit tests, then seedflash-cli.exe against a
# native seedsim whose pseudo-terminal is mapped to COM5. The same run is made with the
# native seedflash-cli as the reference: both logs must match line for line and both
# simulated sensors must end up holding the same flash. Beside it: COM6, a second seedsim
# whose replies carry 0x11/0x13 on a line left in XON/XOFF; COM10, COM7 and COM8, echoing far
# ends for the serial-port tests (the one on COM7 leaves when told to, the one on COM8 comes
# back under its name at once). COM11 to COM14: four more seedsims, the bench the window loads at
# once (each with its own sensors, see BenchOfFourBuses in tests/winui).
#
# Environment: JOBS (default 2), SEEDFLASH_WIN_BUILD (default build-win), SEEDFLASH_NATIVE_BUILD
# (default build: seedsim and seedflash-cli come from there, built when missing).
set -euo pipefail
cd "$(dirname "$0")/.."

# The window's tests need an X display for Wine, from the start: Wine's desktop belongs to
# the first process of the prefix.
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1024x768x24" bash "$0" "$@"
fi

JOBS=${JOBS:-2}
WIN=${SEEDFLASH_WIN_BUILD:-build-win}
NATIVE=${SEEDFLASH_NATIVE_BUILD:-build}
ROOT=$PWD
case $WIN in /*) WORK="$WIN/wine-test" ;; *) WORK="$ROOT/$WIN/wine-test" ;; esac
# The time of each part, for whoever makes this stage shorter.
PART_START=$SECONDS
took() {
  echo "=== $1 took $((SECONDS - PART_START)) s"
  PART_START=$SECONDS
}

echo "=== configure $WIN (mingw-w64)"
cmake -S . -B "$WIN" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DSEEDFLASH_BUILD_APP=OFF > /dev/null
echo "=== build $WIN"
cmake --build "$WIN" -j"$JOBS"
took "configure and build $WIN"

echo "=== native seedsim and seedflash-cli ($NATIVE)"
if [ -f "$NATIVE/CMakeCache.txt" ]; then
  cmake -S . -B "$NATIVE" > /dev/null  # stops here if that folder was made from other sources
else
  cmake -S . -B "$NATIVE" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSEEDFLASH_BUILD_APP=OFF > /dev/null
fi
cmake --build "$NATIVE" -j"$JOBS" --target seedsim seedflash-cli
NATIVE_BIN=$(cd "$NATIVE/bin" && pwd)
SEEDSIM="$NATIVE_BIN/seedsim"
NATIVE_CLI="$NATIVE_BIN/seedflash-cli"
took "native seedsim and seedflash-cli"

# A fresh prefix each time; Cyrillic arguments need a UTF-8 locale on the Unix side.
export WINEPREFIX="$WORK/prefix" WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="
export LC_ALL=C.UTF-8
rm -rf "$WORK"
mkdir -p "$WORK" "$WINEPREFIX"

SIM_PIDS=()
cleanup() {
  for p in "${SIM_PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wineserver -k > /dev/null 2>&1 || true
}
trap cleanup EXIT

fail() {
  echo "test-windows: FAILED: $*" >&2
  exit 1
}

# Starts a seedsim with a link and the given options; waits for its link line.
start_sim() {
  local name=$1
  shift
  "$SEEDSIM" --link "$WORK/$name.tty" "$@" > "$WORK/$name.sim" 2>&1 &
  SIM_PIDS+=($!)
  for _ in $(seq 1 100); do
    grep -q "seedsim: link" "$WORK/$name.sim" && return 0
    sleep 0.1
  done
  fail "seedsim $name did not start: $(cat "$WORK/$name.sim")"
}

# Starts an echoing far end (tests/win/echo_port.py) with a link; waits for its link line.
start_echo() {
  local name=$1
  python3 tests/win/echo_port.py --link "$WORK/$name.tty" > "$WORK/$name.echo" 2>&1 &
  SIM_PIDS+=($!)
  for _ in $(seq 1 100); do
    grep -q "echo-port: link" "$WORK/$name.echo" && return 0
    sleep 0.1
  done
  fail "echo port $name did not start: $(cat "$WORK/$name.echo")"
}

# Prints the report block of sensor 1 from a seedsim's output (after SIGUSR1).
sensor1_report() {
  local name=$1 pid=$2
  kill -USR1 "$pid"
  for _ in $(seq 1 50); do
    [ "$(grep -c "requests seen" "$WORK/$name.sim")" -ge 2 ] && break
    sleep 0.1
  done
  sensor_block "$name" 1
}

# The block of sensor N in the last report a seedsim printed.
sensor_block() {
  awk -v head="sensor $2 (" 'index($0, head) == 1 {on=1; block=""; next} /^sensor /{on=0} on {block = block $0 "\n"}
    END {printf "%s", block}' "$WORK/$1.sim"
}

# Log lines without their clock times and Windows line ends; the line after the start marker
# without its port and start.
normalise() {
  tr -d '\r' < "$1" | sed -E -e 's/^[0-9]{1,2}:[0-9]{2}:[0-9]{2}  /HH:MM:SS  /' \
    -e 's/^Порт [^;]*; начало [0-9-]+ [0-9:]+; /Порт PORT; начало START; /'
}

echo "=== Wine prefix"
start=$(date +%s)
wineserver -p > "$WORK/wineserver.log" 2>&1
wineboot -i > "$WORK/wineboot.log" 2>&1
# Pictures of the window: Wine draws the frames itself, with the caption buttons' font.
wine reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /d N /f > /dev/null 2>&1
if [ -f /usr/share/wine/fonts/marlett.ttf ]; then cp /usr/share/wine/fonts/marlett.ttf "$WINEPREFIX/drive_c/windows/Fonts/"; fi
start_sim wine --any-line
WINE_SIM=${SIM_PIDS[-1]}
# Sensors whose replies carry 0x13 (address 19 in every reply; address 1 in its page size,
# 0x1300) for a line left in XON/XOFF by another program.
start_sim xon --any-line --trace --sensor addr=19 --sensor addr=1,page=0x1300
XON_SIM=${SIM_PIDS[-1]}
start_echo echo
start_echo gone
start_echo replug
# The bench: addresses 1..3 on each bus give loaded/other/silent, all loaded, silent/other/loaded
# and loaded/other/other.
start_sim bench1 --any-line
start_sim bench2 --any-line --sensor addr=1 --sensor addr=2 --sensor addr=3
start_sim bench3 --any-line --sensor addr=2,type=0x0700 --sensor addr=3
start_sim bench4 --any-line --sensor addr=1 --sensor addr=2,type=0x0700 --sensor addr=3,type=0x0700
BENCH_PORTS="COM11;COM12;COM13;COM14"
PORTS="COM5:wine COM6:xon COM10:echo COM7:gone COM8:replug COM11:bench1 COM12:bench2 COM13:bench3 COM14:bench4"
for p in $PORTS; do
  wine reg add 'HKLM\Software\Wine\Ports' /v "${p%%:*}" /d "$WORK/${p##*:}.tty" /f > /dev/null 2>&1
done
# Wine's mount manager reads the mapping when the prefix starts: restart it.
wineserver -k > /dev/null 2>&1 || true
wineserver -p >> "$WORK/wineserver.log" 2>&1
wineboot > "$WORK/wineboot.log" 2>&1
for p in $PORTS; do
  dev=$(echo "${p%%:*}" | tr 'A-Z' 'a-z')
  for _ in $(seq 1 100); do
    [ -L "$WINEPREFIX/dosdevices/$dev" ] && break
    sleep 0.1
  done
  [ "$(readlink "$WINEPREFIX/dosdevices/$dev")" = "$WORK/${p##*:}.tty" ] || fail "${p%%:*} not mapped to ${p##*:}"
done
echo "prefix ready in $(( $(date +%s) - start )) s; COM5 -> $(head -1 "$WORK/wine.sim")"
PART_START=$SECONDS

echo "=== Windows unit tests"
SEEDFLASH_WIN_TEST_PORT=COM5 SEEDFLASH_WIN_BENCH_PORTS="$BENCH_PORTS" SEEDFLASH_WIN_ECHO_PORT=COM10 SEEDFLASH_WIN_GONE_PORT=COM7 SEEDFLASH_WIN_REPLUG_PORT=COM8 \
  ctest --test-dir "$WIN" --output-on-failure --timeout 600
took "Windows unit tests"

echo "=== 1 ms sleeps (figures only: Wine's timers are Linux's)"
# Wine's own output always into files: a pipe held open by its services would hang the stage.
wine "$WIN/tests/win/win_sleep_bench.exe" > "$WORK/sleep.out" 2>&1
cat "$WORK/sleep.out"

echo "=== seedflash-cli.exe --port COM5 --address 1 --to 3"
APPDIR="$WINEPREFIX/drive_c/seedflash"
mkdir -p "$APPDIR"
cp "$WIN/bin/seedflash-cli.exe" "$APPDIR/"
set +e
wine 'C:\seedflash\seedflash-cli.exe' --port COM5 --address 1 --to 3 > "$WORK/run.out" 2> "$WORK/run.err"
rc=$?
set -e
cat "$WORK/run.out"
[ "$rc" = 1 ] || fail "exit status $rc, expected 1 (address 3 fails): $(cat "$WORK/run.err")"

# The reference: the same run on Linux, settings from an empty file as a fresh config.ini.
start_sim native
NATIVE_SIM=${SIM_PIDS[-1]}
: > "$WORK/empty.ini"
set +e
"$NATIVE_CLI" --config "$WORK/empty.ini" --port "$WORK/native.tty" --address 1 --to 3 > "$WORK/native.out" 2> /dev/null
native_rc=$?
set -e
[ "$native_rc" = 1 ] || fail "native run exit status $native_rc"
normalise "$WORK/run.out" > "$WORK/run.norm"
normalise "$WORK/native.out" > "$WORK/native.norm"
diff -u "$WORK/native.norm" "$WORK/run.norm" || fail "the Windows log differs from the Linux one"
lines=$(grep -c '' "$WORK/run.norm")
[ "$lines" = 17 ] || fail "$lines log lines, expected 17 (the 16 of the example and the start note)"
grep -q "^Порт COM5; начало " "$WORK/run.out" || fail "the log does not name COM5 after its start line"
grep -qx "  ПО удачно загружено: 1 / " "$WORK/run.norm" || fail "address 1 not loaded"

sensor1_report wine "$WINE_SIM" > "$WORK/wine.sensor1"
sensor1_report native "$NATIVE_SIM" > "$WORK/native.sensor1"
cat "$WORK/wine.sensor1"
grep -q "mode:               application" "$WORK/wine.sensor1" || fail "sensor 1 not back in its application"
grep -q "(matches the flash)" "$WORK/wine.sensor1" || fail "sensor 1's checksum does not match its flash"
[ "$(grep sha256 "$WORK/wine.sensor1")" = "$(grep sha256 "$WORK/native.sensor1")" ] ||
  fail "sensor 1's flash differs from the one the Linux run wrote"

echo "=== XON/XOFF left on the port by another program: addresses 19 and 1 load all the same"
# stty stands for the other program: Wine maps the driver's XON/XOFF to these flags.
APPDIR_CLI='C:\seedflash\seedflash-cli.exe'
for addr in 19 1; do
  stty -F "$WORK/xon.tty" ixon ixoff
  stty -F "$WORK/xon.tty" -a | grep -qE '(^| )ixon( |$)' || fail "ixon did not stay on the pseudo-terminal"
  set +e
  wine "$APPDIR_CLI" --port COM6 --address "$addr" > "$WORK/xon$addr.out" 2> "$WORK/xon$addr.err"
  rc=$?
  set -e
  cat "$WORK/xon$addr.out"
  [ "$rc" = 0 ] || fail "address $addr on a line left in XON/XOFF: exit status $rc"
done
grep -qE -- '<- sensor 19: 13 03 02 06 00' "$WORK/xon.sim" || fail "sensor 19's reply did not carry 0x13"
grep -qE -- '<- sensor 1: 01 04 00 13' "$WORK/xon.sim" || fail "sensor 1's page size reply did not carry 0x13"
kill -USR1 "$XON_SIM"
for _ in $(seq 1 50); do
  [ "$(grep -c "requests seen" "$WORK/xon.sim")" -ge 2 ] && break
  sleep 0.1
done
for addr in 19 1; do
  sensor_block xon "$addr" > "$WORK/xon.sensor$addr"
  grep -q "mode:               application" "$WORK/xon.sensor$addr" || fail "sensor $addr not back in its application"
  grep -q "(matches the flash)" "$WORK/xon.sensor$addr" || fail "sensor $addr's checksum does not match its flash"
done

echo "=== help text with Windows port names"
wine 'C:\seedflash\seedflash-cli.exe' --help > "$WORK/help.out" 2>&1 || fail "--help: $(cat "$WORK/help.out")"
grep -q 'serial port (COM1 ... COM256, \\\\.\\COM12)' "$WORK/help.out" || fail "no Windows port names in --help"

echo "=== seedflash.exe: the same run in the window"
# The window's log against the command line's, and the README's pictures when asked for
# (SEEDFLASH_WIN_SHOTS=docs).
SHOTS="$WORK/shots"
mkdir -p "$SHOTS"
wine "$WIN/bin/winui_tests.exe" --port COM5 --only ExampleRunOverThreeAddresses \
  --log-out "$(winepath -w "$WORK/window.out")" --shots "$(winepath -w "$SHOTS")" > "$WORK/window.run" 2>&1 ||
  fail "window run: $(cat "$WORK/window.run")"
# The window's offer of a second pass is its own line; the rest is the command line's.
normalise "$WORK/window.out" | grep -vx '  Доступен повтор только для этих адресов: .*' > "$WORK/window.norm"
diff -u "$WORK/run.norm" "$WORK/window.norm" || fail "the window's log differs from the command line's"
if [ -n "${SEEDFLASH_WIN_SHOTS:-}" ]; then
  # The census in the window, for its picture.
  wine "$WIN/bin/winui_tests.exe" --port COM5 --only CensusOfTheDefaultBus \
    --shots "$(winepath -w "$SHOTS")" > "$WORK/census-shot.run" 2>&1 ||
    fail "window census: $(cat "$WORK/census-shot.run")"
  # The bench of four ports after its load, for its picture.
  wine "$WIN/bin/winui_tests.exe" --port COM5 --bench "$BENCH_PORTS" --only BenchOfFourBuses \
    --shots "$(winepath -w "$SHOTS")" > "$WORK/bench-shot.run" 2>&1 ||
    fail "window bench: $(cat "$WORK/bench-shot.run")"
  for n in main menu settings census bench; do
    python3 tests/winui/bmp_to_png.py "$SHOTS/screenshot-windows-$n.bmp" "$SEEDFLASH_WIN_SHOTS/screenshot-windows-$n.png"
  done
fi

echo "=== a port that does not exist"
set +e
wine 'C:\seedflash\seedflash-cli.exe' --port COM9 --address 1 --pause 0 > "$WORK/noport.out" 2>&1
rc=$?
set -e
[ "$rc" = 3 ] || fail "exit status $rc for a missing port"
grep -q "Не удалось подключиться к COM-порту! Проверь настройки." "$WORK/noport.out" ||
  fail "no port line: $(cat "$WORK/noport.out")"
grep -q " COM-порт «COM9» не найден: такого порта в системе нет." "$WORK/noport.out" ||
  fail "the missing port is not named with its reason: $(cat "$WORK/noport.out")"

# Runs against the simulator keep the default pause: it lets seedsim clear the pty's parity
# between the port test and the first worker (see seedsim --any-line).
echo "=== config.ini in a Cyrillic folder"
CYR='C:\users\Иван\Desktop\seedflash'
CYRDIR="$WINEPREFIX/drive_c/users/Иван/Desktop/seedflash"
mkdir -p "$CYRDIR"
cp "$WIN/bin/seedflash-cli.exe" "$CYRDIR/"
printf '[PROTO_SETTINGS]\r\nCOMPORT=COM5\r\nLOG_DEBUG=0\r\n' > "$CYRDIR/config.ini"
# The port comes from config.ini beside the program (no --port): sensor 2 is another type.
wine "$CYR\\seedflash-cli.exe" --address 2 > "$WORK/cyr.out" 2> "$WORK/cyr.err" ||
  fail "run from the Cyrillic folder: $(cat "$WORK/cyr.err")"
grep -q "Port COM5, address 2" "$WORK/cyr.err" || fail "config.ini beside the program not read: $(cat "$WORK/cyr.err")"
grep -q "Другой тип датчика" "$WORK/cyr.out" || fail "sensor 2 not reached: $(cat "$WORK/cyr.out")"
# The same file named on the command line, from the other folder.
wine 'C:\seedflash\seedflash-cli.exe' --config "$CYR\\config.ini" --address 2 > "$WORK/cyr2.out" 2> "$WORK/cyr2.err" ||
  fail "--config with a Cyrillic path: $(cat "$WORK/cyr2.err")"
grep -q "Port COM5, address 2" "$WORK/cyr2.err" || fail "--config with a Cyrillic path not read"
# Saving there is shown by win_tests (CyrillicFolder.*), the command line never writes.

echo "=== Ctrl-C (Wine turns SIGINT into the console's Ctrl-C event)"
# Once: the address in progress is finished, the summary is written, and the run stops with
# 130 (the addresses after it were never touched, so it is no complete run).
wine 'C:\seedflash\seedflash-cli.exe' --port COM5 --address 1 --to 3 > "$WORK/int1.out" 2> "$WORK/int1.err" &
pid=$!
for _ in $(seq 1 100); do grep -q "Датчик" "$WORK/int1.out" && break; sleep 0.1; done
kill -INT "$pid"
set +e
wait "$pid"
rc=$?
set -e
grep -q "cancelling after the current address" "$WORK/int1.err" || fail "first Ctrl-C not taken: $(cat "$WORK/int1.err")"
grep -q "ПО загружено" "$WORK/int1.out" || fail "address 1 not finished after one Ctrl-C"
! grep -q "Датчик № 2" "$WORK/int1.out" || fail "the run went on after Ctrl-C"
grep -q "Процесс серийной загрузки ПО завершен" "$WORK/int1.out" || fail "no summary after one Ctrl-C"
[ "$rc" = 130 ] || fail "exit status $rc after one Ctrl-C, expected 130"
# Twice: stops at once with 130.
wine 'C:\seedflash\seedflash-cli.exe' --port COM5 --address 1 --pause 30 > "$WORK/int2.out" 2> "$WORK/int2.err" &
pid=$!
for _ in $(seq 1 100); do grep -q "Port COM5" "$WORK/int2.err" && break; sleep 0.1; done
kill -INT "$pid"
sleep 0.5
kill -INT "$pid"
set +e
wait "$pid"
rc=$?
set -e
[ "$rc" = 130 ] || fail "exit status $rc after two Ctrl-C, expected 130"
grep -q "seedflash-cli: stopped" "$WORK/int2.err" || fail "no stop line after two Ctrl-C"

took "the runs under Wine"
echo "=== Windows stage passed"
