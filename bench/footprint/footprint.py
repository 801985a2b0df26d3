#!/usr/bin/env python3
"""Measures the memory (PSS) and, optionally, the idle CPU time and wake-ups of programs and the
processes they start (WebKit's web and network processes), one program after another in one run.

Each case is a label and a command. A case may have a --then command, run once the program has
started, that puts it into the state to measure (showing its window, for one); it gets the
program's process id in FOOTPRINT_PID.

Run it inside a desktop session: under a real one, or under Xvfb with a private session bus:
  xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- bench/footprint/measure.sh ...

Raw PSS splits each shared page among every process on the machine that maps it, so other WebKit
programs lower the figure by tens of MiB. Run it in a private PID namespace as root,
  ... dbus-run-session -- unshare --pid --fork --mount-proc -- bench/footprint/measure.sh ...
and it also counts PSS from /proc/PID/pagemap with the sharers of each page counted only among the
processes of that namespace (the "run PSS"): what the kernel's PSS is on a machine where nothing
else runs. The summary then uses it.
"""

import argparse
import array
import collections
import os
import shlex
import signal
import statistics
import subprocess
import sys
import time

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
PAGE_SIZE = os.sysconf("SC_PAGE_SIZE")
# The inode of the machine's own PID namespace (the kernel's PROC_PID_INIT_INO).
INIT_PID_NAMESPACE = 0xEFFFFFFC
PFN_MASK = (1 << 55) - 1
PRESENT = 1 << 63


