#!/bin/sh
# kxstress.exe end to end under Wine, as the Linux suite drives the native
# program: verify of every check on one CPU and on all, run --verify with
# --json, --prometheus and --series (each validated), a report replaced
# whole when the run is killed (TerminateProcess: SIGKILL to Wine's process
# is the same stop without a word), screen killed with a core under test and
# resumed, and the injection build's wrong answer, crash and hang found on
# their CPU, and Ctrl-C and the console's close stopping a run that still
# writes its report. Small sizes and two CPUs: the machine is shared.
#   wine_e2e.sh WINE_RUN KXSTRESS_EXE KXSTRESS_INJECT_EXE CONSOLE_EVENT_EXE SCHEMA SERIES_SCHEMA
set -u
wine_run=$1
exe=$2
inject=$3
console_event=$4
schema=$5
series_schema=$6
tmp=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill -9 "$pid" 2>/dev/null; rm -rf "$tmp"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
kx() { "$wine_run" "$exe" "$@"; }
kxi() { "$wine_run" "$inject" "$@"; }
export KXSTRESS_MEMORY=16M

# valid REPORT PYTHON: REPORT against the schema, then the assertions.
valid() {
  python3 - "$schema" "$1" "$2" <<'PY'
import json, sys, jsonschema
schema, r = json.load(open(sys.argv[1])), json.load(open(sys.argv[2]))
errors = list(jsonschema.Draft202012Validator(schema).iter_errors(r))
for e in errors[:5]:
    print("  at /%s: %s" % ("/".join(map(str, e.path)), e.message))
assert not errors, "schema violations"
exec(sys.argv[3])
PY
}

# 1. verify of every check this processor runs, on CPU 0: all judged, passed.
kx verify --cpus 0 --rounds 1 --json "$tmp/one.json" >"$tmp/out" 2>&1
code=$?
[ "$code" -eq 0 ] || fail "verify on CPU 0: exit $code: $(tail -5 "$tmp/out")"
valid "$tmp/one.json" '
assert r["command"] == "verify" and r["exit_code"] == 0 and r["verdict"] == "PASSED", r["verdict"]
assert [t["cpu"] for t in r["threads"]] == [0], r["threads"]
t = r["threads"][0]
# Every check judged ran on the CPU, among them those every x86-64 has.
assert set(t["checks"]) == set(r["references"]), sorted(set(t["checks"]) ^ set(r["references"]))
assert {"sse2", "memory", "coherence", "crc32"} <= set(t["checks"]), sorted(t["checks"])
assert all(n >= 1 for n in t["checks"].values()) and t["checks_failed"] == 0, t
' || fail "verify on CPU 0: the report"

# 2. verify --quick on every CPU: the threads end together without a crash.
kx verify --quick --json "$tmp/all.json" >"$tmp/out" 2>&1
code=$?
ncpus=$(nproc)
[ "$code" -eq 0 ] || fail "verify --quick on all $ncpus CPUs: exit $code: $(tail -5 "$tmp/out")"
valid "$tmp/all.json" "
assert r['exit_code'] == 0 and len(r['threads']) == $ncpus, len(r['threads'])
" || fail "verify --quick on all CPUs: the report"

# 3. run --verify with every output file: each one whole and valid.
kx run --cpus 0-1 --duration 2s --verify-interval 300ms --json "$tmp/run.json" --prometheus "$tmp/run.prom" \
  --series "$tmp/run.jsonl" >"$tmp/out" 2>&1
code=$?
[ "$code" -eq 0 ] || fail "run --verify: exit $code: $(tail -5 "$tmp/out")"
valid "$tmp/run.json" '
assert r["command"] == "run" and r["exit_code"] == 0, r["exit_code"]
assert sorted(t["cpu"] for t in r["threads"]) == [0, 1], r["threads"]
assert all(t["checks_passed"] > 0 and t["checks_failed"] == 0 for t in r["threads"]), r["threads"]
' || fail "run --verify: the report"
tr -d '\r' <"$tmp/run.prom" >"$tmp/run.prom.lf"
cmp -s "$tmp/run.prom" "$tmp/run.prom.lf" || fail "--prometheus has CR line ends"
if command -v promtool >/dev/null; then
  promtool check metrics <"$tmp/run.prom" >"$tmp/prom.out" 2>&1 || fail "promtool: $(cat "$tmp/prom.out")"
fi
grep -q '^kxstress_' "$tmp/run.prom" || fail "--prometheus: no kxstress_ series"
python3 - "$series_schema" "$tmp/run.jsonl" <<'PY' || fail "--series: $(head -c 600 "$tmp/run.jsonl")"
import json, sys, jsonschema
schema, text = json.load(open(sys.argv[1])), open(sys.argv[2], newline="").read()
assert "\r" not in text and text.endswith("\n"), "line ends"
lines = [json.loads(l) for l in text.splitlines()]
assert lines[0]["schema"] == "kxstress-series" and lines[0]["cpus"] == [0, 1], lines[0]
assert len(lines) >= 2, "no samples in 2 s"
v = jsonschema.Draft202012Validator(schema)
for l in lines:
    errors = list(v.iter_errors(l))
    assert not errors, errors[0].message
