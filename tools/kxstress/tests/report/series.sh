#!/bin/sh
# --series through the real program: a 30 s run killed with SIGKILL after
# 20 s leaves at least 18 whole lines; the values against a fixture tree
# whose counters a script moves (clocks, sensors, a machine check, throttle
# events, each on its own CPU); nulls where a source is missing; the file
# checked before the work and made as root never follows a planted link or
# keeps a planted mode.
#   series.sh KXSTRESS SCHEMA FIXTURES
set -u
kx=$1
schema=$2
fixtures=$3
here=$(dirname "$0")
tmp=$(mktemp -d)
chmod 755 "$tmp"
trap 'rm -rf "$tmp"' EXIT
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# lines FILE PYTHON: parses every line of the series FILE (all of them must
# be JSON) into `lines`, header first, and runs the assertions in PYTHON.
lines() {
  python3 - "$1" "$2" "$schema" <<'PY' || fail "series $1; the run said: $(grep -v '^ ' "$tmp/out" | tail -8)"
import json, sys
text = open(sys.argv[1]).read()
lines = [json.loads(l) for l in text.splitlines()]
assert text.endswith("\n"), "the last line is cut short"
head, samples = lines[0], lines[1:]
assert head["schema"] == "kxstress-series" and head["version"] == 1, head
keys = ["cpu", "temp_c", "sensor", "clock_mhz", "results_per_s", "gb_per_s", "rounds", "passes", "wrong",
        "mce", "dfr", "throttle"]
for s in samples:
    assert [c["cpu"] for c in s["cpus"]] == head["cpus"], "every line has every CPU, in order"
    # The machine's own events: null without the source, never 0 for unknown.
    assert list(s["machine_events"]) == ["mce"], s["machine_events"]
    m = s["machine_events"]["mce"]
    assert (m is None) == (not head["sources"].get("machine_checks", False)) and (m is None or m >= 0), s
    for c in s["cpus"]:
        assert sorted(c) == sorted(keys), sorted(c)
ts = [s["t"] for s in samples]
assert ts == sorted(ts), "time runs forward"
exec(sys.argv[2])
PY
}

cpus=$(getconf _NPROCESSORS_ONLN)
last=$((cpus > 2 ? 1 : cpus - 1))

# 1. Killed with SIGKILL 20 s into a 30 s run: every second written stays.
KXSTRESS_MEMORY=4M "$kx" run --cpus 0-$last --duration 30s --verify-interval 300ms --series "$tmp/s.jsonl" \
  >"$tmp/out" 2>&1 &
pid=$!
sleep 20
if kill -0 "$pid" 2>/dev/null; then
  kill -KILL "$pid"
  wait "$pid"
  code=$?
  [ "$code" -eq 137 ] || fail "the run was not killed (exit $code)"
  lines "$tmp/s.jsonl" '
assert len(lines) >= 18, "%d lines after 20 s" % len(lines)
assert samples[-1]["t"] >= 17, samples[-1]["t"]
src = head["sources"]
for s in samples:
    for c in s["cpus"]:
        # A missing source is null, never 0; a present one is a number.
        assert (c["temp_c"] is None) == (c["sensor"] is None)
        if not src["temperatures"]: assert c["temp_c"] is None
        if not src["machine_checks"]: assert c["mce"] is None and c["dfr"] is None
        else: assert c["mce"] >= 0 and c["dfr"] >= 0
        if not src["thermal_throttle"]: assert c["throttle"] is None
        if not src["clock"]: assert c["clock_mhz"] is None
        assert c["wrong"] == 0 and c["passes"] >= c["rounds"] >= 0, (s["t"], c)
end = samples[-1]["cpus"]
assert all(c["rounds"] >= 5 for c in end), "checks every 300 ms: %s" % [c["rounds"] for c in end]
rates = [c["results_per_s"] for s in samples for c in s["cpus"] if c["results_per_s"] is not None]
assert rates and all(0 < r < float("inf") for r in rates), [r for r in rates if not 0 < r < float("inf")][:5]
'
else
  fail "the 30 s run ended before 20 s: $(cat "$tmp/out")"
