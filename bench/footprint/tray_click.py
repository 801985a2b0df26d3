#!/usr/bin/env python3
"""Clicks an item of a program's tray menu over D-Bus, as a panel's tray host would: finds the
program's connection on the session bus by its process id, its StatusNotifierItem and that item's
dbusmenu, and sends the "clicked" event to the item with the given label.

Usage: tray_click.py LABEL [PID]   (PID defaults to $FOOTPRINT_PID, set by measure.sh --then)
Example: measure.sh --case "Korvane shown" build/default/src/korvane \\
                    --then "bench/footprint/tray_click.py 'Preferences…'"
Needs gdbus (libglib2.0-bin).
"""

import os
import re
import subprocess
import sys
import time

BUS = ["org.freedesktop.DBus", "/org/freedesktop/DBus"]


def gdbus_call(destination, path, method, *args):
    command = ["gdbus", "call", "--session", "--dest", destination, "--object-path", path,
               "--method", method, "--", *args]
    done = subprocess.run(command, capture_output=True, text=True, timeout=10)
    if done.returncode != 0:
        raise LookupError(done.stderr.strip())
    return done.stdout


def connection_of(pid):
    names = re.findall(r"'(:[0-9.]+)'", gdbus_call(*BUS, "org.freedesktop.DBus.ListNames"))
    for name in names:
        try:
            answer = gdbus_call(*BUS, "org.freedesktop.DBus.GetConnectionUnixProcessID", name)
        except LookupError:
            continue  # the connection closed meanwhile
        if re.search(r"\b%d\b" % pid, answer):
            return name
    raise LookupError(f"process {pid} has no connection on the session bus")


def menu_of(connection):
    done = subprocess.run(
        ["gdbus", "introspect", "--session", "--dest", connection, "--object-path", "/",
         "--recurse"], capture_output=True, text=True, timeout=10)
    path = None
    for line in done.stdout.splitlines():
        node = re.match(r"\s*node (\S+) \{", line)
        if node:
            path = node.group(1)
        elif "interface org.kde.StatusNotifierItem " in line and path:
            answer = gdbus_call(connection, path, "org.freedesktop.DBus.Properties.Get",
                                "org.kde.StatusNotifierItem", "Menu")
            return re.search(r"objectpath '([^']+)'", answer).group(1)
    raise LookupError(f"{connection} has no StatusNotifierItem")


def item_id(connection, menu, label):
    layout = gdbus_call(connection, menu, "com.canonical.dbusmenu.GetLayout", "0", "-1",
                        "['label']")
    for number, text in re.findall(r"\((\d+), \{[^}]*'label': <'((?:[^'\\]|\\.)*)'>", layout):
        # gdbus writes non-ASCII characters either as they are or as \uXXXX escapes.
        decoded = re.sub(r"\\u([0-9a-fA-F]{4})", lambda m: chr(int(m.group(1), 16)), text)
        if decoded.replace("_", "") == label:
            return int(number)
    raise LookupError(f"no item labelled {label!r} in the menu: {layout.strip()}")


def main():
    if len(sys.argv) not in (2, 3):
        print(__doc__, file=sys.stderr)
        return 2
    label = sys.argv[1]
    pid = int(sys.argv[2] if len(sys.argv) == 3 else os.environ["FOOTPRINT_PID"])
    deadline = time.monotonic() + 30
    while True:
        try:
            connection = connection_of(pid)
            menu = menu_of(connection)
            number = item_id(connection, menu, label)
            gdbus_call(connection, menu, "com.canonical.dbusmenu.Event", str(number), "clicked",
                       "<0>", "0")
            return 0
        except (LookupError, AttributeError) as error:
            if time.monotonic() > deadline:
                print(f"tray_click: {error}", file=sys.stderr)
                return 1
            time.sleep(0.5)


if __name__ == "__main__":
    sys.exit(main())