def read_text(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except (FileNotFoundError, ProcessLookupError, PermissionError):
        return None


def parent_links():
    """Maps each live process id to its parent's, from /proc/PID/stat."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        stat = read_text(f"/proc/{entry}/stat")
        if stat is None:
            continue
        # The command name is in parentheses and may itself hold spaces and parentheses.
        fields = stat[stat.rindex(")") + 2 :].split()
        parents[int(entry)] = int(fields[1])
    return parents


def process_tree(root):
    """The root and every live descendant, root first, then by process id."""
    parents = parent_links()
    if root not in parents:
        return []
    children = {}
    for pid, ppid in parents.items():
        children.setdefault(ppid, []).append(pid)
    tree, todo = [], [root]
    while todo:
        pid = todo.pop()
        tree.append(pid)
        todo.extend(children.get(pid, []))
    return [root] + sorted(tree[1:])


def process_name(pid):
    """The program's file name: comm is cut at 15 characters, too short for WebKit's helpers."""
    cmdline = read_text(f"/proc/{pid}/cmdline")
    if cmdline:
        return os.path.basename(cmdline.split("\0", 1)[0])
    name = read_text(f"/proc/{pid}/comm")
    return name.strip() if name else "?"


def smaps_rollup_kb(pid):
    """Every field of /proc/PID/smaps_rollup, in KiB, or None once the process is gone."""
    text = read_text(f"/proc/{pid}/smaps_rollup")
    if not text:
        return None
    values = {}
    for line in text.splitlines():
        parts = line.split()
        if len(parts) >= 2 and parts[0].endswith(":") and parts[1].isdigit():
            values[parts[0][:-1]] = int(parts[1])
    return values


def memory_kb(pid):
    """Pss, Rss and private (unshared) memory of one process, in KiB, or None once it is gone."""
    values = smaps_rollup_kb(pid)
    if values is None:
        return None
    return {
        "pss": values.get("Pss", 0),
        "anon": values.get("Pss_Anon", 0),
        "rss": values.get("Rss", 0),
        "private": values.get("Private_Clean", 0) + values.get("Private_Dirty", 0),
    }


def private_pid_namespace():
    """Whether this process runs in a PID namespace of its own, with its own /proc."""
    try:
        return os.stat("/proc/self/ns/pid").st_ino != INIT_PID_NAMESPACE
    except OSError:
        return False


def present_frames(pid):
    """The physical page frame of every present page the process maps (a frame mapped twice is
    listed twice, as the kernel counts it), or None when frames cannot be read: they read as zero
    without CAP_SYS_ADMIN in the machine's first user namespace."""
    regions = []
    try:
        with open(f"/proc/{pid}/smaps", encoding="utf-8", errors="replace") as f:
            start = end = None
            for line in f:
                first = line.split(None, 1)[0]
                if "-" in first and not first.endswith(":"):
                    low, high = first.split("-")
                    start, end = int(low, 16), int(high, 16)
                elif first == "Rss:" and int(line.split()[1]) > 0 and start is not None:
                    # Reservations never touched (JIT pools, gigacages) have no resident page.
                    regions.append((start, end))
        frames = array.array("Q")
        with open(f"/proc/{pid}/pagemap", "rb") as f:
            for start, end in regions:
                f.seek(start // PAGE_SIZE * 8)
                entries = array.array("Q")
                entries.frombytes(f.read((end - start) // PAGE_SIZE * 8))
                frames.extend(e & PFN_MASK for e in entries if e & PRESENT)
    except (FileNotFoundError, ProcessLookupError, PermissionError):
        return array.array("Q")
    if frames and not any(frames):
        return None
    return frames


def run_pss_kb(pids):
    """PSS of each of `pids`, in KiB, with the sharers of every page counted among all processes
    visible in /proc; None when frames cannot be read."""
    frames_by_pid = {}
    for pid in parent_links():
        if pid == os.getpid():
            continue
        frames = present_frames(pid)
        if frames is None:
            return None
        frames_by_pid[pid] = frames
    sharers = collections.Counter()
    for frames in frames_by_pid.values():
        sharers.update(frames)
    result = {}
    for pid in pids:
        frames = frames_by_pid.get(pid, ())
        result[pid] = sum(1.0 / sharers[frame] for frame in frames) * PAGE_SIZE / 1024.0
    return result


def add_run_pss(rows):
    """Adds "run_pss" to each row when this runs in a private PID namespace and can read page
    frames; returns whether it did."""
    if not private_pid_namespace():
        return False
    counted = run_pss_kb([r["pid"] for r in rows])
    if counted is None:
        return False
    for row in rows:
        row["run_pss"] = counted[row["pid"]]
    return True


def tree_memory(root):
    rows = []
    for pid in process_tree(root):
        mem = memory_kb(pid)
        if mem is not None:
            rows.append({"pid": pid, "name": process_name(pid), **mem})
    return rows


def cpu_ticks(pid):
    """utime + stime of the whole process (all its threads), in clock ticks."""
    stat = read_text(f"/proc/{pid}/stat")
    if stat is None:
        return None
    fields = stat[stat.rindex(")") + 2 :].split()
    return int(fields[11]) + int(fields[12])


def thread_switches(pid):
    """Voluntary and involuntary context switches of each thread, by thread id. The counters in
    /proc/PID/status belong to the main thread alone, and a thread's counts vanish when it ends."""
    counts = {}
    try:
        threads = os.listdir(f"/proc/{pid}/task")
    except (FileNotFoundError, ProcessLookupError, PermissionError):
        return counts
    for tid in threads:
        status = read_text(f"/proc/{pid}/task/{tid}/status")
        if status is None:
            continue
        voluntary = involuntary = 0
        for line in status.splitlines():
            if line.startswith("voluntary_ctxt_switches:"):
                voluntary = int(line.split()[1])
            elif line.startswith("nonvoluntary_ctxt_switches:"):
                involuntary = int(line.split()[1])
        counts[int(tid)] = (voluntary, involuntary)
    return counts


def sample_cpu(root, period, interval):
    """CPU time and context switches of every process in the tree over the period. Threads come
    and go (thread pools), so the switches are summed from one-second deltas per thread: a thread
    born during the period counts from zero, one that ends loses at most its last interval."""
    processes = {}  # pid -> name, first and last tick counts, switches so far, seen at start
    previous = {}  # (pid, tid) -> (voluntary, involuntary)
    started = time.monotonic()
    first = True
    while True:
        for pid in process_tree(root):
            ticks = cpu_ticks(pid)
            if ticks is None:
                continue
            entry = processes.get(pid)
            if entry is None:
                entry = processes[pid] = {
                    "name": process_name(pid),
                    "start_ticks": ticks if first else 0,
                    "switches": [0, 0],
                    "threads": {},  # thread name -> wake-ups, threads of one name together
                    "new": not first,
                }
            entry["end_ticks"] = ticks
            for tid, counts in thread_switches(pid).items():
                before = previous.get((pid, tid))
                if before is None:
                    before = counts if first else (0, 0)
                woken = max(0, counts[0] - before[0]) + max(0, counts[1] - before[1])
                entry["switches"][0] += max(0, counts[0] - before[0])
                entry["switches"][1] += max(0, counts[1] - before[1])
                if woken:
                    name = read_text(f"/proc/{pid}/task/{tid}/comm")
                    name = name.strip() if name else "?"
                    entry["threads"][name] = entry["threads"].get(name, 0) + woken
                previous[(pid, tid)] = counts
        elapsed = time.monotonic() - started
        if not first and elapsed >= period:
            break
        first = False
        time.sleep(min(interval, max(0.0, period - elapsed)))
    rows = []
    for pid, entry in processes.items():
        rows.append(
            {
                "pid": pid,
                "name": entry["name"],
                "cpu": (entry["end_ticks"] - entry["start_ticks"]) / CLOCK_TICKS,
                "voluntary": entry["switches"][0],
                "involuntary": entry["switches"][1],
                "threads": entry["threads"],
                "new": entry["new"],
            }
        )
    return rows, time.monotonic() - started


def visible_windows(pid):
    """How many windows of the program are mapped on the display (GTK sets _NET_WM_PID), so the
    table shows that a case meant to show its window did; None without xdotool."""
    try:
        done = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)],
                              capture_output=True, text=True, timeout=10)
    except (FileNotFoundError, subprocess.TimeoutExpired):
        return None
    return len(done.stdout.split())


def foreign_webkit_processes(tree):
    """Processes outside the measured tree that map WebKit: they share its libraries (and the
    software renderer's), so the tree's PSS falls, by tens of MiB, while they run. Processes of
    other users cannot be seen and are not counted."""
    mine = set(tree)
    count = 0
    for pid in parent_links():
        if pid in mine or pid == os.getpid():
            continue
        maps = read_text(f"/proc/{pid}/maps")
        if maps and "libwebkit2gtk-4.1.so" in maps:
            count += 1
    return count


def megabytes(kb):
    return kb / 1024.0


class Case:
    def __init__(self, label, command):
        self.label = label
        self.command = command
        self.then = None
        # The program's file name when the command is a wrapper (with_platform): only that
        # program and what it starts are measured.
        self.root = None


def measured_root(process, name):
    """The process to measure: the program itself, or its first descendant called `name`."""
    if name is None:
        return process.pid
    for pid in process_tree(process.pid):
        if process_name(pid) == name:
            return pid
    return None


def parse_cases(argv):
    """--case LABEL COMMAND [--then COMMAND] [--root NAME] ..., in order."""
    cases, rest, i = [], [], 0
    while i < len(argv):
        arg = argv[i]
        if arg == "--case":
            if i + 2 >= len(argv):
                raise SystemExit("--case needs a label and a command")
            cases.append(Case(argv[i + 1], argv[i + 2]))
            i += 3
        elif arg == "--then":
            if not cases or i + 1 >= len(argv):
                raise SystemExit("--then needs a command and must follow a --case")
            cases[-1].then = argv[i + 1]
            i += 2
        elif arg == "--root":
            if not cases or i + 1 >= len(argv):
                raise SystemExit("--root needs a program name and must follow a --case")
            cases[-1].root = argv[i + 1]
            i += 2
        else:
            rest.append(arg)
            i += 1
    return cases, rest


def stop_tree(process, timeout):
    """Ends the program started for a case and every process it left behind (the tree was
    started in a session and process group of its own)."""
    tree = process_tree(process.pid)
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    deadline = time.monotonic() + timeout
    for pid in tree[1:]:
        while time.monotonic() < deadline and os.path.exists(f"/proc/{pid}"):
            time.sleep(0.1)
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass
    # As the first process of a PID namespace, this one inherits every orphan: reap them.
    while True:
        try:
            if os.waitpid(-1, os.WNOHANG)[0] == 0:
                break
        except ChildProcessError:
            break


def wait_settled(process, root_name, args, log):
    """Waits the settle time, then until the tree's PSS changes by less than the tolerance from
    one second to the next while no other process maps WebKit (or the longest waits have
    passed). Returns the last rows and how many such other processes there were then."""
    deadline = time.monotonic() + args.settle
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f"the program ended early with status {process.returncode}")
        time.sleep(0.25)
    root = measured_root(process, root_name)
    if root is None:
        raise RuntimeError(f"no process called {root_name} among the command's")
    settle_until = time.monotonic() + args.max_wait
    quiet_until = settle_until + args.quiet_wait
    rows = tree_memory(root)
    waited_for_quiet = False
    while True:
        time.sleep(1.0)
        if process.poll() is not None:
            raise RuntimeError(f"the program ended early with status {process.returncode}")
        latest = tree_memory(root)
        before = sum(r["pss"] for r in rows)
        after = sum(r["pss"] for r in latest)
        same_shape = [r["pid"] for r in rows] == [r["pid"] for r in latest]
        rows = latest
        now = time.monotonic()
        if not (same_shape and abs(after - before) <= args.tolerance_kb) and now < settle_until:
            continue
        if now >= settle_until and not same_shape and not waited_for_quiet:
            log(f"  not settled after {args.settle + args.max_wait:.0f} s; using the last sample")
        foreign = foreign_webkit_processes([r["pid"] for r in rows])
        if foreign == 0:
            # The sample must lie wholly inside a quiet spell: take it again and look once more.
            rows = tree_memory(root)
            foreign = foreign_webkit_processes([r["pid"] for r in rows])
            if foreign == 0:
                return rows, 0
        if now >= quiet_until:
            if foreign and waited_for_quiet:
                log(f"  {foreign} other WebKit process(es) still running; measuring anyway")
            return rows, foreign
        if not waited_for_quiet:
            log(f"  waiting for {foreign} other WebKit process(es) on this machine to end")
            waited_for_quiet = True


