#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the demo need; only what is missing.
set -euo pipefail

PKGS=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev
  libboost-dev
  libmodbus-dev
  ser2net  # a network serial server (RFC 2217, raw TCP) the network port tests run against
  qt6-base-dev qt6-base-dev-tools libgl-dev
  libqt6test6
  xvfb xauth
  fonts-dejavu-core fonts-liberation2
  help2man
  python3
  clang libclang-rt-14-dev
)
# The Windows stage: the cross compiler, googletest's sources for it, Wine, zip.
if [ "${SEEDFLASH_SKIP_WINDOWS:-0}" != "1" ]; then
  PKGS+=(g++-mingw-w64-x86-64-posix googletest wine wine64 fonts-wine zip unzip)
fi

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: everything is already installed"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
