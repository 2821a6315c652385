#!/bin/sh
# The memory check inside a memory cgroup of 2 GiB, as systemd's MemoryMax,
# a Slurm job's --mem or a container sets one: made by the test (cgroup v2
# where the memory controller is enabled there, else v1's memory
# hierarchy), removed on exit.
#   1. verify --check memory with the default size fits the cgroup: exit 0,
#      a report that names the cgroup, no OOM kill.
#   2. run's default buffers shrink to fit the cgroup.
#   3. A hog in the same cgroup grows to 1.3 GiB while the check runs (the
#      check alone takes some 0.8 GiB: together they pass the limit): the
#      check gives memory back and says so, nothing is OOM-killed.
# Skipped (77) where no cgroup can be made (not root, no memory controller).
# Under a sanitizer (passes several times slower) only the first part.
#   memory_cgroup.sh KXSTRESS SCHEMA [sanitized]
set -u
kx=$1
schema=$2
sanitized=${3:-}
tmp=$(mktemp -d)
cg=
pids=
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null; done
  for p in $pids; do wait "$p" 2>/dev/null; done
  [ -n "$cg" ] && [ -d "$cg" ] && rmdir "$cg" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
fail() {
  echo "FAIL: $*"
  exit 1
}
skip() {
  echo "skipped: $*"
  exit 77
}

[ "$(id -u)" = 0 ] || skip "making a cgroup needs root"
limit=$((2 * 1024 * 1024 * 1024))
# v2: a child of the hierarchy's root, where the root hands the memory
# controller down; else v1's memory hierarchy.
# mountinfo: the mount point is field 5; type and options follow the "-"
# after a varying number of optional fields.
mounted() {
  awk -v want="$1" '{ for (i = 7; i <= NF; i++) if ($i == "-") break
    if ($(i + 1) == want && (want == "cgroup2" || $(i + 3) ~ /(^|,)memory(,|$)/)) { print $5; exit } }' /proc/self/mountinfo
}
v2=$(mounted cgroup2)
v1=$(mounted cgroup)
if [ -n "$v2" ] && grep -qw memory "$v2/cgroup.subtree_control" 2>/dev/null; then
  cg=$v2/kxstress-memory-test.$$
  mkdir "$cg" || skip "cannot make $cg"
  echo "$limit" >"$cg/memory.max" || skip "cannot set $cg/memory.max"
  oom_kills() { awk '$1 == "oom_kill" { print $2 }' "$cg/memory.events"; }
  usage() { cat "$cg/memory.current"; }
elif [ -n "$v1" ]; then
  cg=$v1/kxstress-memory-test.$$
  mkdir "$cg" || skip "cannot make $cg"
  echo "$limit" >"$cg/memory.limit_in_bytes" || skip "cannot set $cg/memory.limit_in_bytes"
  oom_kills() { awk '$1 == "oom_kill" { print $2 }' "$cg/memory.oom_control"; }
  usage() { cat "$cg/memory.usage_in_bytes"; }
else
  skip "no memory cgroup hierarchy mounted"
fi
[ -n "$(oom_kills)" ] || skip "$cg does not count OOM kills"
echo "cgroup: $cg"

cpus=$(python3 -c 'import os; a = sorted(os.sched_getaffinity(0)); print(f"{a[0]},{a[-1]}")')

# Each program joins the cgroup itself (sh writes its own PID, then execs):
# this shell stays outside.
# 1. Sized to the cgroup: before, it took 85% of the machine's MemAvailable
# and the cgroup's OOM killer ended it (exit 137, no report).
env -u KXSTRESS_MEMORY timeout 60 sh -c 'echo $$ >"$0/cgroup.procs" && exec "$@"' "$cg" \
  "$kx" verify --check memory -c "$cpus" -r 1 --json "$tmp/fit.json" >"$tmp/fit.out" 2>&1
rc=$?
[ "$rc" = 0 ] || fail "verify in a 2 GiB cgroup: exit $rc: $(tail -5 "$tmp/fit.out")"
[ "$(oom_kills)" = 0 ] || fail "the cgroup's OOM killer ran: oom_kill $(oom_kills)"
python3 - "$schema" "$tmp/fit.json" "$cg" "$limit" <<'PY' || fail "the report of the run in the cgroup"
import json, sys, jsonschema
schema, report, cg, limit = json.load(open(sys.argv[1])), json.load(open(sys.argv[2])), sys.argv[3], int(sys.argv[4])
jsonschema.validate(report, schema)
m = report["memory_check"]
assert m["cgroup"]["path"] == cg and m["cgroup"]["limit_bytes"] == limit, m
# What the cgroup had left, less the reserve: at most the limit less the reserve.
assert 0 < m["requested_bytes"] <= limit - m["reserve_bytes"], m
assert m["verified_bytes"] == m["requested_bytes"], m
# It fit: it gave nothing back to the cgroup (the shared machine's own
# pressure may still take some).
assert m["shrunk"] is None or m["shrunk"]["reason"] != "cgroup_limit", m
assert report["settings"]["oom_score_adj"] >= 500, report["settings"]
PY