def run_case(case, args, log):
    log(f"== {case.label}: {case.command}" + (f" ; then {case.then}" if case.then else ""))
    process = subprocess.Popen(
        shlex.split(case.command),
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=None if args.verbose else subprocess.DEVNULL,
        start_new_session=True,
    )
    result = {"label": case.label}
    try:
        if case.then:
            time.sleep(args.then_delay)
            # Behind a wrapper, the program is the process measured, not the wrapper.
            program, deadline = None, time.monotonic() + 30
            while program is None and time.monotonic() < deadline:
                program = measured_root(process, case.root)
                if program is None:
                    time.sleep(0.1)
            env = dict(os.environ, FOOTPRINT_PID=str(program or process.pid))
            done = subprocess.run(case.then, shell=True, env=env, timeout=60)
            if done.returncode != 0:
                raise RuntimeError(f"--then command failed with status {done.returncode}")
        result["memory"], result["foreign"] = wait_settled(process, case.root, args, log)
        result["run_pss"] = add_run_pss(result["memory"])
        root = result["memory"][0]["pid"]
        result["windows"] = visible_windows(root)
        if args.cpu:
            result["cpu"], result["cpu_seconds"] = sample_cpu(root, args.cpu, 1.0)
    except (RuntimeError, subprocess.TimeoutExpired) as error:
        result["error"] = str(error)
    finally:
        stop_tree(process, timeout=5)
    return result


