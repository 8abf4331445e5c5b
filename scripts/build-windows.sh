#!/usr/bin/env bash
# Cross-builds the Windows files (mingw-w64) into build-win and packs them with the read-me
# and the help for the technician into dist/seedflash-windows-x64.zip (one folder, seedflash\,
# with the manual in seedflash\help\, where "Справка → Помощь" opens it).
set -euo pipefail
cd "$(dirname "$0")/.."

JOBS=${JOBS:-2}
WIN=${SEEDFLASH_WIN_BUILD:-build-win}
ZIP="$PWD/dist/seedflash-windows-x64.zip"

# What goes into the zip: one file a line.
FILES=(
  "$WIN/bin/seedflash.exe"
  "$WIN/bin/seedflash-cli.exe"
  resources/windows/README_RU.txt
)
# Folders that go in whole, under their own name.
DIRS=(
  help
)

cmake -S . -B "$WIN" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DSEEDFLASH_BUILD_APP=OFF > /dev/null
cmake --build "$WIN" -j"$JOBS"

stage="$WIN/package/seedflash"
rm -rf "$WIN/package" "$ZIP"
mkdir -p "$stage" dist
for f in "${FILES[@]}"; do
  cp "$f" "$stage/"
done
for d in "${DIRS[@]}"; do
  cp -r "$d" "$stage/"
done
(cd "$WIN/package" && zip -q -X -r "$ZIP" seedflash)
echo "build-windows: $ZIP"
unzip -l "$ZIP"
# The manual and every picture it shows, where "Справка → Помощь" looks (help\ beside the exe).
listing=$(unzip -Z1 "$ZIP")
for f in seedflash/help/index.html $(grep -o 'img/[a-z-]*\.png' help/index.html | sort -u | sed 's|^|seedflash/help/|'); do
  grep -qx "$f" <<< "$listing" || { echo "build-windows: $f missing from the zip" >&2; exit 1; }
done
