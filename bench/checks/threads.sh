#!/usr/bin/env bash
# Lists Korvane's threads (names from /proc/PID/task/*/comm) once idle and again while 20 checks
# hang on a platform that never answers. Runs inside the build's tests/e2e/with_platform, which
# gives it a private network, a local platform server and a saved token; the checks are started
# with the build's tests/e2e/tray_click:
#
#   xvfb-run -a -s "-screen 0 1280x800x24 -noreset" dbus-run-session -- \
#     build/default/tests/e2e/with_platform -- bench/checks/threads.sh build/default/src/korvane
set -euo pipefail
korvane=$1
tray_click=$(dirname "$korvane")/../tests/e2e/tray_click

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
for _ in $(seq 20); do "$tray_click" "Check Now" "$pid" >/dev/null; done
sleep 3
echo "== 20 checks waiting for an answer"
threads "$pid"
