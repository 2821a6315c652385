#!/usr/bin/env python3
"""tool_rooms.py against small fixture trees: each case is one include in
check/, and whether the room test must refuse it.

    test_tool_rooms.py TOOL_ROOMS_PY
"""
import os
import subprocess
import sys
import tempfile

# (file, include, refused)
CASES = [
    ("check/catalogue.cpp", "check/descriptor.h", False),  # harness to harness
    ("check/fp64/check.cpp", "check/descriptor.h", False),  # unit to harness
    ("check/fp64/check.cpp", "check/fp64/pass.h", False),  # unit to its own files
    ("check/fp64/check.cpp", "platform/features.h", False),  # down a floor
    ("check/catalogue.cpp", "check/fp64/fp64.h", True),  # harness into a unit
    ("check/fp64/check.cpp", "check/x87/x87.h", True),  # one unit into another
    ("check/crypto/check_aes.cpp", "check/crc32/references.h", True),
    ("check/fp64/check.cpp", "run/judge.h", True),  # up a floor
]


def tree(root, path, include):
    for d in ("cli", "commands", "fleet", "report", "run", "telemetry", "platform", "base", "check/fp64", "check/x87"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    with open(os.path.join(root, "main.cpp"), "w") as f:
        f.write("int main() {}\n")
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w") as f:
        f.write(f'#include "{include}"\n')


def main(script):
    failures = []
    for path, include, refused in CASES:
        with tempfile.TemporaryDirectory() as root:
            tree(root, path, include)
            r = subprocess.run([sys.executable, script, root], capture_output=True, text=True)
            if (r.returncode != 0) != refused:
                failures.append(f"{path} including {include}: exit {r.returncode}, expected "
                                f"{'refusal' if refused else 'success'}\n{r.stdout}")
            elif refused and path not in r.stdout:
                failures.append(f"{path} including {include}: refused without naming the file\n{r.stdout}")
    for f in failures:
        print(f)
    print(f"{len(CASES) - len(failures)} of {len(CASES)} cases as expected")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
