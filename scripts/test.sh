#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the normal build (with the
# window and its tests, offscreen), the Windows files under Wine (SEEDFLASH_SKIP_WINDOWS=1 skips
# them), the fuzz targets over their kept corpora (SEEDFLASH_SKIP_FUZZ=1 skips them), then the
# core and its tests under AddressSanitizer with UndefinedBehaviorSanitizer, then under
# ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

JOBS=${JOBS:-2}
# Tests at once: most of their time goes waiting on ptys, timeouts and their peers, each has
# its own ptys and temporary folders, and the few that need the machine to themselves say so
# in their CMake registration.
TEST_JOBS=${TEST_JOBS:-4}
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}

# Each stage's time, printed as it ends and again at the end.
STAGE="" STAGE_START=$SECONDS TIMES=()
stage() {
  if [ -n "$STAGE" ]; then
    TIMES+=("$(printf '%5d s  %s' $((SECONDS - STAGE_START)) "$STAGE")")
    echo "=== $STAGE took $((SECONDS - STAGE_START)) s"
  fi
  STAGE=$1 STAGE_START=$SECONDS
  [ -z "$STAGE" ] || echo "=== $STAGE"
}

stage "packages"
bash scripts/install-deps.sh

stage "source tree: include circles, the README's links"
python3 scripts/check-tree.py

# run_suite DIR TARGET CMAKE-ARGS...: configure, build TARGET (all: everything), run every test.
run_suite() {
  local dir=$1 target=$2
  shift 2
  stage "configure $dir: $*"
  cmake -S . -B "$dir" -G Ninja "$@"
  stage "build $dir ($target)"
  cmake --build "$dir" -j"$JOBS" --target "$target"
  stage "test $dir (ctest -j$TEST_JOBS)"
  ctest --test-dir "$dir" --output-on-failure --timeout 600 -j"$TEST_JOBS"
}

run_suite build all -DCMAKE_BUILD_TYPE=Release
stage "package"
bash scripts/test-package.sh build
stage "benchmark, once, to show it runs (its figures pass or fail nothing)"
build/bin/seedflash-bench 1 --pause 0

if [ "${SEEDFLASH_SKIP_WINDOWS:-0}" != "1" ]; then
  stage "Windows files under Wine"
  SEEDFLASH_NATIVE_BUILD=build bash scripts/test-windows.sh
fi

if [ "${SEEDFLASH_SKIP_FUZZ:-0}" != "1" ]; then
  # The fuzz targets build (clang, libFuzzer) and take their kept corpora once, without fuzzing.
  stage "fuzz targets (clang): build, then each over its kept corpus"
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DSEEDFLASH_BUILD_APP=OFF -DSEEDFLASH_BUILD_TESTS=OFF -DSEEDFLASH_FUZZ=ON > /dev/null
  cmake --build build-fuzz -j"$JOBS" --target fuzz_config_ini fuzz_fw_tag fuzz_retry_report fuzz_address_list \
    fuzz_cli_args fuzz_telnet_rx
  for t in config_ini fw_tag retry_report address_list cli_args telnet_rx; do
    build-fuzz/bin/fuzz_$t -runs=0 tests/fuzz/corpus/$t 2>&1 | tail -1
  done
fi

# The sanitizer builds make the test programs and what they start, no tools.
if [ "${SEEDFLASH_SKIP_SANITIZERS:-0}" != "1" ]; then
  run_suite build-asan seedflash-tests -DCMAKE_BUILD_TYPE=Debug -DSEEDFLASH_BUILD_APP=OFF \
    -DSEEDFLASH_SANITIZE=address,undefined
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    run_suite build-tsan seedflash-tests -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSEEDFLASH_BUILD_APP=OFF \
    -DSEEDFLASH_SANITIZE=thread
fi
stage ""
echo "=== stage times"
printf '%s\n' "${TIMES[@]}"
echo "=== all tests passed in $SECONDS s"
