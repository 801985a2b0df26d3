#!/usr/bin/env bash
# Lists Korvane's threads (names from /proc/PID/task/*/comm) once idle and again while 20 checks
# hang on a platform that never answers. Runs inside bench/footprint/with_platform.sh, which
# gives it a private network, a local platform server and a saved token:
#
#   xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- \
#     bench/footprint/with_platform.sh -- bench/checks/threads.sh build/default/src/korvane
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
korvane=$1

threads() {
  local pid=$1
  echo "$(ls "/proc/$pid/task" | wc -l) threads:"
  for task in /proc/"$pid"/task/*; do cat "$task/comm"; done | sort | uniq -c | sed 's/^/  /'
}

"$korvane" 2>/dev/null &
pid=$!
trap 'kill $pid 2>/dev/null || true' EXIT
sleep 8  # start-up, the page's first check and the loop's first check are over
echo "== idle"
threads "$pid"

curl -sS --fail -X POST --data-binary \
  '{"path": "/notifications", "response": {"status": 200, "never_answer": true}}' \
  https://api.github.com/__control/respond >/dev/null
for _ in $(seq 20); do "$here/../footprint/tray_click.py" "Check Now" "$pid" >/dev/null; done
sleep 3
echo "== 20 checks waiting for an answer"
threads "$pid"
