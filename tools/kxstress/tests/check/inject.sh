#!/bin/sh
# A single bad CPU, made by kxstress_inject (KXSTRESS_INJECT flips one bit of
# one result of one checked pass on one CPU), is found alone, in a pair and
# among all the CPUs this process may use, by verify and by screen; every
# other CPU passes. Works under any cpuset.
#   inject.sh KXSTRESS_INJECT SCHEMA
set -u
kx=$1
schema=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

allowed=$(python3 -c 'import os; print(" ".join(map(str, sorted(os.sched_getaffinity(0)))))')
set -- $allowed
if [ $# -ge 2 ]; then bad=$2; else bad=$1; fi
all=$(echo "$allowed" | tr ' ' ',')

# judge REPORT BAD CPUS REPRODUCED: only BAD failed, on sse2, with the
# retests' reproduction; every other CPU passed; the report validates.
judge() {
  python3 - "$schema" "$@" <<'PY'
import json, sys, jsonschema
schema, report = json.load(open(sys.argv[1])), json.load(open(sys.argv[2]))
bad, cpus, reproduced = int(sys.argv[3]), [int(c) for c in sys.argv[4].split(",")], int(sys.argv[5])
errors = list(jsonschema.Draft202012Validator(schema).iter_errors(report))
for e in errors[:5]:
    print("  at /%s: %s" % ("/".join(map(str, e.path)), e.message))
assert not errors, "schema violations"
assert report["exit_code"] == 1 and report["verdict"] == "FAILED", report["verdict"]
assert report["failures"], "no failure"
for f in report["failures"]:
    assert f["cpu"] == bad and f["workload"] == "sse2", f
    assert f["checkpoint"] is not None and f["expected"] != f["actual"] and f["seed"] is not None, f
    assert f["seed"] != 0 or f["expected"] == report["references"]["sse2"], f
    assert f["retests"] == 3 and f["reproduced"] == reproduced, f
if "cores" in report:
    for c in report["cores"]:
        assert c["verdict"] == ("wrong answer" if bad in c["cpus"] else "passed"), c
else:
    for t in report["threads"]:
        assert (t["checks_failed"] != 0) == (t["cpu"] == bad), t
    assert sorted(t["cpu"] for t in report["threads"]) == sorted(cpus)
PY
}

for case in "alone:$bad" "pair:$1,$bad" "all:$all"; do
  name=${case%%:*}
  cpus=${case#*:}
  [ "$name" = pair ] && [ "$1" = "$bad" ] && { echo "one CPU allowed: the pair case is left out"; continue; }
  KXSTRESS_INJECT="cpu=$bad,check=sse2,op=500000,bit=7" "$kx" verify --cpus "$cpus" --rounds 2 \
    --json "$tmp/$name.json" >"$tmp/out" 2>&1
  judge "$tmp/$name.json" "$bad" "$cpus" 3 || fail "verify, bad CPU $name: $(cat "$tmp/out")"
done

# An intermittent fault (one corrupted pass) does not reproduce on retest.
KXSTRESS_INJECT="cpu=$bad,check=sse2,op=7,bit=31,times=1" "$kx" verify --cpus "$bad" --rounds 1 \
  --json "$tmp/once.json" >"$tmp/out" 2>&1
judge "$tmp/once.json" "$bad" "$bad" 0 || fail "verify, intermittent fault: $(cat "$tmp/out")"

# Screen names the bad core among all.
KXSTRESS_INJECT="cpu=$bad,check=sse2,op=1234567,bit=52" "$kx" screen --cpus "$all" --duration 300ms \
  --json "$tmp/screen.json" >"$tmp/out" 2>&1
judge "$tmp/screen.json" "$bad" "$all" 3 || fail "screen: $(cat "$tmp/out")"
grep -q "WRONG ANSWER" "$tmp/out" || fail "screen: no WRONG ANSWER line in the table"

# --smt each on a core of two threads: a check wrong together is retested on
# each thread alone, and the bad thread fails alone too while its sibling
# passes. hwloc is shown a copy of this machine's topology in which the first
# allowed CPU and the bad one are the two threads of one core (HWLOC_FSROOT);
# the threads still run on those real CPUs.
if [ "$1" != "$bad" ]; then
  python3 - "$tmp/fsroot" "$1" "$bad" <<'PY' || fail "cannot make the two-thread topology"
import glob, os, re, shutil, sys
root, a, b = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
os.makedirs(root + "/proc")
shutil.copy("/proc/cpuinfo", root + "/proc/cpuinfo")
def put(path, text):
    os.makedirs(os.path.dirname(root + path), exist_ok=True)
    open(root + path, "w").write(text + "\n")
def mask(cpus):
    m = sum(1 << c for c in cpus)
    words = []
    while True:
        words.append("%08x" % (m & 0xffffffff))
        m >>= 32
        if not m:
            break
    return ",".join(reversed(words))
base = "/sys/devices/system/cpu"
for f in ("online", "possible", "present"):
    put(base + "/" + f, open(base + "/" + f).read().strip())
cpus = sorted(int(re.sub(r"\D", "", os.path.basename(d))) for d in glob.glob(base + "/cpu[0-9]*"))
for c in cpus:
    top = "%s/cpu%d/topology" % (base, c)
    if not os.path.isdir(top):
        continue
    for f in os.listdir(top):
        try:
            put(top + "/" + f, open(top + "/" + f).read().strip())
        except OSError:
            pass
    # Each CPU its own core (core id = its number), but a and b are one core's two threads.
    pair = [a, b] if c in (a, b) else [c]
    put(top + "/core_id", str(a if c in (a, b) else c))
    for f in ("thread_siblings", "core_cpus"):
        put(top + "/" + f, mask(pair))
        put(top + "/" + f + "_list", ",".join(map(str, pair)))
PY
  HWLOC_FSROOT="$tmp/fsroot" HWLOC_THISSYSTEM=1 KXSTRESS_INJECT="cpu=$bad,check=sse2,op=1234567,bit=52" "$kx" \
    screen --cpus "$1,$bad" -m 4M --duration 600ms --json "$tmp/smt.json" >"$tmp/out" 2>&1
  python3 - "$schema" "$tmp/smt.json" "$1" "$bad" <<'PY' || fail "screen --smt each, alone retest: $(cat "$tmp/out")"
import json, sys, jsonschema
schema, r = json.load(open(sys.argv[1])), json.load(open(sys.argv[2]))
a, bad = int(sys.argv[3]), int(sys.argv[4])
errors = list(jsonschema.Draft202012Validator(schema).iter_errors(r))
assert not errors, [e.message for e in errors[:5]]
(core,) = r["cores"]
assert sorted(core["cpus"]) == sorted([a, bad]) and core["verdict"] == "wrong answer", core
assert {f["threads"] for f in r["failures"]} == {"alone", "together"}, r["failures"]
alone = {x["cpu"]: x for x in core["alone_retests"]}
assert sorted(alone) == sorted([a, bad]) and all(x["check"] == "sse2" for x in alone.values()), alone
assert alone[a]["wrong"] == 0 and alone[a]["passes"] >= 1, alone
assert alone[bad]["wrong"] == alone[bad]["passes"] >= 1, alone
PY
  grep -q "retested alone: sse2: wrong on CPU $bad alone too" "$tmp/out" || fail "no alone retest in the table: $(cat "$tmp/out")"
fi

# An interrupt after a wrong answer keeps it: the first core's first check
# (sse2) is wrong, SIGINT comes during a later check of the same core, and
# the screen still fails with the failure in its report and its state.
first=$1
if [ "$#" -ge 2 ]; then
  KXSTRESS_INJECT="cpu=$first,check=sse2,op=1234567,bit=52" "$kx" screen --cpus "$all" --duration 16s \
    --state "$tmp/int.state" --json "$tmp/int.json" >"$tmp/out" 2>&1 &
  pid=$!
  i=0
  until python3 - "$tmp/int.state" "$first" 2>/dev/null <<'PY'
import json, sys
u = json.load(open(sys.argv[1]))["under_test"]
sys.exit(0 if u and int(sys.argv[2]) in u["core"]["cpus"] and u["check"] != "sse2" else 1)
PY
  do
    i=$((i + 1))
    [ "$i" -le 300 ] || break
    sleep 0.1
  done
  kill -INT "$pid"
  wait "$pid"
  code=$?
  [ "$code" -eq 1 ] || fail "screen interrupted after a wrong answer: exit $code, expected 1: $(cat "$tmp/out")"
  python3 - "$tmp/int.json" "$tmp/int.state" "$first" <<'PY' || fail "interrupted screen lost the wrong answer"
import json, sys
report, state, bad = json.load(open(sys.argv[1])), json.load(open(sys.argv[2])), int(sys.argv[3])
assert report["exit_code"] == 1 and report["interrupted"] and report["failures"], report["verdict"]
assert all(f["cpu"] == bad for f in report["failures"]), report["failures"]
wrong = [c for c in state["cores"] if bad in c["core"]["cpus"]]
assert wrong and wrong[0]["verdict"] == "wrong answer" and wrong[0]["failures"], state["cores"]
PY
fi

# run --verify: the checks interleaved with the stress. One thread goes
# through the checks from the first, sse2, so its first check is the bad one
# however slow the build (among others: the unit test with its own checks).
KXSTRESS_INJECT="cpu=$bad,check=sse2,op=99,bit=0" "$kx" run --cpus "$bad" --duration 1s --verify \
  --verify-interval 100ms --json "$tmp/run.json" >"$tmp/out" 2>&1
judge "$tmp/run.json" "$bad" "$bad" 3 || fail "run --verify: $(cat "$tmp/out")"

# The memory check names the address and the bits.
KXSTRESS_INJECT="cpu=$bad,check=memory,op=1000,bit=9" "$kx" verify --cpus "$bad" --rounds 1 --retest 0 \
  --json "$tmp/memory.json" >"$tmp/out" 2>&1
python3 - "$tmp/memory.json" <<'PY' || fail "memory: $(cat "$tmp/out")"
import json, sys
f = json.load(open(sys.argv[1]))["failures"][0]
assert f["workload"] == "memory" and f["address"] and int(f["bits"], 16) == 1 << 9, f
assert int(f["expected_word"], 16) ^ int(f["actual_word"], 16) == 1 << 9, f
PY

# A failure names its seed, and verify --check NAME --seed N -c CPU reruns
# exactly that pass: the same wrong digest against the same reference; the
# same pass on a sound CPU gives the reference.
fault="cpu=$bad,check=fp64-sse2,op=4242,bit=17"
KXSTRESS_INJECT="$fault" "$kx" verify --cpus "$bad" --rounds 3 --retest 0 --json "$tmp/seeded.json" >"$tmp/out" 2>&1
seed=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["failures"][2]["seed"])' "$tmp/seeded.json") ||
  fail "seeded: no third failure with a seed: $(cat "$tmp/out")"
grep -q "kxstress verify --check fp64-sse2 --seed $seed -c $bad" "$tmp/out" || fail "seeded: the rerun line is missing"
KXSTRESS_INJECT="$fault" "$kx" verify --check fp64-sse2 --seed "$seed" -c "$bad" --rounds 1 --retest 0 \
  --json "$tmp/rerun.json" >"$tmp/out" 2>&1
python3 - "$tmp/seeded.json" "$tmp/rerun.json" "$seed" <<'PY' || fail "rerun of seed $seed: $(cat "$tmp/out")"
import json, sys
first = json.load(open(sys.argv[1]))["failures"]
rerun = json.load(open(sys.argv[2]))
seed = int(sys.argv[3])
assert [f["seed"] for f in first] == [0, 1, 2], first
f = rerun["failures"][0]
assert len(rerun["failures"]) == 1 and f["seed"] == seed and f["workload"] == "fp64-sse2", f
assert f["actual"] == first[seed]["actual"] and f["expected"] == first[seed]["expected"], (f, first[seed])
assert rerun["references"] == {"fp64-sse2": f["expected"]}, rerun["references"]
PY
"$kx" verify --check fp64-sse2 --seed "$seed" -c "$bad" --rounds 1 >"$tmp/out" 2>&1 || fail "clean rerun: $(cat "$tmp/out")"

# Coherence across CPUs: the bad CPU loses a locked increment in whichever
# pass its thread is in, its own or its partner's. A failing pair is split
# by retests with another partner whose passes were right (three CPUs) or
# alone (two): every failure names the bad CPU, never its partner. A fault
# that shows only with the lines shared (bit 1) cannot be split with two
# CPUs: the report says so and names neither, and merge lists both CPUs as
# a suspect pair.
coherence() { # NAME CPUS BIT: the verify report in $tmp/NAME.json
  KXSTRESS_INJECT="cpu=$bad,check=coherence,op=5,bit=$3,signature=lost-increment" "$kx" verify --check coherence \
    --cpus "$2" --rounds 2 -m 16M --json "$tmp/$1.json" >"$tmp/$1.out" 2>&1
}
if [ "$1" != "$bad" ]; then
  set -- $allowed
  cases="pair:$1,$bad"
  [ $# -ge 3 ] && cases="$cases three:$1,$bad,$3"
  for case in $cases; do
    name=${case%%:*}
    coherence "coherence-$name" "${case#*:}" 0
    python3 - "$schema" "$tmp/coherence-$name.json" "$bad" "$name" <<'PY' || fail "coherence $name: $(cat "$tmp/coherence-$name.out")"
import json, sys, jsonschema
schema, r, bad, name = json.load(open(sys.argv[1])), json.load(open(sys.argv[2])), int(sys.argv[3]), sys.argv[4]
errors = list(jsonschema.Draft202012Validator(schema).iter_errors(r))
assert not errors, [e.message for e in errors[:5]]
assert r["exit_code"] == 1 and r["failures"], r["verdict"]
partners = set()
for f in r["failures"]:
    assert f["workload"] == "coherence" and f["cpu"] == bad, f
    p = f["pair"]
    assert p and p["split"] == "named" and bad in p["cpus"] and len(p["cpus"]) == 2, f
    assert f["shared_with"] == [c for c in p["cpus"] if c != bad], f
    assert f["retests"] == 3 and f["reproduced"] == 3, f
    partners.add(p["cpus"][0])
    assert p["by"] == "alone" if name == "pair" else p["by"].startswith("with CPU "), p
assert bad in partners and len(partners) > 1, "the partners' own passes were not among the failures: %s" % partners
PY
    grep -q "its retests named CPU $bad" "$tmp/coherence-$name.out" ||
      fail "coherence $name: the text does not name CPU $bad: $(cat "$tmp/coherence-$name.out")"
  done
  coherence coherence-shared "$1,$bad" 1
  python3 - "$schema" "$tmp/coherence-shared.json" "$1" "$bad" <<'PY' || fail "coherence not split: $(cat "$tmp/coherence-shared.out")"
import json, sys, jsonschema
schema, r, a, bad = json.load(open(sys.argv[1])), json.load(open(sys.argv[2])), int(sys.argv[3]), int(sys.argv[4])
errors = list(jsonschema.Draft202012Validator(schema).iter_errors(r))
assert not errors, [e.message for e in errors[:5]]
assert r["exit_code"] == 1 and r["failures"], r["verdict"]
for f in r["failures"]:
    p = f["pair"]
    assert p and p["split"] == "not split" and sorted(p["cpus"]) == sorted([a, bad]), f
    assert "alone" in p["by"] and f["reproduced"] == 0, f
PY
  grep -q "the pair could not be split" "$tmp/coherence-shared.out" ||
    fail "coherence not split: not said: $(cat "$tmp/coherence-shared.out")"
  "$kx" merge --json "$tmp/fleet.json" "$tmp/coherence-shared.json" >"$tmp/out" 2>&1
  python3 - "$tmp/fleet.json" "$1" "$bad" <<'PY' || fail "merge of a pair not split: $(cat "$tmp/out")"
import json, sys
h, a, bad = json.load(open(sys.argv[1]))["hosts"][0], int(sys.argv[2]), int(sys.argv[3])
assert h["status"] == "BAD", h["status"]
rows = sorted((b["cpu"], b["kind"]) for b in h["bad_cpus"])
assert rows == sorted([(a, "suspect pair"), (bad, "suspect pair")]), rows
PY
  set -- $allowed
fi

# A check without a reference: an FCOS that is wrong only when input bit 23
# is clear, on one CPU among three or more, is named by agreement across
# the CPUs, and the report says so; with two CPUs it is a tie, naming none.
set -- $allowed
if [ $# -ge 3 ]; then
  three="$1,$2,$3"
  KXSTRESS_INJECT="cpu=$2,check=x87-transcendental,op=0,bit=30,signature=fcos-bit23-clear" "$kx" verify \
    --check x87-transcendental --cpus "$three" --rounds 2 --json "$tmp/agree.json" >"$tmp/out" 2>&1
  python3 - "$tmp/agree.json" "$2" <<'PY' || fail "agreement: $(cat "$tmp/out")"
import json, sys
r, bad = json.load(open(sys.argv[1])), int(sys.argv[2])
assert r["references"] == {"x87-transcendental": "agreement"}, r["references"]
assert r["exit_code"] == 1 and len(r["failures"]) == 2, r["failures"]
for f in r["failures"]:
    assert f["cpu"] == bad and f["rule"] == "agreement across CPUs: 2 of 3 gave the expected digest", f
assert sorted(f["seed"] for f in r["failures"]) == [0, 1], r["failures"]
PY
  grep -q "judged by agreement across CPUs" "$tmp/out" || fail "agreement: the rule is not in the text"
  KXSTRESS_INJECT="cpu=$2,check=x87-transcendental,op=0,bit=30,signature=fcos-bit23-clear" "$kx" verify \
    --check x87-transcendental --cpus "$1,$2" --rounds 1 >"$tmp/out" 2>&1 || fail "a tie named a CPU: $(cat "$tmp/out")"
  grep -q "without a clear majority across CPUs: no CPU named" "$tmp/out" || fail "the tie is not said: $(cat "$tmp/out")"
else
  echo "fewer than three CPUs allowed: the agreement case is left out"
fi

[ "$failures" -eq 0 ] || exit 1
echo "the injected bad CPU $bad was found in every case run"
