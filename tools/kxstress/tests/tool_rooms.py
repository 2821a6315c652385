#!/usr/bin/env python3
"""The tool's rooms include only downward.

    tool_rooms.py TOOL_DIR

Every source file of the tool lives in a room (or is main.cpp); each
#include "room/..." must name a room below the file's own, or its own room.
check/ and telemetry/ stand side by side and never include each other.
Fails listing every include that points up or sideways, and any file at the
top level that is not main.cpp.
"""
import os
import re
import sys

# Top down. A room may include rooms of a higher index, and its own.
ORDER = ["cli", "commands", "supervise", "fleet", "report", "run", "check", "telemetry", "platform", "base"]
SIDE_BY_SIDE = {frozenset({"check", "telemetry"})}
TOP_LEVEL = {"main.cpp", "CMakeLists.txt", "kxstress.1", "report.schema.json"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/[^"]+"', re.M)


def allowed(src, dst):
    if src == dst:
        return True
    if frozenset({src, dst}) in SIDE_BY_SIDE:
        return False
    return ORDER.index(dst) > ORDER.index(src)


def main(tool):
    problems = []
    for entry in sorted(os.listdir(tool)):
        path = os.path.join(tool, entry)
        if os.path.isfile(path) and entry not in TOP_LEVEL:
            problems.append(f"{entry}: a file at the top level (it belongs in a room)")
        if os.path.isdir(path) and entry not in ORDER and entry != "tests":
            problems.append(f"{entry}/: a folder that is not a room")
    for room in ORDER:
        for dirpath, _, names in os.walk(os.path.join(tool, room)):
            for name in names:
                if not name.endswith((".cpp", ".h")):
                    continue
                path = os.path.join(dirpath, name)
                with open(path, encoding="utf-8") as f:
                    text = f.read()
                for dst in INCLUDE.findall(text):
                    if dst in ORDER and not allowed(room, dst):
                        problems.append(f"{os.path.relpath(path, tool)} includes {dst}/ (above or beside {room}/)")
    for p in problems:
        print(p)
    if problems:
        return 1
    print(f"rooms: {len(ORDER)} rooms, every include points down")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
