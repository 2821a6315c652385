#!/bin/sh
# Screen against a real kill -9: the state file survives whole. On the same
# boot the same command resumes, retests the core that was under test first
# and names nobody for the kill; after a reboot (the state's boot id made
# another) it names that core suspect and screens the others. Uses the CPUs
# this process may run on (any cpuset).
#   screen.sh KXSTRESS SCHEMA
set -u
kx=$1
schema=$2
tmp=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill -9 "$pid" 2>/dev/null; rm -rf "$tmp"' EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}

cpus=$(python3 -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0))[:3])))')
[ -n "$cpus" ] || fail "no CPUs allowed"
state=$tmp/state.json
set -- screen --cpus "$cpus" --duration 2s --state "$state"

"$kx" "$@" >"$tmp/first.out" 2>&1 &
pid=$!
# Kill it once a core is under test (the state names it), at most 10 s on.
i=0
while ! grep -q '"under_test": {' "$state" 2>/dev/null; do
  i=$((i + 1))
  [ "$i" -le 100 ] || fail "no core under test in the state after 10 s: $(cat "$tmp/first.out")"
  sleep 0.1
done
kill -9 "$pid"
wait "$pid" 2>/dev/null
pid=
suspect=$(python3 -c 'import json, sys; s = json.load(open(sys.argv[1])); print(s["under_test"]["core"]["cpus"][0])' \
  "$state") || fail "the state file did not survive kill -9: $(cat "$state")"
boot=$(cat /proc/sys/kernel/random/boot_id)
python3 -c 'import json, sys; assert json.load(open(sys.argv[1]))["boot_id"] == sys.argv[2]' "$state" "$boot" ||
  fail "the state does not carry this boot's id: $(cat "$state")"

# The same boot saw the process killed from outside: --status says so and
# blames nobody; the resume retests that core first, names it only if its
# retests fail (they pass here), and says it was interrupted from outside.
same=$tmp/same.json
cp "$state" "$same"
"$kx" screen --status --state "$same" >"$tmp/same-status.out" 2>&1
code=$?
[ "$code" -eq 0 ] || fail "--status, killed on this boot: exit $code, expected 0: $(cat "$tmp/same-status.out")"
grep -q "^under test: .*CPUs $suspect), under test in .*: interrupted from outside while under test (same boot); retested first on resume, named only if its retests fail$" \
  "$tmp/same-status.out" || fail "--status, killed on this boot: $(cat "$tmp/same-status.out")"
set -- screen --cpus "$cpus" --duration 2s --state "$same"
"$kx" "$@" --json "$tmp/same.json.report" >"$tmp/same.out" 2>&1
code=$?
[ "$code" -eq 0 ] || fail "resumed after a kill on this boot: exit $code, expected 0: $(cat "$tmp/same.out")"
grep -q SUSPECT "$tmp/same.out" && fail "a kill from outside made a core SUSPECT: $(cat "$tmp/same.out")"
grep -q "(package [0-9]*, CPUs $suspect): interrupted from outside while under test in .*, judged by its retest, retested first: passed, not named$" \
  "$tmp/same.out" || fail "the resume does not say the core was interrupted from outside: $(cat "$tmp/same.out")"
python3 - "$schema" "$tmp/same.json.report" "$tmp/same.out" "$suspect" <<'PY' || fail "report after a kill on this boot: $(cat "$tmp/same.out")"
import json, re, sys, jsonschema
schema, report, out, cut = json.load(open(sys.argv[1])), json.load(open(sys.argv[2])), open(sys.argv[3]).read(), int(sys.argv[4])
errors = list(jsonschema.Draft202012Validator(schema).iter_errors(report))
assert not errors, [e.message for e in errors[:5]]
assert report["exit_code"] == 0, report["verdict"]
first = [l for l in out.splitlines() if l.startswith("  [")][0]
assert re.search(r"CPUs %d\)" % cut, first), ("not retested first", first)
for c in report["cores"]:
    assert c["verdict"] == "passed" and c["suspect_cause"] is None, c
    assert (c["interrupted"] is not None) == (c["cpus"][0] == cut), c
    if c["interrupted"]:
        assert c["interrupted"]["check"] and c["passes"] > 0, c
