#!/bin/sh
# The worker lost, and the verdict kept: a worker of the shipped kxstress
# verify is killed (SIGKILL), stopped (SIGSTOP), broken by gdb inside a
# memory pass ($pc = 0, which the guard takes, and the pool must not hold
# the exit), or has its thread's data scribbled inside an x87 pass (the
# guard's own jump then crashes: the kernel kills the worker); and a run of
# kxstress_inject that found a wrong answer gets two SIGTERMs. Each time the
# run ends on its own, in bounded time, with a report that fits the schema,
# the right exit code, and names the CPU.
# Skipped without gdb where it needs it; the scribble skipped in a sanitized
# build, whose runtime takes the fault itself and exits instead.
#   worker_lost.sh KXSTRESS KXSTRESS_INJECT SCHEMA kill|stop|memory-pc0|x87-scribble|term-twice [sanitized]
set -u
kx=$1
inject=$2
schema=$3
mode=$4
[ "$mode" = x87-scribble ] && [ "${5:-}" = sanitized ] && { echo "the sanitizer takes the fault: skipped"; exit 77; }
case $mode in memory-pc0|x87-scribble) command -v gdb >/dev/null 2>&1 || { echo "no gdb: skipped"; exit 77; } ;; esac
cpus=$(python3 -c 'import os; c = sorted(os.sched_getaffinity(0)); print(" ".join(map(str, c[-2:])) if len(c) >= 2 else "")')
[ -n "$cpus" ] || { echo "fewer than 2 CPUs: skipped"; exit 77; }
set -- $cpus
other=$1
cpu=$2
tmp=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill -9 "$pid" 2>/dev/null; rm -rf "$tmp"' EXIT

worker_of() { cat "/proc/$1/task/$1/children" 2>/dev/null | awk '{print $1}'; }
# Waits for the run to end on its own within $1 seconds; its exit code in rc.
finish() {
  for _ in $(seq $(($1 * 10))); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$pid" 2>/dev/null && { echo "FAIL: still running after $1 s: $(tail -5 "$tmp/out")"; exit 1; }
  wait "$pid"
  rc=$?
  pid=
}
start() {
  "$@" --json "$tmp/r.json" >"$tmp/out" 2>&1 &
  pid=$!
  worker=
  for _ in $(seq 40); do
    worker=$(worker_of "$pid")
    [ -n "$worker" ] && break
    sleep 0.05
  done
  # A tool without workers (or too slow to start one) does the work itself.
  worker=${worker:-$pid}
}
# The thread pinned to $cpu in the worker, inside a guarded pass whose stack
# matches the regular expression $1 (Clang inlines memory_body, GCC keeps it):
# breaks it as $2 says (gdb python), up to 40 tries.
gdb_break() {
  cat >"$tmp/break.py" <<PY
import gdb, re
pid = gdb.selected_inferior().pid
done = False
for t in gdb.selected_inferior().threads():
    status = open("/proc/%d/task/%d/status" % (pid, t.ptid[1])).read()
    if "Cpus_allowed_list:\t$cpu\n" not in status:
        continue
    t.switch()
    bt = gdb.execute("bt", to_string=True)
    if "kxstress::guarded" not in bt or not re.search(r"$1", bt):
        continue
    $2
    done = True
    break
print("BROKEN" if done else "NOT-IN-A-PASS")
PY
  for _ in $(seq 40); do
    kill -0 "$worker" 2>/dev/null || break
    timeout 20 gdb -p "$worker" -batch -nx -ex "source $tmp/break.py" 2>/dev/null | grep -q BROKEN && return 0
    sleep 0.05
  done
  echo "FAIL: never caught CPU $cpu's thread inside $1: $(tail -5 "$tmp/out")"
  exit 1
}

case $mode in
kill)
  # Killed while gdb has just seen the thread inside a pass (of 256 MiB: it
  # lasts a second or more).
  start "$kx" verify --check memory -c "$cpu" -r 100000 --retest 0 -m 256M
  gdb_break 'memory_body|memory_sweep' 'pass'
  kill -9 "$worker"
  finish 20
  want_rc=3 ;;
stop)
  start "$kx" verify --check memory -c "$cpu" -r 100000 --retest 0 -m 64M
  sleep 1.5
  kill -STOP "$worker"
  finish 40
  kill -0 "$worker" 2>/dev/null && { echo "FAIL: the stopped worker $worker was left behind"; kill -9 "$worker"; exit 1; }
  want_rc=3 ;;
memory-pc0)
  # Fewer rounds in a sanitized build, whose memory passes run several
  # times slower, so that the run's own length stays well inside the limit.
  rounds=300
  [ "${5:-}" = sanitized ] && rounds=40
  start "$kx" verify --check memory -c "$other,$cpu" -r "$rounds" --retest 0 -m 32M
  gdb_break 'memory_body|memory_sweep' 'gdb.execute("set $pc = 0")'
  # About 7 s on 15 CPUs: a pool that holds a thread's exit on the crashed
  # pass's chunk takes a minute.
  finish 40
  want_rc=1 ;;