def total_pss(result):
    """The case's PSS in KiB: the run PSS when it was counted, the kernel's otherwise."""
    key = "run_pss" if result.get("run_pss") else "pss"
    return sum(r[key] for r in result["memory"])


def print_memory(results):
    print()
    print("Memory after settling, MiB. PSS counts each shared page in proportion to its sharers;")
    print("anon is the anonymous part of PSS (heaps), which other processes do not change;")
    print("run PSS counts sharers only among this run's processes (private PID namespace).")
    header = (f"{'case':<24} {'process':<22} {'pid':>8} {'PSS':>9} {'run PSS':>9} {'anon':>9} "
              f"{'RSS':>9} {'private':>9}")
    print(header)
    print("-" * len(header))
    for result in results:
        if "error" in result:
            print(f"{result['label']:<24} error: {result['error']}")
            continue
        for row in result["memory"]:
            run = f"{megabytes(row['run_pss']):>9.1f}" if "run_pss" in row else f"{'-':>9}"
            print(
                f"{result['label']:<24} {row['name']:<22} {row['pid']:>8} "
                f"{megabytes(row['pss']):>9.1f} {run} {megabytes(row['anon']):>9.1f} "
                f"{megabytes(row['rss']):>9.1f} "
                f"{megabytes(row['private']):>9.1f}"
            )
        total = sum(r["pss"] for r in result["memory"])
        run = f"{megabytes(total_pss(result)):>9.1f}" if result.get("run_pss") else f"{'-':>9}"
        anon = sum(r["anon"] for r in result["memory"])
        windows = "?" if result["windows"] is None else result["windows"]
        print(f"{result['label']:<24} {'total':<22} {'':>8} {megabytes(total):>9.1f} {run} "
              f"{megabytes(anon):>9.1f}   visible windows: {windows}")
    print()


