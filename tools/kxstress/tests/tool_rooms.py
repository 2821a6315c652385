#!/usr/bin/env python3
"""The tool's rooms include only downward.

    tool_rooms.py TOOL_DIR

Every source file of the tool lives in a room (or is main.cpp); each
#include "room/..." must name a room below the file's own, or its own room.
check/ and telemetry/ stand side by side and never include each other.
Inside check/ the same holds one level down: the harness (the files in
check/ itself) includes no unit folder, and a unit folder (check/fp64/ and
the like) includes the harness and its own files, never another unit's.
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
CHECK_INCLUDE = re.compile(r'^\s*#\s*include\s+"check/([^"]+)"', re.M)


def check_unit(rel):
    """The unit folder of a path below check/ ("fp64" for fp64/pass.h), or
    None for the harness (a file in check/ itself)."""
    parts = rel.split("/")
    return parts[0] if len(parts) > 1 else None


def check_problems(tool):
    """Includes inside check/ that point from the harness into a unit, or
    from one unit into another."""
    problems = []
    top = os.path.join(tool, "check")
    for dirpath, _, names in os.walk(top):
        for name in names:
            if not name.endswith((".cpp", ".h")):
                continue
            path = os.path.join(dirpath, name)
            src = check_unit(os.path.relpath(path, top).replace(os.sep, "/"))
            with open(path, encoding="utf-8") as f:
                text = f.read()
            for included in CHECK_INCLUDE.findall(text):
                dst = check_unit(included)
                where = os.path.relpath(path, tool).replace(os.sep, "/")
                if dst is not None and src is None:
                    problems.append(f"{where} includes check/{included} (the harness includes no unit)")
                elif dst is not None and dst != src:
                    problems.append(f"{where} includes check/{included} (unit {src}/ beside {dst}/)")
    return problems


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
    problems += check_problems(tool)
    for p in problems:
        print(p)
    if problems:
        return 1
    units = sorted(e for e in os.listdir(os.path.join(tool, "check")) if os.path.isdir(os.path.join(tool, "check", e)))
    print(f"rooms: {len(ORDER)} rooms, every include points down; check/: the harness and {len(units)} unit folders")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
