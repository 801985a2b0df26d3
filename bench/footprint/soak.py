#!/usr/bin/env python3
"""Memory of Korvane's processes over many page refreshes, and its slope per process.

Runs inside the build's tests/e2e/with_platform, which leads api.github.com to a local fake
platform server and saves a token:

  NO_AT_BRIDGE=1 xvfb-run -a -s "-screen 0 1280x800x24 -noreset" dbus-run-session -- \\
    build/x/tests/e2e/with_platform -- \\
    bench/footprint/soak.py --korvane build/x/src/korvane --clicks build/x/tests/e2e/tray_click

Korvane starts with the saved token and its window hidden (--shown shows it first). Each refresh
is a click on the tray menu's "Check Now" (tray_click --each-line sends the dbusmenu event, as a
panel does): Korvane checks, then the page refreshes its list, checking again. Before each click the server is scripted with a new
answer: a list of 0 to 50 notifications with fresh ids, titles and dates, or now and then an
error status, so the page builds a different list each time. The next click waits for both
requests of the previous one to reach the server and for the page to have had time to draw.

Every --every refreshes the memory of each process of the tree is read from
/proc/PID/smaps_rollup: anonymous memory (Anonymous), PSS and private memory
(Private_Clean + Private_Dirty). The slope of each, in MiB per 1000 refreshes, is fitted by least
squares over the samples after the first --warmup refreshes. --samples FILE keeps every sample
(tab-separated) for a plot.
"""

import argparse
import base64
import http.client
import json
import os
import random
import ssl
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from footprint import process_name, process_tree, smaps_rollup_kb, stop_tree  # noqa: E402

CONTROL_HOST = "api.github.com"
CONTROL = "/__control/"
KINDS = ["PullRequest", "Issue", "Release", "Discussion", "CheckSuite"]
REASONS = ["review_requested", "mention", "subscribed", "author", "ci_activity"]


class Control:
    """The fake server's control paths over one kept connection."""

    def __init__(self):
        self.connection = None

    def __call__(self, method, command, body=None, timeout=30):
        data = json.dumps(body).encode() if body is not None else None
        headers = {"Content-Type": "application/json"} if data is not None else {}
        for attempt in (1, 2):
            if self.connection is None:
                self.connection = http.client.HTTPSConnection(
                    CONTROL_HOST, context=ssl.create_default_context(), timeout=timeout)
            self.connection.timeout = timeout
            try:
                self.connection.request(method, CONTROL + command, body=data, headers=headers)
                reply = self.connection.getresponse()
                text = reply.read()
            except (OSError, http.client.HTTPException):
                # The server drops a connection that stayed idle too long: connect again once.
                self.connection.close()
                self.connection = None
                if attempt == 2:
                    raise
                continue
            if reply.status != 200:
                raise SystemExit(f"control {command}: status {reply.status}")
            return json.loads(text)


control = Control()


def notification(rng, serial):
    """One GitHub notification thread with fields that differ from refresh to refresh."""
    repo = f"org-{rng.randrange(40)}/project-{rng.randrange(200)}"
    words = ["cache", "parser", "layout", "flaky", "release", "token", "window", "retry",
             "icon", "locale", "build", "docs", "memory", "timer", "proxy"]
    title = " ".join(rng.choice(words) for _ in range(rng.randrange(3, 12)))
    # Within the last minute up to several months back: every form of the relative time.
    age = rng.choice([10, 600, 7200, 200_000, 3_000_000])
    updated = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() - rng.randrange(age)))
    kind = rng.choice(KINDS)
    return {
        "id": str(10_000_000 + serial),
        "unread": True,
        "reason": rng.choice(REASONS),
        "updated_at": updated,
        "last_read_at": None,
        "subject": {"title": f"#{serial} {title}",
                    "url": f"https://api.github.com/repos/{repo}/issues/{serial}",
                    "latest_comment_url": None, "type": kind},
        "repository": {"id": serial, "name": repo.split("/")[1], "full_name": repo,
                       "private": False, "html_url": f"https://github.com/{repo}",
                       "owner": {"login": repo.split("/")[0], "id": 1, "type": "Organization"}},
        "url": f"https://api.github.com/notifications/threads/{serial}",
        "subscription_url": f"https://api.github.com/notifications/threads/{serial}/subscription",
    }