last = out.splitlines()[-1]
assert last.startswith("kxstress: PASS screen") and "interrupted from outside while under" in last, last
PY

# A reboot: the state's boot is not this one (a fixture id), so the core is
# suspect, as before the boot id.
set -- screen --cpus "$cpus" --duration 2s --state "$state"
python3 - "$state" <<'PY' || fail "cannot set another boot id"
import json, sys
s = json.load(open(sys.argv[1]))
s["boot_id"] = "00000000-0000-4000-8000-000000000000"
json.dump(s, open(sys.argv[1], "w"))
PY

# The plan comes before the first core: its cores, threads, the time they
# take (2 s each) and the expected end in UTC.
python3 - "$tmp/first.out" "$cpus" <<'PY' || fail "no plan before the first core: $(cat "$tmp/first.out")"
import re, sys
out, n = open(sys.argv[1]).read(), len(sys.argv[2].split(","))
plan = re.search(r"^  plan: %d cores? \(%d hardware threads?, 1 thread each\), \d+ checks, 2s per core$" % (n, n), out, re.M)
end = re.search(r"^  %ds to go, at least \(retests add to it\): expected end \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC$" % (2 * n), out, re.M)
first = out.find("[1/")
assert plan and end and 0 <= plan.start() < first and end.start() < first, (plan, end, first)
PY

# --status reads the half-done state and runs nothing: the state file is the
# same afterwards, and the lists agree with what the state itself holds.
cp "$state" "$tmp/before.json"
"$kx" screen --status --state "$state" >"$tmp/status.out" 2>&1
code=$?
[ "$code" -eq 1 ] || fail "--status on a state with a core that never came back: exit $code, expected 1: $(cat "$tmp/status.out")"
cmp -s "$state" "$tmp/before.json" || fail "--status changed the state file"
python3 - "$state" "$tmp/status.out" "$cpus" <<'PY' || fail "--status: $(cat "$tmp/status.out")"
import json, re, sys
st, out, cpus = json.load(open(sys.argv[1])), open(sys.argv[2]).read(), [int(c) for c in sys.argv[3].split(",")]
judged = [c["core"]["cpus"][0] for c in st["cores"]]
under = st["under_test"]["core"]["cpus"][0]
left = [c for c in cpus if c not in judged and c != under]
assert re.search(r"^judged: %d cores?$" % len(judged), out, re.M), "judged count"
for c in judged:
    assert re.search(r"^  core \d+ \(package \d+, CPUs %d\): passed, \d+ passes$" % c, out, re.M), ("judged", c)
assert re.search(r"^suspect: core \d+ \(package \d+, CPUs %d\), under test in %s since .*: the machine rebooted while it was under test, so it is suspect$"
                 % (under, re.escape(st["under_test"]["check"])), out, re.M), "suspect line"
assert re.search(r"^left: %d cores?$" % len(left), out, re.M), "left count"
for c in left:
    assert re.search(r"^  core \d+ \(package \d+, CPUs %d\)$" % c, out, re.M), ("left", c)
assert re.search(r"^leave out CPUs %d \(taskset/cpuset list\)$" % under, out, re.M), "exclusion"
assert out.splitlines()[-1].startswith("kxstress: FAIL core "), out.splitlines()[-1]
PY
"$kx" screen --status >"$tmp/out" 2>&1
code=$?
[ "$code" -eq 2 ] || fail "--status without --state: exit $code, expected 2"

