#!/bin/sh
# A word of the memory check's buffer corrupted from outside the process, as
# a bad cell would be: gdb attaches to the shipped kxstress verify on one CPU
# and flips bit 9 of a word in the middle of the buffer, a few times, until
# the report names it. The failure is on that CPU, at that virtual address,
# with those bits, and (as root) a physical address. Skipped without gdb.
# Skipped in a sanitized build, whose runtime maps anonymous memory as large.
#   memory_gdb.sh KXSTRESS SCHEMA [sanitized]
set -u
kx=$1
schema=$2
command -v gdb >/dev/null 2>&1 || { echo "no gdb: skipped"; exit 77; }
[ "${3:-}" = sanitized ] && { echo "a sanitizer's own mappings hide the buffer: skipped"; exit 77; }
tmp=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$tmp"' EXIT
cpu=$(python3 -c 'import os; print(sorted(os.sched_getaffinity(0))[-1])')

# 96 MiB on one CPU: the only writable anonymous mapping that large.
"$kx" verify --cpus "$cpu" --check memory --rounds 400 --retest 0 -m 96M --json "$tmp/r.json" >"$tmp/out" 2>&1 &
pid=$!
# The work runs in the worker process the tool starts (itself, without one).
sleep 0.5
worker=$(awk '{print $1}' "/proc/$pid/task/$pid/children" 2>/dev/null)
worker=${worker:-$pid}
addr=
for _ in $(seq 100); do
  addr=$(python3 - "$worker" <<'PY'
import sys
for line in open(f"/proc/{sys.argv[1]}/maps"):
    f = line.split()
    lo, hi = (int(x, 16) for x in f[0].split("-"))
    if f[1].startswith("rw") and len(f) == 5 and hi - lo >= 96 << 20:
        print(hex((lo + hi) // 2 // 8 * 8))
        break
PY
  ) 2>/dev/null
  [ -n "$addr" ] && break
  sleep 0.1
done
[ -n "$addr" ] || { echo "FAIL: no 96 MiB buffer in the process: $(cat "$tmp/out")"; exit 1; }

# Each flip lands in a sweep of the word's chunk (then the next read finds
# it) or outside one (the other chunk's sweeps, or the fill, which
# overwrites it). The memory check alone runs, so about half of the time is
# the word's chunk being swept; flips spaced at random (0.2 to 0.9 s, so
# they cannot fall into step with the passes) then all miss with odds of
# about 0.5^16.
for _ in $(seq 16); do
  kill -0 "$worker" 2>/dev/null || break
  timeout 20 gdb -p "$worker" -batch -nx -ex "set var *(unsigned long *)$addr ^= 0x200" >/dev/null 2>&1
  sleep "$(python3 -c 'import random; print(round(random.uniform(0.2, 0.9), 2))')"
done
kill -INT "$pid" 2>/dev/null
wait "$pid"
pid=

python3 - "$schema" "$tmp/r.json" "$cpu" "$addr" <<'PY' || { echo "FAIL: $(tail -20 "$tmp/out")"; exit 1; }
import json, os, sys, jsonschema
schema, r = json.load(open(sys.argv[1])), json.load(open(sys.argv[2]))
cpu, addr = int(sys.argv[3]), int(sys.argv[4], 16)
errors = list(jsonschema.Draft202012Validator(schema).iter_errors(r))
assert not errors, errors[0].message
mem = [f for f in r["failures"] if f["workload"] == "memory"]
assert mem, "the flipped word was not found: %s" % r["failures"]
for f in mem:
    assert f["cpu"] == cpu, f
    assert int(f["address"], 16) == addr, (f["address"], hex(addr))
    assert int(f["bits"], 16) == 0x200, f
    if os.geteuid() == 0:
        assert f["physical_address"] and int(f["physical_address"], 16) % 4096 == addr % 4096, f
assert [f for f in r["failures"] if f["workload"] != "memory"] == [], r["failures"]
PY
grep -q "read by CPU $cpu" "$tmp/out" || { echo "FAIL: the summary does not name CPU $cpu: $(cat "$tmp/out")"; exit 1; }
echo "the flipped word at $addr was found on CPU $cpu"
