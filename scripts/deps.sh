#!/usr/bin/env bash
# Installs the Debian packages that Korvane needs to build, run and test, when any is missing.
set -euo pipefail

packages=(
  # build
  g++ cmake ninja-build pkg-config
  libgtk-3-dev libwebkit2gtk-4.1-dev libcurl4-openssl-dev nlohmann-json3-dev libbrotli-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # run
  libayatana-appindicator3-1 xdg-utils ca-certificates fonts-dejavu-core fonts-noto-color-emoji
  # the scalable icon: gdk-pixbuf's SVG loader
  librsvg2-common
  # virtual desktop and tests
  xvfb xauth libxtst-dev dbus dbus-bin python3 openssl iproute2 util-linux
  desktop-file-utils appstream dpkg-dev file
  # fuzzing the decoders
  # (the unversioned compiler-rt package follows clang's major version on every release)
  clang libclang-rt-dev
  # a panel whose tray speaks only XEmbed (Debian 12 has no stalonetray)
  trayer
  # headless Wayland compositors for the whole program on Wayland, and keys typed into them
  weston sway wtype
  # the web process's sandbox, and the load of scripts/test.sh --loaded
  bubblewrap xdg-dbus-proxy stress-ng
  # accessibility checks: axe-core from npm, the accessible tree over AT-SPI, and a real screen
  # reader (Orca) whose speech speech-dispatcher writes to a file
  nodejs at-spi2-core libatspi2.0-dev orca speech-dispatcher
  # measuring the footprint
  libglib2.0-bin xdotool
)
# A Node.js from elsewhere brings its own npm, which Debian's npm package would conflict with.
command -v npm >/dev/null || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    # A Debian installed with a root password has no sudo: say what to install, as root.
    echo "Missing Debian packages: ${missing[*]}" >&2
    echo "Install them as root (apt-get install ${missing[*]}), or install sudo, then run this" \
      "again." >&2
    exit 1
  fi
  sudo="sudo"
fi
echo "Installing missing packages: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update
$sudo apt-get install -y --no-install-recommends "${missing[@]}"