PY

# 4. A report already there stays whole while a run is killed: the old one
# or the new one, never half of either.
printf '{"old": true}\n' >"$tmp/kept.json"
kx run --cpus 0 --duration 30s --json "$tmp/kept.json" --prometheus "$tmp/kept.prom" >"$tmp/out" 2>&1 &
pid=$!
sleep 3
kill -9 "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
pid=
[ "$(cat "$tmp/kept.json")" = '{"old": true}' ] || fail "a killed run changed the report: $(head -c 200 "$tmp/kept.json")"
[ ! -e "$tmp/kept.prom" ] || fail "a killed run left metrics"
leftovers=$(find "$tmp" -maxdepth 1 -name '*.tmp*' | wc -l)
[ "$leftovers" -eq 0 ] || fail "temporary files left beside the report: $(ls "$tmp")"

# 5. screen killed while a core is under test, then resumed: the state
# survives whole and that core is the suspect.
state=$tmp/state.json
kx screen --cpus 0-1 --duration 3s --state "$state" >"$tmp/first.out" 2>&1 &
pid=$!
i=0
while ! grep -q '"under_test": {' "$state" 2>/dev/null; do
  i=$((i + 1))
  [ "$i" -le 300 ] || break
  sleep 0.1
done
kill -9 "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
pid=
suspect=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["under_test"]["core"]["cpus"][0])' \
  "$state" 2>/dev/null) || fail "the state did not survive the kill: $(head -c 300 "$state" 2>&1)"
if [ -n "${suspect:-}" ]; then
  kx screen --cpus 0-1 --duration 3s --state "$state" --json "$tmp/screen.json" >"$tmp/second.out" 2>&1
  code=$?
  [ "$code" -eq 1 ] || fail "resumed screen: exit $code, expected 1: $(tail -5 "$tmp/second.out")"
  valid "$tmp/screen.json" "
v = {c['cpus'][0]: c['verdict'] for c in r['cores']}
assert r['command'] == 'screen' and v[$suspect] == 'suspect' and sorted(v) == [0, 1], v
assert all(x == 'passed' for c, x in v.items() if c != $suspect), v
" || fail "resumed screen: the report"
fi

# 6. The injection build: a wrong answer, a crash and a hang of sse2 on CPU
# 1 each exit 1 with that finding on CPU 1 alone.
for mode in wrong crash hang; do
  case $mode in
  wrong) fault="cpu=1,check=sse2,op=500000,bit=7" finding="WRONG ANSWER" ;;
  *) fault="cpu=1,check=sse2,$mode" finding=$(echo "$mode" | tr a-z A-Z) ;;
  esac
  KXSTRESS_INJECT=$fault kxi verify --cpus 0-1 --check sse2 --rounds 2 --json "$tmp/$mode.json" >"$tmp/out" 2>&1
  code=$?
  [ "$code" -eq 1 ] || fail "injected $mode: exit $code, expected 1: $(tail -5 "$tmp/out")"
  valid "$tmp/$mode.json" "
assert r['exit_code'] == 1 and r['verdict'] == 'FAILED', r['verdict']
assert r['failures'] and all(f['cpu'] == 1 and f['workload'] == 'sse2' for f in r['failures']), r['failures']
assert r['failures'][0]['finding'] == '$finding', r['failures'][0]
f = r['failures'][0]
if '$mode' == 'crash':
    assert f['signal'] == 'SIGSEGV' and f['fault_address'], f
if '$mode' == 'hang':
    assert f['hang_seconds'] is not None and f['hang_seconds'] >= 1, f
t = {x['cpu']: x for x in r['threads']}
assert t[0]['checks_passed'] > 0 and t[0]['checks_failed'] == 0, t[0]
" || fail "injected $mode: the report: $(tail -3 "$tmp/out")"
done

# 7. Ctrl-C and the console's close (the handler's events, delivered as the
# system does): the run stops at once, says so, and its report is written.
# console_event.exe finds the command in its own directory.
[ "$(dirname "$console_event")" = "$(dirname "$exe")" ] || fail "console_event.exe is not beside kxstress.exe"
for event in c close; do
  rm -f "$tmp/event.json"
  "$wine_run" "$console_event" 2000 "$event" "$(basename "$exe") run --cpus 0 --duration 60s --json $tmp/event.json" \
    >"$tmp/out" 2>&1 &
  pid=$!
  wait "$pid"
  code=$?
  pid=
  [ "$code" -eq 4 ] || fail "console event $event: exit $code, expected 4: $(tail -3 "$tmp/out")"
  grep -q '^kxstress: INTERRUPTED run after ' "$tmp/out" || fail "console event $event: no verdict line"
  valid "$tmp/event.json" "
assert r['exit_code'] == 4 and r['verdict'] == 'INTERRUPTED', r['verdict']
assert r['interrupted'] and r['elapsed_seconds'] < 30, r['elapsed_seconds']
" || fail "console event $event: the report"
done

[ "$failures" -eq 0 ] || exit 1
echo "kxstress.exe end to end: passed"