x87-scribble)
  # What a pass that writes past the top of its stack does: the thread's
  # data (its TLS, where the guard keeps its jump) overwritten, then a fault.
  # A new worker then runs the rounds left: sse2 on both CPUs, x87 on the other.
  start "$kx" verify --check x87 --check sse2 -c "$other,$cpu" -r 600 --retest 0
  gdb_break x87 'fs = int(gdb.parse_and_eval("$fs_base")); gdb.selected_inferior().write_memory(fs - 8192, b"\x41" * 8192); gdb.execute("set $pc = 0")'
  finish 90
  want_rc=1 ;;
term-twice)
  KXSTRESS_INJECT="cpu=$cpu,check=sse2,op=1000,bit=7" start "$inject" verify --check sse2 -c "$other,$cpu" \
    -r 100000000 --series "$tmp/s.jsonl"
  for _ in $(seq 300); do grep -q '"wrong":[1-9]' "$tmp/s.jsonl" 2>/dev/null && break; sleep 0.1; done
  grep -q '"wrong":[1-9]' "$tmp/s.jsonl" || { echo "FAIL: no wrong answer in the series: $(tail -5 "$tmp/out")"; exit 1; }
  # A worker slow to stop (held here, as a long pass would hold it): the
  # first TERM asks it, the second ends it.
  kill -STOP "$worker"
  kill -TERM "$pid"
  sleep 0.1
  kill -TERM "$pid"
  finish 20
  want_rc=1 ;;
esac
[ "$rc" = "$want_rc" ] || { echo "FAIL: exit $rc, not $want_rc: $(tail -20 "$tmp/out")"; exit 1; }

python3 - "$schema" "$tmp/r.json" "$mode" "$cpu" <<'PY' || { echo "FAIL: $(tail -20 "$tmp/out")"; exit 1; }
import json, sys, jsonschema
schema, r = json.load(open(sys.argv[1])), json.load(open(sys.argv[2]))
mode, cpu = sys.argv[3], int(sys.argv[4])
errors = list(jsonschema.Draft202012Validator(schema).iter_errors(r))
assert not errors, errors[0].message
lost = r["workers"]["lost"]
threads = {t["cpu"]: t for t in r["threads"]}
assert cpu in threads, threads
if mode == "kill":
    assert [l["classification"] for l in lost] == ["RESOURCE"] and lost[0]["signal"] == "SIGKILL", lost
    assert lost[0]["cpus_in_passes"] == [cpu] and lost[0]["cpu"] is None, lost
    assert r["failures"] == [] and r["exit_code"] == 3, r["failures"]  # a kill from outside blames no core
elif mode == "stop":
    assert [l["classification"] for l in lost] == ["HANG"] and lost[0]["cpu"] is None, lost
    assert "stopped by a signal from outside" in lost[0]["detail"], lost
    assert r["failures"] == [], r["failures"]
elif mode == "memory-pc0":
    # The guard took the crash; the worker went on and handed over.
    assert lost == [] and r["workers"]["started"] == 1, r["workers"]
    crash = [f for f in r["failures"] if f["finding"] == "CRASH"]
    assert len(crash) == 1 and crash[0]["cpu"] == cpu and crash[0]["workload"] == "memory", r["failures"]
elif mode == "x87-scribble":
    assert [l["classification"] for l in lost] == ["CRASH"] and lost[0]["cpu"] == cpu, lost
    assert lost[0]["signal"] == "SIGSEGV" and lost[0]["check"] == "x87", lost
    crash = [f for f in r["failures"] if f["finding"] == "CRASH"]
    assert len(crash) == 1 and crash[0]["cpu"] == cpu and crash[0]["workload"] == "x87", r["failures"]
    # Every other CPU's results, and the crashed CPU's other check, in full.
    assert r["workers"]["started"] == 2, r["workers"]
    other = [c for c in threads if c != cpu]
    assert len(other) == 1 and all(threads[other[0]]["checks"].get(k, 0) >= 600 for k in ("x87", "sse2")), threads
    assert threads[cpu]["checks"].get("sse2", 0) >= 600 and threads[cpu]["checks"].get("x87", 0) < 600, threads
else:
    assert r["interrupted"] and r["exit_code"] == 1, (r["interrupted"], r["exit_code"])
    assert [l["classification"] for l in lost] == ["INTERRUPTED"], lost
    wrong = [f for f in r["failures"] if f["finding"] == "WRONG ANSWER"]
    assert wrong and {f["cpu"] for f in wrong} == {cpu} and {f["workload"] for f in wrong} == {"sse2"}, r["failures"]
PY
echo "$mode: exit $rc, the report names CPU $cpu"