fi

# 2. The values, against the Intel fixture moved by the telemetry test's
#    scenario: CPU 0 at 1.5 times the 2.1 GHz MPERF rate, CPU 1 at half,
#    CPU 2 at it; cores 0 (CPUs 0, 2) and 4 (CPUs 1, 3); one throttle of core
#    0 and one of the package; one machine check on CPU 2.
rm -rf "$tmp/root"
cp -R "$fixtures/intel" "$tmp/root"
KXSTRESS_MEMORY=4M KXSTRESS_SYSFS_ROOT="$tmp/root" "$kx" run --cpus 0-3 --duration 5s --verify-interval 300ms \
  --series "$tmp/f.jsonl" --json "$tmp/f.json" >"$tmp/out" 2>&1 &
pid=$!
python3 "$here/../telemetry/telemetry_advance.py" "$tmp/root" intel-mce "$pid" &
adv=$!
wait "$pid"
code=$?
kill "$adv" 2>/dev/null
wait "$adv" 2>/dev/null
[ "$code" -eq 5 ] || fail "fixture run: exit $code, expected 5 (the machine check): $(cat "$tmp/out")"
lines "$tmp/f.jsonl" '
import json
assert head["clock_source"] == "aperf_mperf" and head["command"] == "run" and head["cpus"] == [0, 1, 2, 3]
by = lambda cpu, key: [s["cpus"][cpu][key] for s in samples]
assert len(samples) >= 4, len(samples)
# A sample between two moves of the counters has no clock (null): the rest
# are exact.
for cpu, mhz in ((0, 3150), (1, 1050), (2, 2100)):
    clocks = [v for v in by(cpu, "clock_mhz") if v is not None]
    assert clocks and all(abs(v - mhz) < 0.5 for v in clocks), (cpu, by(cpu, "clock_mhz"))
assert [sum(by(c, "mce")) for c in range(4)] == [0, 0, 1, 0], [by(c, "mce") for c in range(4)]
assert sum(s["machine_events"]["mce"] for s in samples) == 0, "a machine check of one CPU is no machine event"
assert [sum(by(c, "dfr")) for c in range(4)] == [0, 0, 0, 0]
assert [sum(by(c, "throttle")) for c in range(4)] == [2, 1, 2, 1], [by(c, "throttle") for c in range(4)]
assert set(by(0, "sensor")) == {"Core 0"} and set(by(1, "sensor")) == {"Core 4"}, (by(0, "sensor"), by(1, "sensor"))
assert by(1, "temp_c") == by(3, "temp_c") and max(by(1, "temp_c")) > 45, by(1, "temp_c")
assert all(t == 44 for t in by(0, "temp_c")), by(0, "temp_c")
r = json.load(open(sys.argv[1].replace(".jsonl", ".json")))
assert r["series"] == sys.argv[1], r["series"]
# The report keeps its own samples beside the series: here every one.
assert len(r["telemetry"]["samples"]) == r["telemetry"]["samples_taken"] == len(samples), (len(r["telemetry"]["samples"]), len(samples))
# Each line has the package: its temperature (Package id 0, the hottest
# sensor), its power (the scenario adds 20 J a step) and the power of its memory (the
# dram subzone, which does not move).
for s in samples:
    (p,) = s["packages"]
    assert p["package"] == 0 and p["temp_c"] is not None and p["ccds"] == [], p
assert any(s["packages"][0]["watts"] for s in samples), [s["packages"] for s in samples]
assert {s["packages"][0]["dram_watts"] for s in samples} <= {0, None}, [s["packages"] for s in samples]
assert max(s["packages"][0]["temp_c"] for s in samples) > 45
assert [c["mce"] for c in r["telemetry"]["cpus"]] == [0, 0, 1, 0]
for t in r["threads"]:
    tp = t["throughput"]
    assert tp["results_per_s"] > 0 and 0.1 < tp["ratio_to_median"] < 10, tp
    assert t["checks_passed"] == samples[-1]["cpus"][t["cpu"]]["rounds"], "the last line holds the final count"
