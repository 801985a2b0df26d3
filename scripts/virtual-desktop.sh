#!/usr/bin/env bash
# Runs a command on a virtual X display (Xvfb) of its own, with a private D-Bus session bus, and
# ends both when it ends; exits with the command's status.
#
#   scripts/virtual-desktop.sh COMMAND [ARGUMENTS...]
#
# Xvfb writes the number of the display it took to a pipe once it accepts connections
# (-displayfd), and the command starts only then. xvfb-run waits for a signal instead, and on a
# busy machine the signal can come before its shell starts waiting, which then waits for good.
set -euo pipefail

if [ $# -eq 0 ]; then
  echo "usage: $0 COMMAND [ARGUMENTS...]" >&2
  exit 2
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/korvane-display.XXXXXX")
xvfb=""
cleanup() {
  if [ -n "$xvfb" ]; then
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

mkfifo "$dir/display"
# -noreset: the server outlives its last client, as the tests start and end many.
Xvfb -displayfd 3 -screen 0 1280x800x24 -noreset -nolisten tcp 3>"$dir/display" \
  >"$dir/xvfb.log" 2>&1 &
xvfb=$!
display=""
if ! read -r -t 60 display <"$dir/display" || [ -z "$display" ]; then
  echo "$0: Xvfb did not start:" >&2
  cat "$dir/xvfb.log" >&2
  exit 1
fi

status=0
DISPLAY=":$display" dbus-run-session -- "$@" || status=$?
exit "$status"
