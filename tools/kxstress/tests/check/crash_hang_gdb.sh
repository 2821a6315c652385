#!/bin/sh
# A core that breaks the code instead of a result, made from outside: gdb
# attaches to the shipped kxstress verify on four CPUs and, on the thread
# pinned to the third while it is inside a check, either jumps to address 0
# (crash) or into a page that holds a jump to itself (hang). Either way the
# run ends with exit 1 and a report that names that CPU, the check, and the
# signal and address or the time, with every other CPU's results. Skipped
# without gdb, or for the hang under TSan, which holds an asynchronous
# signal until the thread calls into the runtime (a spin never does).
#   crash_hang_gdb.sh KXSTRESS SCHEMA crash|hang [tsan]
set -u
kx=$1
schema=$2
mode=$3
command -v gdb >/dev/null 2>&1 || { echo "no gdb: skipped"; exit 77; }
[ "$mode" = hang ] && [ "${4:-}" = tsan ] && { echo "TSan delays the watchdog's signal to a spinning thread: skipped"; exit 77; }
cpus=$(python3 -c 'import os; c = sorted(os.sched_getaffinity(0)); print(" ".join(map(str, c[:4])) if len(c) >= 4 else "")')
[ -n "$cpus" ] || { echo "fewer than 4 CPUs: skipped"; exit 77; }
set -- $cpus
bad=$3
tmp=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill -9 "$pid" 2>/dev/null; rm -rf "$tmp"' EXIT

cat >"$tmp/break.py" <<PY
import gdb
pid = gdb.selected_inferior().pid
done = False
for t in gdb.selected_inferior().threads():
    lwp = t.ptid[1]
    status = open("/proc/%d/task/%d/status" % (pid, lwp)).read()
    if "Cpus_allowed_list:\t$bad\n" not in status:
        continue
    t.switch()
    # Only inside a guarded pass: elsewhere a fault ends the process, as it should.
    if "kxstress::guarded" not in gdb.execute("bt", to_string=True):
        continue
    if "$mode" == "crash":
        gdb.execute("set \$pc = 0")
    else:
        page = int(gdb.parse_and_eval("(long) mmap(0, 4096, 7, 0x22, -1, 0)"))
        gdb.execute("set *(unsigned short *) %d = 0xfeeb" % page)  # jmp .
        gdb.execute("set \$pc = %d" % page)
    done = True
    break
print("BROKEN" if done else "NOT-IN-A-CHECK")
PY

# A loaded machine may let a run end before gdb has caught the thread in a
# check (each attach takes a while): such a run proves nothing, so it is
# started again, up to three times.
broken=
for attempt in 1 2 3; do
  start=$(date +%s)
  "$kx" verify -r 30 -c "$1,$2,$3,$4" -m 64M --retest 0 --json "$tmp/r.json" >"$tmp/out" 2>&1 &
  pid=$!
  sleep 1
  # The work runs in the worker process the tool starts (itself, without one).
  worker=$(awk '{print $1}' "/proc/$pid/task/$pid/children" 2>/dev/null)
  worker=${worker:-$pid}
  for _ in $(seq 40); do
    kill -0 "$worker" 2>/dev/null || break
    if timeout 20 gdb -p "$worker" -batch -nx -ex "source $tmp/break.py" 2>/dev/null | grep -q BROKEN; then
      broken=yes
      break
    fi
    sleep 0.05
  done
  [ -n "$broken" ] && break
  kill -9 "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  pid=
  echo "attempt $attempt: never caught CPU $bad's thread inside a check"
done
[ -n "$broken" ] || { echo "FAIL: never caught CPU $bad's thread inside a check: $(tail -5 "$tmp/out")"; exit 1; }
# Bounded: a hang is ended after its deadline (at least 5 s); the run goes on.
# A sanitizer slows the rounds that follow (KXSTRESS_TEST_SLOWDOWN).
limit=$((150 * ${KXSTRESS_TEST_SLOWDOWN:-1}))
for _ in $(seq $((limit * 10))); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$pid" 2>/dev/null && { echo "FAIL: still running after $limit s: $(tail -5 "$tmp/out")"; exit 1; }
wait "$pid"
rc=$?
pid=
took=$(($(date +%s) - start))
[ "$rc" = 1 ] || { echo "FAIL: exit $rc, not 1: $(tail -20 "$tmp/out")"; exit 1; }

python3 - "$schema" "$tmp/r.json" "$mode" "$bad" "$cpus" <<'PY' || { echo "FAIL: $(tail -20 "$tmp/out")"; exit 1; }
import json, os, sys, jsonschema
schema, r = json.load(open(sys.argv[1])), json.load(open(sys.argv[2]))
mode, bad, cpus = sys.argv[3], int(sys.argv[4]), [int(c) for c in sys.argv[5].split()]
errors = list(jsonschema.Draft202012Validator(schema).iter_errors(r))
assert not errors, errors[0].message
assert r["exit_code"] == 1 and not r["passed"], (r["exit_code"], r["passed"])
assert len(r["failures"]) == 1, r["failures"]
f = r["failures"][0]
assert f["cpu"] == bad, f
assert f["finding"] == mode.upper(), f
if mode == "crash":
    assert f["signal"] == "SIGSEGV" and int(f["fault_address"], 16) == 0, f
else:
    assert 5 <= f["hang_seconds"] < 30 * float(os.environ.get("KXSTRESS_TEST_SLOWDOWN", "1")), f
# Every CPU's results are there: the others ran all 30 rounds of every check,
# the bad one every other check, and the broken check never again after it.
threads = {t["cpu"]: t for t in r["threads"]}
assert sorted(threads) == cpus, threads.keys()
full = threads[cpus[0]]["checks"]
assert full and all(n == 30 for n in full.values()), full
for c in cpus:
    if c != bad:
        assert threads[c]["checks"] == full, (c, threads[c]["checks"])
mine = threads[bad]["checks"]
assert mine[f["workload"]] <= 30 and {k: v for k, v in mine.items() if k != f["workload"]} == \
    {k: v for k, v in full.items() if k != f["workload"]}, mine
PY
word=$(echo "$mode" | tr a-z A-Z)
grep -q "^$word  CPU $bad " "$tmp/out" || { echo "FAIL: no $word line for CPU $bad: $(cat "$tmp/out")"; exit 1; }
tail -1 "$tmp/out" | grep -q "^kxstress: FAIL cpu $bad .* $mode" ||
  { echo "FAIL: the verdict line does not name CPU $bad: $(tail -1 "$tmp/out")"; exit 1; }
echo "$mode on CPU $bad found, exit 1, in $took s"
