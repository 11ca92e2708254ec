#!/usr/bin/python3
"""The client-side baseline for the UI benchmarks: pyatspi reads the same tree the
daemon reports (role, name, description, value, extents, children) for the window of
process PID titled TITLE, and finds elements by role the way a client walk must.

  ui_pyatspi.py PID TITLE ROUNDS   prints "dump <cold ms> <warm ms> <nodes>" and
                                   "find <cold ms> <warm ms> <matches>": the first round
                                   (a fresh client), then the median of the later rounds
                                   (pyatspi's cache filled)
"""

import statistics
import sys
import time

import pyatspi


def app_for(pid):
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and app.get_process_id() == pid:
            return app
    raise SystemExit("no accessible application for process %d" % pid)


def value_of(node):
    try:
        return str(node.queryValue().currentValue)
    except NotImplementedError:
        pass
    try:
        text = node.queryText()
        return text.getText(0, -1)
    except NotImplementedError:
        return None


def dump(node, depth=0):
    record = {
        "role": node.getRoleName(),
        "title": node.name or None,
        "value": value_of(node),
        "description": node.description or None,
        "bounds": node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS),
        "children": [],
    }
    count = 1
    if depth < 30:
        for i in range(node.childCount):
            child = node.getChildAtIndex(i)
            if child is None:
                continue
            sub, n = dump(child, depth + 1)
            record["children"].append(sub)
            count += n
    return record, count


def find(node, role, out, depth=0):
    if node.getRoleName() == role:
        out.append(dump(node, depth)[0])
    if depth < 30:
        for i in range(node.childCount):
            child = node.getChildAtIndex(i)
            if child is not None:
                find(child, role, out, depth + 1)
    return out


def main():
    pid, title, rounds = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    app = app_for(pid)
    window = next(w for w in app if w is not None and w.name == title)
    dumps, finds = [], []
    for _ in range(rounds):
        start = time.perf_counter()
        _, nodes = dump(window)
        dumps.append((time.perf_counter() - start) * 1000)
        start = time.perf_counter()
        matches = find(app, "push button", [])
        finds.append((time.perf_counter() - start) * 1000)
    warm_dumps, warm_finds = dumps[1:] or dumps, finds[1:] or finds
    print("dump %.3f %.3f %d" % (dumps[0], statistics.median(warm_dumps), nodes))
    print("find %.3f %.3f %d" % (finds[0], statistics.median(warm_finds), len(matches)))


if __name__ == "__main__":
    main()