# 2. run's default (256 MiB a buffer, the generic run's and the memory
# check's on every thread: 4 GiB on 8 CPUs) shrinks to fit the cgroup
# rather than being killed in it.
eight=$(python3 -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0))[:8])))')
env -u KXSTRESS_MEMORY timeout 60 sh -c 'echo $$ >"$0/cgroup.procs" && exec "$@"' "$cg" \
  "$kx" run -w generic -d 1s -c "$eight" --json "$tmp/run.json" >"$tmp/run.out" 2>&1
rc=$?
[ "$rc" = 0 ] || fail "run's default in a 2 GiB cgroup: exit $rc: $(tail -5 "$tmp/run.out")"
[ "$(oom_kills)" = 0 ] || fail "the cgroup's OOM killer ran: oom_kill $(oom_kills)"
python3 - "$tmp/run.json" "$limit" <<'PY' || fail "run's buffers in the cgroup"
import json, sys
report, limit = json.load(open(sys.argv[1])), int(sys.argv[2])
per = report["settings"]["memory_bytes"]
threads = len(report["settings"]["cpus"])
assert 16 << 20 <= per < 256 << 20 and 2 * per * threads <= limit, (per, threads)
PY

if [ "$sanitized" = sanitized ]; then
  echo "memory cgroup: fits; the hog's part skipped in a sanitized build"
  exit 0
fi

# 3. A hog beside the check, in the same cgroup: it waits until the check
# has filled most of its size, then grows by 32 MiB every 50 ms to 1.3 GiB,
# holds it 3 s and ends (at most 20 s in all).
cat >"$tmp/hog.py" <<'PY'
import mmap, sys, time
most, step, start = int(sys.argv[1]), 32 << 20, time.monotonic()
held, block, mm = 0, b"\x01" * (32 << 20), mmap.mmap(-1, int(sys.argv[1]))
while held < most and time.monotonic() - start < 15:
    n = min(step, most - held)
    mm.write(block[:n])
    held += n
    time.sleep(0.05)
print(f"hog: {held >> 20} MiB", flush=True)
time.sleep(3)
PY
env -u KXSTRESS_MEMORY timeout 90 sh -c 'echo $$ >"$0/cgroup.procs" && exec "$@"' "$cg" \
  "$kx" verify --check memory -c "$cpus" -r 15 --retest 0 --json "$tmp/hog.json" >"$tmp/hog.out" 2>&1 &
kx_pid=$!
pids=$kx_pid
for _ in $(seq 100); do
  [ "$(usage)" -gt $((700 * 1024 * 1024)) ] && break
  sleep 0.05
done
[ "$(usage)" -gt $((700 * 1024 * 1024)) ] || fail "the check did not fill the cgroup: $(usage) bytes"
timeout 30 sh -c 'echo $$ >"$0/cgroup.procs" && exec "$@"' "$cg" python3 "$tmp/hog.py" $((1300 * 1024 * 1024)) \
  >"$tmp/hog_py.out" 2>&1 &
hog_pid=$!
pids="$kx_pid $hog_pid"
wait "$hog_pid"
hog_rc=$?
wait "$kx_pid"
rc=$?
pids=
[ "$(oom_kills)" = 0 ] || fail "the cgroup's OOM killer ran: oom_kill $(oom_kills) (kxstress exit $rc, hog exit $hog_rc)"
[ "$hog_rc" = 0 ] || fail "the hog ended with $hog_rc: $(cat "$tmp/hog_py.out")"
grep -q "hog: 1300 MiB" "$tmp/hog_py.out" || fail "the hog did not grow: $(cat "$tmp/hog_py.out")"
[ "$rc" = 0 ] || fail "verify beside the hog: exit $rc: $(tail -5 "$tmp/hog.out")"
# The cgroup's limit gave the reason, unless the shared machine ran short first.
grep -Eq "^memory check: .* verified, shrunk from .* to .* under (the cgroup's memory limit|low free memory) at [0-9]+ s$" \
  "$tmp/hog.out" ||
  fail "the summary does not say the check shrank: $(grep 'memory check' "$tmp/hog.out")"
python3 - "$schema" "$tmp/hog.json" <<'PY' || fail "the report of the run beside the hog"
import json, sys, jsonschema
schema, report = json.load(open(sys.argv[1])), json.load(open(sys.argv[2]))
jsonschema.validate(report, schema)
s = report["memory_check"]["shrunk"]
assert s is not None and s["reason"] in ("cgroup_limit", "free_memory"), report["memory_check"]
assert s["to_bytes"] < s["from_bytes"] == report["memory_check"]["requested_bytes"], s
assert 0 < s["at_seconds"] < report["elapsed_seconds"], (s, report["elapsed_seconds"])
PY
echo "memory cgroup: fits, and yields to a hog: $(grep 'shrunk from' "$tmp/hog.out")"
