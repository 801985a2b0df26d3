#!/usr/bin/env bash
# Runs a command in a private network where api.github.com and gitlab.com lead to a local fake
# platform server (tests/support/fake_platform.py on 127.0.0.1:443) answering /notifications
# with three GitHub threads, and with a saved token in a temporary XDG_DATA_HOME, so that a
# Korvane started by the command checks every minute as it would against GitHub. The X display
# and a session bus stay reachable. When the command ends, it prints when the server saw each
# request and how many there were.
#
#   xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- \
#     bench/footprint/with_platform.sh [--requests FILE] -- bench/footprint/measure.sh --cpu 300 \
#       --case "Korvane hidden, token" build/cpubench/src/korvane
#
# Needs unprivileged user namespaces (unshare --user --map-root-user), openssl, curl, python3,
# ip and dbus-daemon. Everything it makes lives in one temporary directory, removed on exit.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
server_script="$root/tests/support/fake_platform.py"
fixture="$root/tests/fixtures/github/notifications.json"

usage() {
  sed -n '2,14s/^# \{0,1\}//p' "$0"
  echo "usage: $0 [--requests FILE] -- COMMAND [ARG...]"
}

log() { echo "with_platform: $*" >&2; }

# ---------------------------------------------------------------------------------------------
# Inside the namespaces: we are root of a private user namespace with its own mounts and network.
inside() {
  work=$1
  shift
  requests_copy=$1
  shift

  ip link set lo up
  printf '127.0.0.1\tlocalhost api.github.com gitlab.com\n::1\tlocalhost\n' >"$work/hosts"
  mount --bind "$work/hosts" /etc/hosts
  mount --bind "$work/bundle.pem" /etc/ssl/certs/ca-certificates.crt

  # Globals: the exit trap runs after this function has returned.
  server_pid="" monitor_pid="" bus_pid="" server_started=$SECONDS
  finish() {
    local status=$?
    set +e
    # Lets the monitor note a request that came just before the end.
    sleep 0.5
    [[ -n $monitor_pid ]] && kill "$monitor_pid" 2>/dev/null && wait "$monitor_pid" 2>/dev/null
    if [[ -e $work/requests.log ]]; then
      local count
      count=$(grep -c ' /notifications' "$work/requests.log" || true)
      log "requests the fake platform received (seconds after it was ready):"
      sed 's/^/  /' "$work/requests.log" >&2
      log "$count request(s) to /notifications in $((SECONDS - server_started)) s"
      [[ -n $requests_copy ]] && cp "$work/requests.log" "$requests_copy"
    fi
    # The server ends when its standard input closes.
    exec 7>&- || true
    [[ -n $bus_pid ]] && kill "$bus_pid" 2>/dev/null
    [[ -n $server_pid ]] && wait "$server_pid" 2>/dev/null
    [[ -n $bus_pid ]] && wait "$bus_pid" 2>/dev/null
    exit "$status"
  }
  trap finish EXIT

  mkfifo "$work/server.in"
  python3 "$server_script" --cert "$work/server.pem" --key "$work/server.key" --port 443 \
    <"$work/server.in" >"$work/server.out" 2>"$work/server.err" &
  server_pid=$!
  exec 7>"$work/server.in"
  server_started=$SECONDS
  for _ in $(seq 100); do
    grep -q '^READY' "$work/server.out" 2>/dev/null && break
    sleep 0.1
  done
  if ! grep -q '^READY' "$work/server.out"; then
    log "the fake platform did not start:"
    cat "$work/server.err" >&2
    return 1
  fi

  local body
  body=$(python3 -c '
import base64, json, sys
body = open(sys.argv[1], "rb").read()
assert len(json.loads(body)) == 3
print(json.dumps({"path": "/notifications", "response": {
    "status": 200,
    "headers": [["Content-Type", "application/json; charset=utf-8"]],
    "body_b64": base64.b64encode(body).decode()}}))' "$fixture")
  curl -sS --fail --cacert "$work/ca.pem" -X POST --data-binary "$body" \
    https://api.github.com/__control/respond >/dev/null

  # Long-polls the server for each new request and stamps it with the time it was seen.
  python3 - "$work/ca.pem" "$work/requests.log" 7>&- <<'EOF' &
import json, ssl, sys, time, urllib.request
context = ssl.create_default_context(cafile=sys.argv[1])
started = time.monotonic()
seen = failures = 0
with open(sys.argv[2], "w", buffering=1) as out:
    # Ends on its own once the server is gone, should the script be killed outright.
    while failures < 5:
        url = f"https://api.github.com/__control/requests?min={seen + 1}&timeout_ms=30000"
        try:
            with urllib.request.urlopen(url, context=context, timeout=40) as reply:
                recorded = json.load(reply)
            failures = 0
        except OSError:
            failures += 1
            time.sleep(1)
            continue
        for request in recorded[seen:]:
            out.write(f"{time.monotonic() - started:7.1f} s  {request['method']} "
                      f"{request['target']}\n")
        seen = max(seen, len(recorded))
EOF
  monitor_pid=$!
  for _ in $(seq 100); do
    [[ -e $work/requests.log ]] && break
    sleep 0.1
  done

  mkdir -p "$work/home" "$work/config" "$work/cache" "$work/run" \
    "$work/data/dev.korvane.korvane"
  chmod 700 "$work/run"
  printf 'ghp_with_platform_fake_token_0123456789' >"$work/data/dev.korvane.korvane/token.txt"

  # The X server is reached through its path socket in /tmp/.X11-unix (abstract sockets belong
  # to the network namespace we left), and with the cookie file we already had.
  if [[ -z ${XAUTHORITY:-} && -e ${HOME:-/nonexistent}/.Xauthority ]]; then
    export XAUTHORITY=$HOME/.Xauthority
  fi
  # A bus on an abstract socket is out of reach from here; then we run one of our own.
  local bus=${DBUS_SESSION_BUS_ADDRESS:-}
  if [[ $bus != unix:path=* ]]; then
    log "session bus '${bus:-unset}' is not a path socket; starting a private one"
    cat >"$work/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$work/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
    # Started under our real user id, like the programs that will use it.
    unshare --user --map-user="$real_uid" --map-group="$real_gid" -- \
      dbus-daemon --config-file="$work/bus.conf" --nofork --nopidfile \
      --print-address=1 >"$work/bus.address" 2>/dev/null 7>&- &
    bus_pid=$!
    for _ in $(seq 100); do
      [[ -s $work/bus.address ]] && break
      sleep 0.1
    done
    bus=$(head -n1 "$work/bus.address")
    [[ -n $bus ]] || { log "the private session bus did not start"; return 1; }
  fi

  # The command runs under our real user id again (mapped through both namespaces), so that the
  # X server and the session bus, which compare the peer's credentials, recognise it.
  local status=0
  env DBUS_SESSION_BUS_ADDRESS="$bus" \
    HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" \
    XDG_CACHE_HOME="$work/cache" XDG_RUNTIME_DIR="$work/run" \
    NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory \
    unshare --user --map-user="$real_uid" --map-group="$real_gid" -- "$@" 7>&- || status=$?
  return "$status"
}

# ---------------------------------------------------------------------------------------------
main() {
  requests_copy=""
  while (($#)); do
    case $1 in
      -h | --help) usage; exit 0 ;;
      --requests) requests_copy=$(realpath -m "$2"); shift 2 ;;
      --) shift; break ;;
      *) break ;;
    esac
  done
  if (($# == 0)); then
    usage >&2
    exit 2
  fi
  if [[ -z ${DISPLAY:-} ]]; then
    log "DISPLAY is not set; run it under xvfb-run (see --help)"
    exit 2
  fi

  work=$(mktemp -d "${TMPDIR:-/tmp}/korvane-platform.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  chmod 755 "$work"

  # A throw-away authority and a certificate for both platforms' names, signed by it.
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Korvane bench authority" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=api.github.com" \
    -CA "$work/ca.pem" -CAkey "$work/ca.key" \
    -addext "subjectAltName=DNS:api.github.com,DNS:gitlab.com,IP:127.0.0.1" \
    -addext "basicConstraints=critical,CA:FALSE" -addext "extendedKeyUsage=serverAuth" \
    -keyout "$work/server.key" -out "$work/server.pem" 2>/dev/null
  # The system's bundle stays in, so that a client reading it pays what it pays for real.
  cat "$work/ca.pem" /etc/ssl/certs/ca-certificates.crt >"$work/bundle.pem"

  status=0
  unshare --user --map-root-user --mount --net -- \
    bash "$here/with_platform.sh" --inside "$work" "$(id -u)" "$(id -g)" "$requests_copy" "$@" \
    || status=$?
  exit "$status"
}

# Whole functions are read before anything runs, so editing this file under a running
# measurement cannot change what it does.
if [[ ${1:-} == --inside ]]; then
  shift
  work=$1 real_uid=$2 real_gid=$3
  shift 3
  inside "$work" "$@"
  exit $?
fi
main "$@"; exit $?
