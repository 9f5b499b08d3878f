#!/usr/bin/env bash
# Installs a build into a temporary prefix and checks it as a desktop and a user meet it: programs,
# menu entry, icons, metadata, manual page, and the command-line manners of every installed program
# (which need no display).
#   install_test.sh BUILD_DIR APP_ID VERSION
set -euo pipefail
build=$1 app_id=$2 version=$3

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
failures=0
fail() {
  echo "install_test: $*" >&2
  failures=$((failures + 1))
}

cmake --install "$build" --prefix "$prefix" >/dev/null

for file in bin/zentrix bin/zentrix-gateway-sim bin/zentrix-cli; do
  [ -x "$prefix/$file" ] || fail "$file is not installed as a program"
done
desktop=$prefix/share/applications/$app_id.desktop
metainfo=$prefix/share/metainfo/$app_id.metainfo.xml
for file in "$desktop" "$metainfo" "$prefix/share/icons/hicolor/scalable/apps/$app_id.svg" \
  "$prefix/share/doc/zentrix/copyright"; do
  [ -s "$file" ] || fail "${file#"$prefix"/} is missing"
done

# A manual page for every program, gzip-compressed, titled with the program's name.
for program in "$prefix"/bin/*; do
  name=$(basename "$program")
  page=$prefix/share/man/man1/$name.1.gz
  if [ ! -s "$page" ]; then
    fail "no manual page share/man/man1/$name.1.gz"
    continue
  fi
  gzip -t "$page" || fail "$name.1.gz is not gzip"
  title=$(gzip -dc "$page" | sed -n 's/^\.TH \([^ ]*\) 1 .*/\1/p' | sed 's/\\-/-/g')
  [ "$title" = "${name^^}" ] || fail "$name.1.gz is titled '$title', not ${name^^}"
done

# Every PNG is a PNG of the size its folder promises (width and height from the IHDR chunk).
for size in 16 24 32 48 64 128 256; do
  png=$prefix/share/icons/hicolor/${size}x${size}/apps/$app_id.png
  if [ ! -f "$png" ]; then
    fail "no ${size}x${size} icon"
    continue
  fi
  read -r -a header <<<"$(od -An -tu1 -N24 -w24 "$png")"
  signature="${header[*]:0:8}"
  width=$(((header[16] << 24) | (header[17] << 16) | (header[18] << 8) | header[19]))
  height=$(((header[20] << 24) | (header[21] << 16) | (header[22] << 8) | header[23]))
  [ "$signature" = "137 80 78 71 13 10 26 10" ] || fail "${size}x${size} icon is not a PNG"
  [ "$width" = "$size" ] && [ "$height" = "$size" ] || fail "${size}x${size} icon is ${width}x${height}"
done

desktop-file-validate "$desktop" || fail "desktop-file-validate rejects the desktop entry"
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli rejects the metadata"
# The entry starts an installed program and names the installed icon.
exec_program=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")
[ -x "$prefix/bin/$exec_program" ] || fail "the desktop entry starts '$exec_program', which is not installed"
grep -qx "Icon=$app_id" "$desktop" || fail "the desktop entry does not name the icon $app_id"
grep -q "<launchable type=\"desktop-id\">$app_id.desktop</launchable>" "$metainfo" ||
  fail "the metadata does not launch $app_id.desktop"

# --help and --version answer on standard output with 0, a wrong option on standard error with 2,
# all without a display.
run() { env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$@" >"$prefix/out" 2>"$prefix/err"; }
for program in "$prefix"/bin/*; do
  name=$(basename "$program")
  status=0
  run "$program" --version || status=$?
  [ "$status" = 0 ] || fail "$name --version exits with $status"
  head -n1 "$prefix/out" | grep -Eq "^$name $version( |\$)" ||
    fail "$name --version prints '$(head -n1 "$prefix/out")', not '$name $version ...'"

  status=0
  run "$program" --help || status=$?
  [ "$status" = 0 ] || fail "$name --help exits with $status"
  grep -qi "usage" "$prefix/out" || fail "$name --help prints no usage on standard output"
  [ ! -s "$prefix/err" ] || fail "$name --help writes to standard error: $(cat "$prefix/err")"

  status=0
  run "$program" --no-such-option || status=$?
  [ "$status" = 2 ] || fail "$name --no-such-option exits with $status, not 2"
  grep -q -- "--no-such-option" "$prefix/err" || fail "$name --no-such-option does not name the option on standard error"
  [ ! -s "$prefix/out" ] || fail "$name --no-such-option writes to standard output"
  # The desktop program and the simulator follow the wrong option with their usage.
  if [ "$name" = zentrix ] || [ "$name" = zentrix-gateway-sim ]; then
    grep -qi "usage" "$prefix/err" || fail "$name --no-such-option prints no usage on standard error"
  fi
done

[ "$failures" = 0 ] || exit 1
echo "install_test: $prefix held every file, both validators passed, and $(ls "$prefix/bin" | wc -l) programs answered"
