#!/usr/bin/env bash
# Installs what is missing, builds Korvane and starts it. Without a desktop (no DISPLAY) it runs
# on a virtual display with a private session bus, where nothing can be seen: useful to try the
# build, not to use the app.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
# The build folder is the test command's too: configure it as it is (tests included, unless its
# cache says otherwise) and build the program alone.
cmake --preset default >/dev/null
cmake --build --preset default --target korvane

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec build/default/src/korvane
fi
echo "No desktop found (DISPLAY is unset): starting Korvane on a virtual display (Xvfb) with a"
echo "private D-Bus session bus. Quit with Ctrl+C."
exec scripts/virtual-desktop.sh build/default/src/korvane
