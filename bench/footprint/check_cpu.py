#!/usr/bin/env python3
"""CPU time of one background check of Korvane beside curl's for the same request.

Runs inside the build's tests/e2e/with_platform, which leads api.github.com to a local fake
platform server and saves a token (a CA bundle holding the local authority and the system's
certificates):

  xvfb-run -a -s "-screen 0 1280x800x24 -noreset" dbus-run-session -- \\
    build/x/tests/e2e/with_platform -- bench/footprint/check_cpu.py --korvane build/x/src/korvane

curl: `curl` runs the same GET (same headers) --curl-runs times; its CPU time is the user +
system time of the finished process (wait4), start-up included, as a script calling curl pays it.

Korvane: started with the saved token, it checks every minute. The CPU time of all its threads is
sampled every 0.1 s (per-thread counters from /proc/PID/task/*/schedstat, in nanoseconds); each
check's cost is the CPU time in a window around the moment the server saw the request, less the
process's idle rate over the quiet time between checks.

--connection says what the server does with the connection after each answer. `kept` (the
default) leaves it open, and Korvane's next check reuses it if the server still holds it a minute
later: run with_platform with `--idle-timeout 300` for that (its server drops a connection idle for
60 s, about when the next check comes). `new` answers with
"Connection: close", as a server that closes idle connections before the next minute's check
does in effect, so every check connects and makes a TLS handshake again.
"""

import argparse
import base64
import json
import os
import ssl
import statistics
import subprocess
import sys
import threading
import time
import urllib.request

FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                       "fixtures", "github", "notifications.json")
URL = "https://api.github.com/notifications"
CONTROL = "https://api.github.com/__control/requests"
BEFORE = 4.0  # seconds of a check's window before the server sees the request
AFTER = 4.0  # and after it


def token():
    data = os.environ.get("XDG_DATA_HOME", "")
    with open(os.path.join(data, "dev.korvane.korvane", "token.txt"), encoding="utf-8") as f:
        return f.read().strip()


def curl_cpu(runs):
    """CPU seconds of each curl run."""
    command = ["curl", "-sS", "--fail", "-o", "/dev/null", "-A", "Korvane/0.1",
               "-H", f"Authorization: Bearer {token()}",
               "-H", "Accept: application/vnd.github+json", URL]
    times = []
    for _ in range(runs):
        process = subprocess.Popen(command)
        _, status, usage = os.wait4(process.pid, 0)
        process.returncode = os.waitstatus_to_exitcode(status)
        if process.returncode != 0:
            raise SystemExit(f"curl failed with status {process.returncode}")
        times.append(usage.ru_utime + usage.ru_stime)
    return times


def answer_closing_connections():
    """Scripts /notifications with the fixture and "Connection: close"."""
    with open(FIXTURE, "rb") as f:
        body = f.read()
    response = {"status": 200,
                "headers": [["Content-Type", "application/json; charset=utf-8"],
                            ["Connection", "close"]],
                "body_b64": base64.b64encode(body).decode("ascii")}
    request = urllib.request.Request(
        CONTROL.replace("/requests", "/respond"), method="POST",
        data=json.dumps({"path": "/notifications", "response": response}).encode(),
        headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, context=ssl.create_default_context(), timeout=30):
        pass


def notification_requests(minimum, timeout_s):
    """How many requests to /notifications the server has seen, waiting up to timeout_s for
    `minimum` requests of any kind."""
    url = f"{CONTROL}?min={minimum}&timeout_ms={int(timeout_s * 1000)}"
    context = ssl.create_default_context()
    with urllib.request.urlopen(url, context=context, timeout=timeout_s + 10) as reply:
        recorded = json.load(reply)
    return len(recorded), sum(1 for r in recorded if r["target"].startswith("/notifications"))