def print_summary(results, ratios, repeat):
    totals, anons = {}, {}
    counted = [r for r in results if "error" not in r]
    run_pss = bool(counted) and all(r.get("run_pss") for r in counted)
    for result in counted:
        totals.setdefault(result["label"], []).append(megabytes(total_pss(result)))
        anons.setdefault(result["label"], []).append(
            megabytes(sum(r["anon"] for r in result["memory"]))
        )
    kind = "run PSS (sharers counted in this run's PID namespace)" if run_pss else "kernel PSS"
    print(f"Summary: {kind} of the whole process tree, MiB ({repeat} run(s) each; median, "
          "min-max)")
    header = f"{'case':<24} {'median':>9} {'min':>9} {'max':>9} {'anon':>9}"
    print(header)
    print("-" * len(header))
    for label, values in totals.items():
        print(
            f"{label:<24} {statistics.median(values):>9.1f} {min(values):>9.1f} {max(values):>9.1f}"
            f" {statistics.median(anons[label]):>9.1f}"
        )
    for numerator, denominator in ratios:
        if numerator in totals and denominator in totals:
            ratio = statistics.median(totals[numerator]) / statistics.median(totals[denominator])
            print(f"ratio {numerator} / {denominator}: {ratio:.3f}")
        else:
            print(f"ratio {numerator} / {denominator}: not measured")
    if run_pss:
        print("Other programs on the machine do not change these figures.")
    else:
        disturbed = [r["label"] for r in results if r.get("foreign")]
        if not private_pid_namespace():
            print("note: not in a private PID namespace (unshare --pid --fork --mount-proc, as "
                  "root): kernel PSS, which other programs sharing the libraries lower.")
        if disturbed:
            print(f"warning: other programs using WebKit ran while measuring "
                  f"{', '.join(disturbed)};")
            print("they share libraries with the measured tree and lower its PSS unevenly. "
                  "Measure")
            print("on a quiet machine for figures to compare.")
        else:
            print("No other program using WebKit ran while measuring.")
    print()