"$kx" "$@" --json "$tmp/report.json" --prometheus "$tmp/second.prom" >"$tmp/second.out" 2>&1
code=$?
[ "$code" -eq 1 ] || fail "resumed screening: exit $code, expected 1 for a suspect core: $(cat "$tmp/second.out")"
grep -q "SUSPECT" "$tmp/second.out" || fail "no SUSPECT in the table: $(cat "$tmp/second.out")"
grep -q "^  resumed: [0-9]* cores\{0,1\} judged before ([1-9][0-9]* bad); left: " "$tmp/second.out" ||
  fail "the resume does not say what was judged and what is left: $(cat "$tmp/second.out")"
grep -q "^leave out CPUs $suspect (taskset/cpuset list)$" "$tmp/second.out" ||
  fail "no exclusion of CPU $suspect: $(cat "$tmp/second.out")"
# The finished state with other options is another screening's: a usage
# error that names the option, not a new start over its verdicts.
"$kx" screen --cpus "$cpus" --duration 3s --state "$state" >"$tmp/other.out" 2>&1
code=$?
[ "$code" -eq 2 ] || fail "finished state, other --duration: exit $code, expected 2: $(cat "$tmp/other.out")"
grep -q "belongs to another screening (--duration or --total was 2s per core, now 3s per core)" "$tmp/other.out" ||
  fail "the mismatch does not name the option: $(cat "$tmp/other.out")"
python3 - "$schema" "$tmp/report.json" "$suspect" "$cpus" <<'PY' || fail "report: $(cat "$tmp/second.out")"
import json, sys, jsonschema
schema, report = json.load(open(sys.argv[1])), json.load(open(sys.argv[2]))
suspect, cpus = int(sys.argv[3]), [int(c) for c in sys.argv[4].split(",")]
errors = list(jsonschema.Draft202012Validator(schema).iter_errors(report))
for e in errors[:5]:
    print("  at /%s: %s" % ("/".join(map(str, e.path)), e.message))
assert not errors, "schema violations"
assert report["command"] == "screen" and report["exit_code"] == 1
verdicts = {c["cpus"][0]: c["verdict"] for c in report["cores"]}
assert verdicts[suspect] == "suspect", verdicts
assert sorted(verdicts) == sorted(cpus), verdicts
assert all(v == "passed" for c, v in verdicts.items() if c != suspect), verdicts
# Each judged core carries its own time's telemetry, those of the first
# screening from the state file; unknown is null, never 0.
avail = {s["name"]: s["available"] for s in report["telemetry"]["sources"]}
for c in report["cores"]:
    t = c["telemetry"]
    if c["verdict"] == "suspect":
        assert t is None, c
        continue
    assert t is not None and t["samples"] >= 1, c
    assert (t["mce"] is None) != avail["machine_checks"] and (t["dfr"] is None) != avail["machine_checks"], (t, avail)
    assert (t["throttle"] is None) != avail["thermal_throttle"], (t, avail)
    assert avail["temperatures"] or (t["max_temp_c"] is None and t["sensor"] is None), (t, avail)
    assert avail["clock"] or (t["min_clock_mhz"] is None and t["clock_source"] is None), (t, avail)
    assert (t["min_clock_mhz"] is None) == (t["mean_clock_mhz"] is None) == (t["clock_source"] is None), t
    assert t["min_clock_mhz"] is None or t["min_clock_mhz"] <= t["mean_clock_mhz"], t
# The verdict line and the metrics name the suspect core.
core = [c for c in report["cores"] if c["cpus"][0] == suspect][0]
last = open(sys.argv[2].replace("report.json", "second.out")).read().splitlines()[-1]
want = "kxstress: FAIL core %d (package %d) suspect: the machine rebooted while under %s" % (
    core["core"], core["package"], core["suspect_check"])
assert core["suspect_check"] and last == want, (last, want)
assert core["suspect_cause"] == "reboot", core
prom = open(sys.argv[2].replace("report.json", "second.prom")).read()
line = 'kxstress_screen_core_suspect{command="screen",core="%d",package="%d",cpus="%s"} 1' % (
    core["core"], core["package"], ",".join(map(str, core["cpus"])))
