#!/usr/bin/env bash
# Builds the installable packages into dist/: the Debian package (seedflash_<version>_<arch>.deb)
# from a Release build of its own, and the Windows zip when scripts/build-windows.sh exists.
# Works on a fresh clone: installs what is missing first.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
DIST="${DIST:-$ROOT/dist}"
BUILD="${BUILD:-$ROOT/build-package}"
JOBS=${JOBS:-2}
cd "$ROOT"

bash scripts/install-deps.sh
mkdir -p "$DIST"
marker="$(mktemp)"
trap 'rm -f "$marker"' EXIT

echo "=== configure $BUILD"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSEEDFLASH_BUILD_TESTS=OFF
echo "=== build $BUILD"
cmake --build "$BUILD" -j"$JOBS"
echo "=== Debian package"
(cd "$BUILD" && cpack -G DEB)
cp "$BUILD"/seedflash_*.deb "$DIST"/

if [ -f scripts/build-windows.sh ]; then
  echo "=== Windows zip"
  bash scripts/build-windows.sh
  # Wherever that script puts it: every zip it has just made, outside dist/.
  find "$ROOT" -path "$DIST" -prune -o -name '*.zip' -newer "$marker" -print | while read -r zip; do
    cp "$zip" "$DIST"/
  done
else
  echo "=== no scripts/build-windows.sh: no Windows zip"
fi

echo "=== packages in $DIST:"
ls -l "$DIST"