def print_threads(results):
    print("Wake-ups per minute by thread name (threads of one name summed)")
    for result in results:
        if "cpu" not in result:
            continue
        minutes = result["cpu_seconds"] / 60.0
        for row in result["cpu"]:
            for name, woken in sorted(row["threads"].items(), key=lambda t: -t[1]):
                print(f"{result['label']:<24} {row['name']:<22} {name:<18} {woken / minutes:>9.1f}")
    print()


def print_cpu(results):
    print("CPU and wake-ups over the idle period (wake-ups = voluntary + involuntary context")
    print("switches of all threads; a process that started during the period counts from zero)")
    header = (
        f"{'case':<24} {'process':<22} {'pid':>8} {'CPU s':>8} {'CPU %':>7} "
        f"{'wake/min':>9} {'vol':>7} {'invol':>7}"
    )
    print(header)
    print("-" * len(header))
    for result in results:
        if "cpu" not in result:
            continue
        minutes = result["cpu_seconds"] / 60.0
        for row in result["cpu"]:
            wakeups = row["voluntary"] + row["involuntary"]
            name = row["name"] + (" (new)" if row["new"] else "")
            print(
                f"{result['label']:<24} {name:<22} {row['pid']:>8} {row['cpu']:>8.2f} "
                f"{100.0 * row['cpu'] / result['cpu_seconds']:>6.2f}% {wakeups / minutes:>9.1f} "
                f"{row['voluntary']:>7} {row['involuntary']:>7}"
            )
        cpu = sum(r["cpu"] for r in result["cpu"])
        wakeups = sum(r["voluntary"] + r["involuntary"] for r in result["cpu"])
        print(
            f"{result['label']:<24} {'total':<22} {'':>8} {cpu:>8.2f} "
            f"{100.0 * cpu / result['cpu_seconds']:>6.2f}% {wakeups / minutes:>9.1f}"
        )
    print()


