#!/usr/bin/env bash
# Makes the Debian package from a finished build folder, unpacks it into a throw-away root and
# checks the installed copy: files where the desktop expects them, package fields, the
# installed seedflash-cli running, and config.ini kept in the user's settings folder because
# the installed program's folder is not writable. As root the programs run as nobody.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$(cd "${1:-$ROOT/build}" && pwd)"

fail() {
  echo "test-package: FAIL: $*" >&2
  exit 1
}

echo "=== package from $BUILD"
rm -f "$BUILD"/seedflash_*.deb
(cd "$BUILD" && cpack -G DEB >/dev/null)
deb="$(ls "$BUILD"/seedflash_*.deb)"
echo "built $(basename "$deb")"

T="$(mktemp -d -t seedflash-pkg.XXXXXX)"
trap 'chmod -R u+w "$T" 2>/dev/null; rm -rf "$T"' EXIT
chmod 755 "$T"
dpkg -x "$deb" "$T/root"
R="$T/root"

# Package fields.
info="$(dpkg-deb -f "$deb")"
for field in Package Version Architecture Maintainer Section Depends Description; do
  grep -q "^$field: ." <<<"$info" || fail "no $field field"
done
grep -q '^Section: electronics$' <<<"$info" || fail "section"
grep -q '^Depends: .*libc6' <<<"$info" || fail "Depends does not come from the linked libraries: $(grep ^Depends <<<"$info")"
grep -q 'usermod -aG dialout' <<<"$info" || fail "the description does not tell about dialout"

# Files where the desktop and man expect them.
app=0
[ -e "$R/usr/bin/seedflash" ] && app=1
progs=(seedflash-cli seedsim)
[ $app -eq 1 ] && progs+=(seedflash)
for p in "${progs[@]}"; do
  [ -x "$R/usr/bin/$p" ] || fail "usr/bin/$p missing or not executable"
done
for p in seedflash-cli seedsim; do
  page="$R/usr/share/man/man1/$p.1.gz"
  [ -s "$page" ] || fail "manual page of $p missing"
  zcat "$page" | grep -q '^\.SH DESCRIPTION' || fail "manual page of $p has no DESCRIPTION"
  ! zcat "$page" | grep -q "$BUILD" || fail "manual page of $p names the build folder"
done
[ -s "$R/usr/share/doc/seedflash/README.md" ] || fail "README missing"
# Every page and picture the README links to, and every one those pages link to.
for f in $(grep -oh '](docs/[^)#]*' "$R/usr/share/doc/seedflash/README.md" | cut -c3- | sort -u); do
  [ -s "$R/usr/share/doc/seedflash/$f" ] || fail "README's $f missing"
done
for f in $(cd "$R/usr/share/doc/seedflash/docs" && grep -oh '](\([a-z-]*\.\(md\|png\)\)' *.md | cut -c3- | sort -u); do
  [ -s "$R/usr/share/doc/seedflash/docs/$f" ] || fail "docs/$f missing"
done
# The manual where the window finds it, with its pictures.
grep -q '<html lang="ru">' "$R/usr/share/seedflash/help/index.html" || fail "help/index.html missing"
for img in $(grep -o 'img/[a-z-]*\.png' "$R/usr/share/seedflash/help/index.html" | sort -u); do
  [ -s "$R/usr/share/seedflash/help/$img" ] || fail "help picture $img missing"
done
if [ $app -eq 1 ]; then
  desktop="$R/usr/share/applications/seedflash.desktop"
  [ -s "$desktop" ] || fail "desktop entry missing"
  exe="$(sed -n 's/^Exec=//p' "$desktop" | cut -d' ' -f1)"
  icon="$(sed -n 's/^Icon=//p' "$desktop")"
  [ -x "$R/usr/bin/$exe" ] || fail "desktop entry runs $exe, which is not installed"
  [ -s "$R/usr/share/icons/hicolor/48x48/apps/$icon.png" ] || fail "icon $icon not in the hicolor theme"
  if command -v desktop-file-validate >/dev/null; then desktop-file-validate "$desktop"; fi
fi
echo "files, fields and manual pages: ok"

# The installed copy, run by a user who cannot write to its folder.
HOMEDIR="$T/home"
mkdir -p "$HOMEDIR"
runas=()
if [ "$(id -u)" -eq 0 ]; then
  chown 65534:65534 "$HOMEDIR"
  runas=(setpriv --reuid=65534 --regid=65534 --clear-groups --)
else
  chmod a-w "$R/usr/bin"
fi
run() { env -i PATH=/usr/bin:/bin HOME="$HOMEDIR" XDG_CONFIG_HOME="$HOMEDIR/.config" "$@"; }
cli="$R/usr/bin/seedflash-cli"
userini="$HOMEDIR/.config/seedflash/config.ini"

help="$(run "${runas[@]}" "$cli" --help)"
grep -qF "This copy reads: $userini" <<<"$help" || fail "--help does not name $userini: $help"

# First start: no file yet, and none is made before a save; the user's folder is (the port
# cannot be opened: rc 3).
rc=0
run "${runas[@]}" "$cli" --pause 0 >/dev/null 2>"$T/err1" || rc=$?
[ $rc -eq 3 ] || fail "first start: exit status $rc"
[ -d "$(dirname "$userini")" ] || fail "first start did not create the folder of $userini"
[ ! -e "$userini" ] || fail "first start created $userini before anything was saved"
[ ! -e "$R/usr/bin/config.ini" ] || fail "config.ini was written beside the installed program"

# Settings in the user's file are the ones in force.
printf '[PROTO_SETTINGS]\nCOMPORT=/dev/seedflash-pkg-test-port\nLOG_DEBUG=1\n' >"$userini"
# The user's own file: one they cannot update is not read (the settings' rule).
[ ${#runas[@]} -eq 0 ] || chown 65534:65534 "$userini"
rc=0
run "${runas[@]}" "$cli" --pause 0 >"$T/out2" 2>"$T/err2" || rc=$?
grep -q 'Port /dev/seedflash-pkg-test-port' "$T/err2" || fail "the user's config.ini was not read: $(cat "$T/err2")"
echo "installed seedflash-cli: --help, config.ini in the user's folder: ok"

# The installed window uses the same folder (started offscreen, ended after a moment).
if [ $app -eq 1 ]; then
  rm -rf "$HOMEDIR/.config"
  rc=0
  run QT_QPA_PLATFORM=offscreen timeout 10 "${runas[@]}" "$R/usr/bin/seedflash" >/dev/null 2>&1 || rc=$?
  [ $rc -eq 124 ] || fail "the installed window ended by itself (status $rc)"
  [ -d "$(dirname "$userini")" ] || fail "the installed window did not look in the folder of $userini"
  [ ! -e "$userini" ] || fail "the installed window created $userini before anything was saved"
  echo "installed seedflash window: config.ini in the user's folder, not made before a save: ok"
fi
echo "=== package checks passed"
