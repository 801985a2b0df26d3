#!/usr/bin/env bash
# Validates the desktop entry and the AppStream metadata, builds the Debian package from a build
# directory and checks what the package holds and depends on.
# Usage: tests/packaging/check.sh BUILD_DIR
# Needs desktop-file-utils, appstream, cmake (cpack) and dpkg.
set -euo pipefail

if [[ $# -ne 1 ]]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
build_dir=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
app_id=dev.korvane.korvane
icon_sizes=(16 22 24 32 48 64 128 256)

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

for tool in desktop-file-validate appstreamcli cpack dpkg-deb cmake; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# desktop-file-validate exits 0 on hints and warnings; they are faults here too (a second main
# category, for one, lists the program twice in some menus).
validate_desktop() {
  local out
  if ! out=$(desktop-file-validate "$1" 2>&1) || [[ -n "$out" ]]; then
    fail "desktop-file-validate $1: $out"
  fi
}
validate_metainfo() {
  local out
  if ! out=$(appstreamcli validate --no-net --pedantic "$1" 2>&1); then
    fail "appstreamcli validate $1: $out"
  fi
}

cmake --build "$build_dir" --target korvane >"$work/build.log" 2>&1 ||
  { cat "$work/build.log" >&2; echo "FAIL: cannot build korvane" >&2; exit 1; }
# The build fills in the desktop entry and the metadata from their templates in data/.
validate_desktop "$build_dir/data/$app_id.desktop"
validate_metainfo "$build_dir/data/$app_id.metainfo.xml"
(cd "$work" && cpack -G DEB -B "$work/out" --config "$build_dir/CPackConfig.cmake") \
  >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; echo "FAIL: cpack -G DEB" >&2; exit 1; }
shopt -s nullglob
debs=("$work"/out/*.deb)
if [[ ${#debs[@]} -ne 1 ]]; then
  echo "FAIL: expected one .deb, found ${#debs[@]}" >&2
  exit 1
fi
deb=${debs[0]}
echo "package: $(basename "$deb")"

field() { dpkg-deb -f "$deb" "$1"; }
expect_field() {
  local actual
  actual=$(field "$1")
  [[ "$actual" == "$2" ]] || fail "control field $1 is '$actual', expected '$2'"
}
expect_field Package korvane
expect_field Version 0.2.0
expect_field Section utils
expect_field Maintainer "The Korvane developers"
expect_field Architecture "$(dpkg --print-architecture)"
description=$(field Description)
[[ "$description" == "Your developer notifications in the menu bar"* ]] ||
  fail "description starts with '${description%%$'\n'*}'"

# Each alternative of each dependency, without version constraints, one per line.
depends=$(field Depends | tr ',|' '\n\n' | sed -e 's/(.*)//' -e 's/[[:space:]]//g' | sed '/^$/d')
# Both names of the libraries that Debian 13 renamed for its 64-bit time, so that one package
# installs on Debian 12 and 13.
for package in libgtk-3-0 libgtk-3-0t64 libwebkit2gtk-4.1-0 libayatana-appindicator3-1 \
  libcurl4 libcurl4t64 libbrotli1 librsvg2-common xdg-utils bubblewrap xdg-dbus-proxy; do
  grep -qx -- "$package" <<<"$depends" || fail "Depends lacks $package: $(field Depends)"
done

# Every dependency is met on this machine, where the program runs (scripts/deps.sh installed what
# it needs): one alternative of each, at the version asked for, is installed here.
installed_version() {
  { dpkg-query -W -f='${Status} ${Version}' "$1" 2>/dev/null || true; } |
    awk '$1 == "install" && $3 == "installed" { print $4 }'
}
while IFS= read -r group; do
  met=""
  IFS='|' read -ra alternatives <<<"$group"
  for alternative in "${alternatives[@]}"; do
    read -r name op version <<<"${alternative//[()]/ }"
    have=$(installed_version "$name")
    [[ -n "$have" ]] || continue
    if [[ -z "${op:-}" ]] || dpkg --compare-versions "$have" "$op" "$version"; then
      met=yes
      break
    fi
  done
  [[ -n "$met" ]] || fail "no installed package meets the dependency '${group# }'"
done < <(field Depends | tr ',' '\n')

# The exact file list: the app's files and nothing else (no tests, headers or static libraries).
expected=("usr/bin/korvane" "usr/share/applications/$app_id.desktop"
  "usr/share/metainfo/$app_id.metainfo.xml" "usr/share/doc/korvane/copyright"
  "usr/share/icons/hicolor/scalable/apps/$app_id.svg")
for size in "${icon_sizes[@]}"; do
  expected+=("usr/share/icons/hicolor/${size}x${size}/apps/$app_id.png")
done
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $NF}' | sed 's|^\./||' | sort >"$work/actual.txt"
printf '%s\n' "${expected[@]}" | sort >"$work/expected.txt"
if ! diff -u "$work/expected.txt" "$work/actual.txt" >"$work/files.diff"; then
  fail "package files differ from the expected list:"
  cat "$work/files.diff" >&2
fi

# What ships must itself be valid and consistent: the entry starts the packaged binary and names
# an icon the package provides at every size.
root=$work/root
dpkg-deb -x "$deb" "$root"
if [[ -f "$root/usr/share/applications/$app_id.desktop" ]]; then
  entry=$root/usr/share/applications/$app_id.desktop
  validate_desktop "$entry"
  exec_name=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$entry")
  [[ -x "$root/usr/bin/$exec_name" ]] || fail "Exec=$exec_name is not a packaged program"
  icon_name=$(sed -n 's/^Icon=//p' "$entry")
  [[ "$icon_name" == "$app_id" ]] || fail "Icon=$icon_name, expected $app_id"
  # The program names its window by the application id (Wayland app id, X11 class).
  wm_class=$(sed -n 's/^StartupWMClass=//p' "$entry")
  [[ "$wm_class" == "$app_id" ]] || fail "StartupWMClass=$wm_class, expected $app_id"
fi
[[ -f "$root/usr/share/metainfo/$app_id.metainfo.xml" ]] &&
  validate_metainfo "$root/usr/share/metainfo/$app_id.metainfo.xml"
if ! out=$(appstreamcli validate-tree --no-net "$root" 2>&1); then
  fail "appstreamcli validate-tree: $out"
fi
if [[ -f "$root/usr/bin/korvane" ]]; then
  file_type=$(od -An -c -N4 "$root/usr/bin/korvane" | tr -d ' ')
  [[ "$file_type" == '177ELF' ]] || fail "usr/bin/korvane is not an ELF program"
fi

# A PNG's header holds its size and colour type (6 = RGBA) at fixed offsets.
png_header() {
  od -An -tu1 -j16 -N10 "$1" |
    awk '{printf "%d %d %d %d", $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8, $9, $10}'
}
for size in "${icon_sizes[@]}"; do
  png=$root/usr/share/icons/hicolor/${size}x${size}/apps/$app_id.png
  [[ -f "$png" ]] || continue
  header=$(png_header "$png")
  [[ "$header" == "$size $size 8 6" ]] ||
    fail "${size}x${size} icon has width height depth colour-type '$header', expected '$size $size 8 6'"
done

if ((failures > 0)); then
  echo "$failures packaging check(s) failed" >&2
  exit 1
fi
echo "packaging checks passed"