'
python3 - "$schema" "$tmp/f.json" <<'PY' || fail "the report with a series against the schema"
import json, sys, jsonschema
errors = list(jsonschema.Draft202012Validator(json.load(open(sys.argv[1]))).iter_errors(json.load(open(sys.argv[2]))))
for e in errors[:5]:
    print("  at /%s: %s" % ("/".join(map(str, e.path)), e.message))
assert not errors
PY

# 3. verify and screen write one too; "-" is stdout, the text goes to stderr.
KXSTRESS_MEMORY=4M "$kx" verify --quick --cpus 0 --series - >"$tmp/v.jsonl" 2>"$tmp/err" || fail "verify --series -: $(cat "$tmp/err")"
lines "$tmp/v.jsonl" 'assert head["command"] == "verify" and samples and samples[-1]["cpus"][0]["passes"] > 0'
grep -q 'kxstress: PASS verify' "$tmp/err" || fail "verify --series -: no verdict line on stderr"
KXSTRESS_MEMORY=4M "$kx" screen --cpus 0 --duration 2s --series "$tmp/sc.jsonl" --json "$tmp/sc.json" >"$tmp/out" 2>&1 ||
  fail "screen --series: $(cat "$tmp/out")"
lines "$tmp/sc.jsonl" '
import json
assert head["command"] == "screen" and len(samples) >= 2
assert all(c["rounds"] is None for s in samples for c in s["cpus"]), "screen has no rounds"
assert samples[-1]["cpus"][0]["passes"] == json.load(open(sys.argv[1].replace(".jsonl", ".json")))["cores"][0]["passes"]
'

# 4. Checked with the other destinations, before any work.
expect() {
  want=$1
  shift
  "$kx" "$@" >"$tmp/out" 2>&1
  got=$?
  [ "$got" -eq "$want" ] || fail "$*: exit $got, expected $want: $(cat "$tmp/out")"
}
expect 2 run --cpus 0 --duration 1s --json - --series -
expect 2 run --cpus 0 --duration 1s --json "$tmp/same" --series "$tmp/same"
expect 3 run --cpus 0 --duration 1h --series "$tmp/no/such/dir/s.jsonl"
expect 2 verify --quick --series ""
mkdir "$tmp/dir"
expect 3 screen --cpus 0 --duration 1h --series "$tmp/dir"

# 5. As root: another user's link in a shared sticky directory is refused and
#    its target untouched; another user's planted file lends no mode.
if [ "$(id -u)" -eq 0 ] && id nobody >/dev/null 2>&1; then
  shared="$tmp/shared"
  mkdir "$shared"
  chmod 1777 "$shared"
  echo precious >"$tmp/victim"
  ln -s "$tmp/victim" "$shared/link.jsonl"
  chown -h nobody "$shared/link.jsonl"
  expect 3 run --cpus 0 --duration 1s --series "$shared/link.jsonl"
  grep -q 'symbolic link owned by another user' "$tmp/out" || fail "planted link: $(cat "$tmp/out")"
  [ "$(cat "$tmp/victim")" = precious ] || fail "the link's target was written"
  : >"$shared/planted.jsonl"
  chown nobody "$shared/planted.jsonl"
  chmod 4777 "$shared/planted.jsonl"
  (umask 022 && KXSTRESS_MEMORY=4M "$kx" run --cpus 0 --duration 1500ms --series "$shared/planted.jsonl" >"$tmp/out" 2>&1) ||
    fail "planted file: $(cat "$tmp/out")"
  [ "$(stat -c '%a %u' "$shared/planted.jsonl")" = "644 0" ] ||
    fail "planted file kept: $(stat -c '%a %U' "$shared/planted.jsonl")"
  lines "$shared/planted.jsonl" 'assert len(samples) >= 1'
fi

[ "$failures" -eq 0 ] && echo "series: all passed"
exit "$failures"
