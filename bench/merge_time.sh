#!/bin/sh
# How long kxstress merge takes over a large fleet: N tiny reports (one host
# each, a passing verify on one CPU) in one directory, merged with --json,
# timed from start to end; the user and system time beside the wall time
# show whether the time goes to the kernel (a large mapping per file) or to
# the reading itself.
#   bench/merge_time.sh [KXSTRESS] [N]   (defaults build/release/tools/kxstress/kxstress, 10000)
set -eu
kx=${1:-build/release/tools/kxstress/kxstress}
n=${2:-10000}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
python3 - "$dir" "$n" <<'PY'
import json, os, sys
d, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    r = {"schema": "kxstress-report", "version": 2, "command": "verify", "host": {"hostname": "node%05d" % i},
         "ended_at": "2026-12-31T08:00:00.000Z", "verdict": "PASSED", "exit_code": 0,
         "threads": [{"cpu": 0, "status": "ok", "checks_passed": 1, "checks_failed": 0, "checks": {"sse2": 1}}]}
    with open(os.path.join(d, "node%05d.json" % i), "w") as f:
        json.dump(r, f)
PY
bytes=$(wc -c <"$dir/node00000.json")
python3 - "$kx" "$dir" "$n" "$bytes" <<'PY'
import os, resource, subprocess, sys, time
kx, d, n, size = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
start = time.monotonic()
p = subprocess.run([kx, "merge", "--json", os.path.join(d, "fleet.out"), d], stdout=subprocess.DEVNULL)
wall = time.monotonic() - start
ru = resource.getrusage(resource.RUSAGE_CHILDREN)
print("merge of %d reports of %d bytes: %.2f s wall, %.2f s user, %.2f s system, exit %d"
      % (n, size, wall, ru.ru_utime, ru.ru_stime, p.returncode))
PY
