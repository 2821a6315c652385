#!/bin/sh
# Cycle mode against a real kill -9: the state file survives whole, and the
# same command resumes, names the core that was under test suspect and
# screens the others. Uses the CPUs this process may run on (any cpuset).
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

"$kx" "$@" --json "$tmp/report.json" --prometheus "$tmp/second.prom" >"$tmp/second.out" 2>&1
code=$?
[ "$code" -eq 1 ] || fail "resumed screening: exit $code, expected 1 for a suspect core: $(cat "$tmp/second.out")"
grep -q "SUSPECT" "$tmp/second.out" || fail "no SUSPECT in the table: $(cat "$tmp/second.out")"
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
# The verdict line and the metrics name the suspect core.
core = [c for c in report["cores"] if c["cpus"][0] == suspect][0]
last = open(sys.argv[2].replace("report.json", "second.out")).read().splitlines()[-1]
want = "kxstress: FAIL core %d (package %d) suspect: never came back from %s" % (
    core["core"], core["package"], core["suspect_check"])
assert core["suspect_check"] and last == want, (last, want)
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
for bad in "--total 1s --duration 1s" "--smt 3" "--state $tmp/x.json --json $tmp/x.json" "--duration 0"; do
  "$kx" screen --cpus "$first" $bad >"$tmp/out" 2>&1
  code=$?
  [ "$code" -eq 2 ] || fail "screen $bad: exit $code, expected 2: $(cat "$tmp/out")"
done
echo "cycle mode resumed after kill -9 and named CPU $suspect suspect"