assert line in prom.splitlines(), (line, prom)
PY

# A healthy screen exports the per-CPU series verify does: checks and wrong
# answers (0) for every check on the CPU judged.
first=${cpus%%,*}
"$kx" screen --cpus "$first" --total 500ms --json "$tmp/one.json" --prometheus "$tmp/one.prom" >"$tmp/out" 2>&1 ||
  fail "screen of one core: $(cat "$tmp/out")"
python3 - "$tmp/one.json" "$tmp/one.prom" "$first" <<'PY' || fail "screen metrics: $(cat "$tmp/one.prom")"
import json, re, sys
report, prom, cpu = json.load(open(sys.argv[1])), open(sys.argv[2]).read(), sys.argv[3]
checks = sorted(report["references"])
assert checks, "no checks judged"
for family in ("kxstress_checks_total", "kxstress_wrong_answers_total"):
    got = sorted(re.findall(r'^%s\{command="screen",cpu="%s",[^}]*workload="([^"]+)"\} (\d+)$' % (family, cpu), prom, re.M))
    assert [w for w, _ in got] == checks, (family, got, checks)
    if family == "kxstress_wrong_answers_total":
        assert all(n == "0" for _, n in got), got
PY

# Interrupted before any core is judged: exit 4 (interrupted), not 3.
"$kx" screen --cpus "$cpus" --duration 5s --state "$tmp/int.json" >"$tmp/int.out" 2>&1 &
pid=$!
i=0
while ! grep -q '"under_test": {' "$tmp/int.json" 2>/dev/null; do
  i=$((i + 1))
  [ "$i" -le 100 ] || fail "no core under test after 10 s: $(cat "$tmp/int.out")"
  sleep 0.1
done
kill -INT "$pid"
wait "$pid"
code=$?
pid=
[ "$code" -eq 4 ] || fail "screen interrupted with no core judged: exit $code, expected 4: $(cat "$tmp/int.out")"

# --total shares the time among the cores; the options that cannot go together
# are usage errors.
"$kx" screen --cpus "$first" --total 300ms --json "$tmp/total.json" >"$tmp/out" 2>&1 || fail "--total: $(cat "$tmp/out")"
python3 -c 'import json, sys; s = json.load(open(sys.argv[1]))["settings"]; assert s["per_core_ms"] == 300, s' \
  "$tmp/total.json" || fail "--total 300ms on one core is not 300 ms per core"
# Every condition in turn on one core: the verdict names what it covers, the
# report carries each condition's passes and the share of the time judged.
# 3 s: a second per condition, so the short passes (the warm-up answers)
# repeat within their share and the steps condition makes bursts.
"$kx" screen --cpus "$first" --duration 3s --conditions all --memory 16M --json "$tmp/conds.json" \
  >"$tmp/conds.out" 2>&1 || fail "--conditions all: $(cat "$tmp/conds.out")"
grep -q "passes under idle, heat, steps" "$tmp/conds.out" || fail "no conditions in the table: $(cat "$tmp/conds.out")"
python3 - "$schema" "$tmp/conds.json" <<'PY' || fail "--conditions all report: $(cat "$tmp/conds.out")"
import json, sys, jsonschema
schema, r = json.load(open(sys.argv[1])), json.load(open(sys.argv[2]))
errors = list(jsonschema.Draft202012Validator(schema).iter_errors(r))
for e in errors[:5]:
    print("  at /%s: %s" % ("/".join(map(str, e.path)), e.message))