class Sampler(threading.Thread):
    """Cumulative CPU nanoseconds of a process over time, summed from per-thread deltas so that
    threads that come and go are counted (one that ends loses at most its last interval)."""

    def __init__(self, pid, interval=0.1):
        super().__init__(daemon=True)
        self.pid, self.interval = pid, interval
        self.samples = []  # (monotonic seconds, cumulative CPU ns)
        self.stop = threading.Event()

    def threads(self):
        counts = {}
        try:
            tasks = os.listdir(f"/proc/{self.pid}/task")
        except FileNotFoundError:
            return counts
        for tid in tasks:
            try:
                with open(f"/proc/{self.pid}/task/{tid}/schedstat", encoding="ascii") as f:
                    counts[tid] = int(f.read().split()[0])
            except (FileNotFoundError, ProcessLookupError, ValueError, IndexError):
                pass
        return counts

    def run(self):
        previous, total = self.threads(), 0
        self.samples.append((time.monotonic(), 0))
        while not self.stop.wait(self.interval):
            current = self.threads()
            for tid, ns in current.items():
                total += max(0, ns - previous.get(tid, 0))
            previous = current
            self.samples.append((time.monotonic(), total))

    def at(self, moment):
        """Cumulative CPU ns at the last sample not after `moment`."""
        value = 0
        for when, ns in self.samples:
            if when > moment:
                break
            value = ns
        return value


def korvane_cpu(program, checks, log):
    """CPU seconds of each of `checks` periodic checks, and the idle rate (CPU s per minute)."""
    process = subprocess.Popen([program], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        # Start-up brings the first checks within seconds; the periodic ones follow a minute apart.
        seen, _ = notification_requests(1, 30)
        time.sleep(10)
        seen, _ = notification_requests(1, 1)
        sampler = Sampler(process.pid)
        sampler.start()
        started = time.monotonic()
        moments = []
        while len(moments) < checks:
            total, _ = notification_requests(seen + 1, 90)
            if total <= seen:
                raise SystemExit("no periodic check within 90 s")
            moments.append(time.monotonic())
            log(f"  check {len(moments)} seen {moments[-1] - started:.1f} s into the sampling")
            seen = total
        time.sleep(AFTER + 0.5)
        sampler.stop.set()
        sampler.join()
    finally:
        process.terminate()
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()

    # Idle: everything outside the checks' windows.
    busy_ns = busy_s = 0.0
    windows = []
    for moment in moments:
        ns = sampler.at(moment + AFTER) - sampler.at(moment - BEFORE)
        windows.append(ns)
        busy_ns += ns
        busy_s += BEFORE + AFTER
    end, total_ns = sampler.samples[-1]
    idle_s = end - started - busy_s
    idle_rate = (total_ns - busy_ns) / idle_s if idle_s > 0 else 0.0  # ns per second
    per_check = [max(0.0, ns - idle_rate * (BEFORE + AFTER)) / 1e9 for ns in windows]
    return per_check, idle_rate * 60 / 1e9


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--korvane", required=True, help="the program to measure")
    parser.add_argument("--checks", type=int, default=3, help="periodic checks to measure (3)")
    parser.add_argument("--curl-runs", type=int, default=15, help="curl runs (15)")
    parser.add_argument("--connection", choices=["kept", "new"], default="kept",
                        help="the server keeps the connection open, or closes it after each "
                             "answer (kept)")
    args = parser.parse_args()
    if args.connection == "new":
        answer_closing_connections()

    def log(message):
        print(message, file=sys.stderr, flush=True)

    log(f"curl, {args.curl_runs} runs")
    curl = curl_cpu(args.curl_runs)
    log(f"Korvane, {args.checks} periodic checks (about a minute each)")
    checks, idle_per_minute = korvane_cpu(args.korvane, args.checks, log)

    ms = lambda seconds: seconds * 1000.0  # noqa: E731
    print()
    print("CPU time per request to /notifications, ms (user + system), "
          f"{args.connection} connection")
    print(f"{'':<28} {'median':>8} {'min':>8} {'max':>8}")
    print(f"{'curl (whole process)':<28} {ms(statistics.median(curl)):>8.2f} "
          f"{ms(min(curl)):>8.2f} {ms(max(curl)):>8.2f}")
    print(f"{'Korvane (one check)':<28} {ms(statistics.median(checks)):>8.2f} "
          f"{ms(min(checks)):>8.2f} {ms(max(checks)):>8.2f}")
    print(f"ratio Korvane / curl: {statistics.median(checks) / statistics.median(curl):.3f}")
    print(f"Korvane between checks: {ms(idle_per_minute):.2f} ms CPU per minute")
    return 0


if __name__ == "__main__":
    sys.exit(main())