def next_answer(rng, serial, fault_rate):
    if rng.random() < fault_rate:
        status = rng.choice([500, 502, 503])
        return {"status": status, "headers": [["Content-Type", "text/plain; charset=utf-8"]],
                "body_b64": base64.b64encode(b"upstream trouble").decode()}, serial
    items = []
    for _ in range(rng.randrange(51)):
        serial += 1
        items.append(notification(rng, serial))
    body = json.dumps(items).encode()
    return {"status": 200, "headers": [["Content-Type", "application/json; charset=utf-8"]],
            "body_b64": base64.b64encode(body).decode()}, serial


def wait_requests(count, timeout):
    """Waits until the server has recorded `count` requests; then forgets them."""
    recorded = control("GET", f"requests?min={count}&timeout_ms={int(timeout * 1000)}",
                       timeout=timeout + 10)
    control("POST", "clear", {})
    return len(recorded)


def memory(pid):
    values = smaps_rollup_kb(pid)
    if values is None:
        return None
    return {"anon": values.get("Anonymous", 0), "pss": values.get("Pss", 0),
            "private": values.get("Private_Clean", 0) + values.get("Private_Dirty", 0)}


def role(pid, root):
    if pid == root:
        return "app"
    name = process_name(pid)
    return {"WebKitWebProcess": "web", "WebKitNetworkProcess": "network"}.get(name, name)


def slope(points):
    """Least-squares slope of (x, y) points."""
    n = len(points)
    if n < 2:
        return float("nan")
    mx = sum(x for x, _ in points) / n
    my = sum(y for _, y in points) / n
    sxx = sum((x - mx) ** 2 for x, _ in points)
    return sum((x - mx) * (y - my) for x, y in points) / sxx if sxx else float("nan")