assert not errors, "schema violations"
assert r["settings"]["conditions"] == ["idle", "heat", "steps"] and r["settings"]["load"] == "checks", r["settings"]
conds = r["cores"][0]["conditions"]
assert [c["condition"] for c in conds] == ["idle", "heat", "steps"], conds
assert all(c["passes"] > 0 and c["wrong"] == 0 for c in conds), conds
assert conds[2]["steps"] > 0 and conds[0]["steps"] == conds[1]["steps"] == 0, conds
assert sum(c["passes"] for c in conds) == r["cores"][0]["passes"], (conds, r["cores"][0])
assert 0 < r["judged_fraction"] < 1, r["judged_fraction"]  # the steps' idle is not judged
PY
# A state started with --smt 1 (the default of older versions) resumes as
# --smt 1 when --smt is not given; another --smt is another screening.
old=$tmp/old.json
"$kx" screen --cpus "$cpus" --smt 1 --duration 200ms --state "$old" >"$tmp/out" 2>&1 || fail "screen --smt 1: $(cat "$tmp/out")"
python3 - "$old" <<'PY' || fail "cannot cut the state back"
import json, sys
s = json.load(open(sys.argv[1]))
s["cores"], s["finished"] = s["cores"][:1], False  # one core judged, the rest left
json.dump(s, open(sys.argv[1], "w"))
PY
"$kx" screen --cpus "$cpus" --duration 200ms --state "$old" --json "$tmp/old-report.json" >"$tmp/out" 2>&1 ||
  fail "an --smt 1 state did not resume without --smt: $(cat "$tmp/out")"
python3 - "$tmp/old-report.json" "$cpus" <<'PY' || fail "resumed --smt 1 state: $(cat "$tmp/out")"
import json, sys
r, cpus = json.load(open(sys.argv[1])), sys.argv[2].split(",")
assert r["settings"]["smt"] == 1, r["settings"]["smt"]
assert len(r["cores"]) == len(cpus) and all(len(c["cpus"]) == 1 for c in r["cores"]), r["cores"]
PY
"$kx" screen --cpus "$cpus" --smt each --duration 200ms --state "$old" >"$tmp/out" 2>&1
code=$?
[ "$code" -eq 2 ] && grep -q "(--smt was 1, now each)" "$tmp/out" ||
  fail "an --smt 1 state with --smt each: exit $code: $(cat "$tmp/out")"

# A short screening with a large memory check: the check stops taking
# chunks when its share of the core's time is up, so it verifies whole
# 64 MiB chunks, fewer than the 2 GiB asked for (a 1 s screen cannot sweep
# 2 GiB sixteen times over), and says so in the summary and the report.
"$kx" screen --cpus "$first" --duration 1s --memory 2G --json "$tmp/big.json" >"$tmp/big.out" 2>&1 ||
  fail "a 1 s screening with 2 GiB: $(cat "$tmp/big.out")"
python3 - "$tmp/big.json" "$tmp/big.out" <<'PY' || fail "the memory check's bound: $(cat "$tmp/big.out")"
import json, re, sys
m = json.load(open(sys.argv[1]))["memory_check"]
chunk, asked = 64 << 20, 2 << 30
assert m["requested_bytes"] == asked, m
assert 0 < m["verified_bytes"] < asked and m["verified_bytes"] % chunk == 0, m
assert abs(m["verified_fraction"] - m["verified_bytes"] / asked) < 1e-12, m
said = re.search(r"memory check: (\d+) MiB verified of the 2 GiB asked for \(([\d.]+)%\)", open(sys.argv[2]).read())
assert said and int(said[1]) << 20 == m["verified_bytes"], said
PY

for bad in "--total 1s --duration 1s" "--smt 3" "--state $tmp/x.json --json $tmp/x.json" "--duration 0" \
  "--conditions hot" "--conditions idle,idle" "--heat --conditions idle"; do
  "$kx" screen --cpus "$first" $bad >"$tmp/out" 2>&1
  code=$?
  [ "$code" -eq 2 ] || fail "screen $bad: exit $code, expected 2: $(cat "$tmp/out")"
done
echo "screen resumed after kill -9: CPU $suspect interrupted on this boot, suspect after a reboot"
