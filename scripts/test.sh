#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the normal build (with the
# window and its tests, offscreen), the Windows files under Wine (SEEDFLASH_SKIP_WINDOWS=1 skips
# them), the fuzz targets over their kept corpora (SEEDFLASH_SKIP_FUZZ=1 skips them), then the
# core and its tests under AddressSanitizer with UndefinedBehaviorSanitizer, then under
# ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

echo "=== source tree: include circles, the README's links"
python3 scripts/check-tree.py

JOBS=${JOBS:-2}
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}

run_suite() {
  local dir=$1
  shift
  echo "=== configure $dir: $*"
  cmake -S . -B "$dir" -G Ninja "$@"
  echo "=== build $dir"
  cmake --build "$dir" -j"$JOBS"
  echo "=== test $dir"
  ctest --test-dir "$dir" --output-on-failure --timeout 600
}

run_suite build -DCMAKE_BUILD_TYPE=Release
bash scripts/test-package.sh build
echo "=== benchmark, once, to show it runs (its figures pass or fail nothing)"
build/bin/seedflash-bench 1 --pause 0

[ "${SEEDFLASH_SKIP_WINDOWS:-0}" = "1" ] || SEEDFLASH_NATIVE_BUILD=build bash scripts/test-windows.sh

if [ "${SEEDFLASH_SKIP_FUZZ:-0}" != "1" ]; then
  # The fuzz targets build (clang, libFuzzer) and take their kept corpora once, without fuzzing.
  echo "=== fuzz targets (clang): build, then each over its kept corpus"
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DSEEDFLASH_BUILD_APP=OFF -DSEEDFLASH_BUILD_TESTS=OFF -DSEEDFLASH_FUZZ=ON > /dev/null
  cmake --build build-fuzz -j"$JOBS" --target fuzz_config_ini fuzz_fw_tag fuzz_retry_report fuzz_address_list \
    fuzz_cli_args
  for t in config_ini fw_tag retry_report address_list cli_args; do
    build-fuzz/bin/fuzz_$t -runs=0 tests/fuzz/corpus/$t 2>&1 | tail -1
  done
fi

if [ "${SEEDFLASH_SKIP_SANITIZERS:-0}" != "1" ]; then
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DSEEDFLASH_BUILD_APP=OFF -DSEEDFLASH_SANITIZE=address,undefined
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    run_suite build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSEEDFLASH_BUILD_APP=OFF -DSEEDFLASH_SANITIZE=thread
fi
echo "=== all tests passed"