def main():
    parser = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0],
        epilog="\n\n".join(__doc__.split("\n\n")[1:]),
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--korvane", required=True, metavar="PROGRAM")
    parser.add_argument("--clicks", required=True, metavar="TRAY_CLICK",
                        help="the build's tests/e2e/tray_click")
    parser.add_argument("--refreshes", type=int, default=3000, help="(3000)")
    parser.add_argument("--warmup", type=int, default=500,
                        help="refreshes left out of the fit (500)")
    parser.add_argument("--every", type=int, default=50, help="refreshes between samples (50)")
    parser.add_argument("--fault-rate", type=float, default=0.05,
                        help="share of answers that are an error status (0.05)")
    parser.add_argument("--draw-wait", type=float, default=0.05,
                        help="seconds after a refresh's last request before the next click")
    parser.add_argument("--seed", type=int, default=19)
    parser.add_argument("--shown", action="store_true",
                        help="show the window (the tray's \"Preferences…\") before the refreshes")
    parser.add_argument("--rest", type=float, default=0.0, metavar="SECONDS",
                        help="after the last refresh, wait this long and read the memory again "
                             "(what the engine gives back by itself when idle)")
    parser.add_argument("--samples", metavar="FILE", help="write every sample here")
    parser.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                        help="set in Korvane's environment (repeatable)")
    args = parser.parse_args()
    if args.warmup >= args.refreshes:
        parser.error("--warmup must be below --refreshes")

    def log(text):
        print(text, file=sys.stderr, flush=True)

    rng = random.Random(args.seed)
    environment = dict(os.environ)
    for setting in args.env:
        name, _, value = setting.partition("=")
        environment[name] = value
    process = subprocess.Popen([args.korvane], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               env=environment)
    samples = []  # (refreshes, role, pid, memory)
    clicker = None
    rested = {}
    serial = 0
    started = time.monotonic()
    try:
        # The start-up check and the page's first refresh.
        wait_requests(2, 60)
        time.sleep(3)
        control("POST", "clear", {})

        def sample(done):
            for pid in process_tree(process.pid):
                values = memory(pid)
                if values:
                    samples.append((done, role(pid, process.pid), pid, values))

        if args.shown:
            shown = subprocess.run([args.clicks, "Preferences…", str(process.pid)])
            if shown.returncode != 0:
                raise SystemExit("could not show the window")
            time.sleep(3)
        sample(0)
        clicker = subprocess.Popen([args.clicks, "--each-line", "Check Now", str(process.pid)],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        for done in range(1, args.refreshes + 1):
            answer, serial = next_answer(rng, serial, args.fault_rate)
            control("POST", "respond", {"path": "/notifications", "response": answer})
            clicker.stdin.write("\n")
            clicker.stdin.flush()
            if clicker.stdout.readline() != "clicked\n":
                raise SystemExit(f"refresh {done}: tray_click failed")
            # The tray's check, then the page's own; a periodic check may add a third.
            if wait_requests(2, 60) < 2:
                raise SystemExit(f"refresh {done}: fewer than two requests within 60 s")
            time.sleep(args.draw_wait)
            if process.poll() is not None:
                raise SystemExit(f"Korvane ended with status {process.returncode}")
            if done % args.every == 0:
                sample(done)
                if done % (args.every * 10) == 0:
                    web = [s[3] for s in samples if s[0] == done and s[1] == "web"]
                    anon = f", web anon {web[0]['anon'] / 1024:.1f} MiB" if web else ""
                    log(f"  {done} refreshes, {time.monotonic() - started:.0f} s{anon}")
        if args.rest:
            time.sleep(args.rest)
            rested = {role(pid, process.pid): memory(pid) for pid in process_tree(process.pid)}
    finally:
        if clicker:
            clicker.stdin.close()
            clicker.wait()
        stop_tree(process, 10)

    if args.samples:
        with open(args.samples, "w", encoding="utf-8") as out:
            out.write("refreshes\tprocess\tpid\tanon_kib\tpss_kib\tprivate_kib\n")
            for done, name, pid, values in samples:
                out.write(f"{done}\t{name}\t{pid}\t{values['anon']}\t{values['pss']}\t"
                          f"{values['private']}\n")

    elapsed = time.monotonic() - started
    print(f"{args.refreshes} refreshes in {elapsed:.0f} s; slopes by least squares over the "
          f"samples after {args.warmup} refreshes, MiB per 1000 refreshes")
    print(f"{'process':<10} {'anon':>8} {'PSS':>8} {'private':>8}   anon at warm-up -> end")
    for name in ("app", "web", "network"):
        # Korvane gives the page a new web process now and then: a role's memory at a sample is
        # that of every process in the role then (two while one replaces the other).
        pids = {s[2] for s in samples if s[1] == name}
        if not pids:
            continue
        summed = {}
        for done, role_name, _, values in samples:
            if role_name != name or done < args.warmup:
                continue
            total = summed.setdefault(done, {"anon": 0, "pss": 0, "private": 0})
            for key in total:
                total[key] += values[key]
        series = sorted(summed.items())
        row = []
        for key in ("anon", "pss", "private"):
            fit = slope([(done / 1000, values[key] / 1024) for done, values in series])
            row.append(f"{fit:+8.2f}")
        first, last = series[0][1]["anon"] / 1024, series[-1][1]["anon"] / 1024
        after_rest = ""
        if rested.get(name):
            after_rest = f", {rested[name]['anon'] / 1024:.1f} after {args.rest:.0f} s idle"
        processes = f", {len(pids)} processes" if len(pids) > 1 else ""
        print(f"{name:<10} {' '.join(row)}   {first:.1f} -> {last:.1f} MiB{after_rest}{processes}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