def main():
    cases, rest = parse_cases(sys.argv[1:])
    parser = argparse.ArgumentParser(
        prog="measure.sh",
        description=__doc__,
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog="Cases: --case LABEL COMMAND [--then COMMAND] [--root NAME], repeated; without any, "
        "the floor hidden and shown from --build. --root measures the command's first descendant "
        "called NAME instead of the command (a wrapper). --ratio 'A/B' prints the ratio of two "
        "cases' medians.",
    )
    parser.add_argument("--build", help="build directory holding bench/footprint/footprint_floor")
    parser.add_argument("--korvane", metavar="PROGRAM",
                        help="also measure this Korvane, hidden and shown (its window is shown "
                        "by clicking Preferences… in its tray menu over D-Bus)")
    parser.add_argument("--token", action="store_true",
                        help="with --korvane: run it through the build's tests/e2e/with_platform, "
                        "with a saved token and a local platform server, so that it checks every "
                        "minute")
    parser.add_argument("--hidden-only", action="store_true",
                        help="without cases: measure the windows hidden only")
    parser.add_argument("--settle", type=float, default=10.0, help="seconds to wait (10)")
    parser.add_argument("--max-wait", type=float, default=20.0,
                        help="further seconds to wait for PSS to stop moving (20)")
    parser.add_argument("--tolerance-kb", type=int, default=512,
                        help="PSS change per second that counts as settled (512 KiB)")
    parser.add_argument("--quiet-wait", type=float, default=120.0,
                        help="further seconds to wait for other WebKit programs to end (120)")
    parser.add_argument("--then-delay", type=float, default=2.0,
                        help="seconds between starting a program and its --then command (2)")
    parser.add_argument("--cpu", type=float, default=0.0, metavar="SECONDS",
                        help="after settling, sample CPU time and wake-ups over this period")
    parser.add_argument("--repeat", type=int, default=1, help="runs of each case (1)")
    parser.add_argument("--ratio", action="append", default=[], metavar="A/B")
    parser.add_argument("--no-tray-host", action="store_true",
                        help="run without the build's tests/e2e/tray_host, a stand-in for a "
                        "panel's tray (without a host, tray libraries fall back to an icon of "
                        "their own that users of a panel never see)")
    parser.add_argument("--verbose", action="store_true", help="let the programs' errors through")
    parser.add_argument("--threads", action="store_true",
                        help="with --cpu, also the wake-ups of each process's threads by name")
    args = parser.parse_args(rest)

    if not os.environ.get("DISPLAY"):
        print(
            "measure.sh: DISPLAY is not set, so there is no desktop to start the programs on.\n"
            "Run it inside a desktop session, or on a virtual one with a private session bus:\n"
            '  xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- '
            "bench/footprint/measure.sh ...",
            file=sys.stderr,
        )
        return 2
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        print(
            "measure.sh: no session bus (DBUS_SESSION_BUS_ADDRESS is not set); the programs would\n"
            "start their own helpers that outlive them. Run it under dbus-run-session.",
            file=sys.stderr,
        )
        return 2

    ratios = []
    if not cases:
        if not args.build:
            parser.error("give --case LABEL COMMAND, or --build DIR to measure the floor")
        floor = shlex.quote(os.path.join(args.build, "bench", "footprint", "footprint_floor"))
        if args.korvane:
            korvane = shlex.quote(args.korvane)
            if args.token:
                platform = shlex.quote(os.path.join(args.build, "tests", "e2e", "with_platform"))
                korvane = f"{platform} -- {korvane}"
            cases.append(Case("Korvane hidden", korvane))
            cases[-1].root = os.path.basename(args.korvane) if args.token else None
            ratios.append(("Korvane hidden", "floor hidden"))
            if not args.hidden_only:
                cases.append(Case("Korvane shown", korvane))
                cases[-1].root = cases[-2].root
                tray_click = os.path.join(args.build, "tests", "e2e", "tray_click")
                cases[-1].then = f"{shlex.quote(tray_click)} 'Preferences…'"
                ratios.append(("Korvane shown", "floor shown"))
        cases.append(Case("floor hidden", floor))
        if not args.hidden_only:
            cases.append(Case("floor shown", floor + " --show"))
    for text in args.ratio:
        if "/" not in text:
            parser.error(f"--ratio {text!r}: expected 'A/B' with two case labels")
        numerator, denominator = text.split("/", 1)
        ratios.append((numerator.strip(), denominator.strip()))

    def log(message):
        print(message, file=sys.stderr, flush=True)

    if args.build:
        # See floor.c: the first GTK program on a fresh X server carries a GLX probe.
        subprocess.run([os.path.join(args.build, "bench", "footprint", "footprint_floor"),
                        "--open-display-only"], stdin=subprocess.DEVNULL, timeout=60, check=False)
        try:
            cached = subprocess.run(["xprop", "-root", "GDK_VISUALS"], capture_output=True,
                                    text=True, timeout=10).stdout
            if "=" not in cached:
                log("note: the X server keeps no GL visuals for GTK (it resets when its last "
                    "client leaves: start it with -noreset); the first case carries a GLX probe")
        except (FileNotFoundError, subprocess.TimeoutExpired):
            pass
    tray_host = None
    if args.build and not args.no_tray_host:
        # For the whole run, outside every measured tree: the panel of the session.
        tray_host = subprocess.Popen([os.path.join(args.build, "tests", "e2e", "tray_host")],
                                     stdin=subprocess.DEVNULL)
    results = []
    try:
        for run in range(args.repeat):
            for case in cases:
                results.append(run_case(case, args, log))
    finally:
        if tray_host:
            tray_host.terminate()
            tray_host.wait(timeout=10)
    print_memory(results)
    print_summary(results, ratios, args.repeat)
    if args.cpu:
        print_cpu(results)
        if args.threads:
            print_threads(results)
    return 1 if any("error" in r for r in results) else 0


if __name__ == "__main__":
    sys.exit(main())
