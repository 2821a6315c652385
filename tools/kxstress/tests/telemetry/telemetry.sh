#!/bin/sh
# The real kxstress with telemetry: on this machine as it is (every source
# that is missing says why, and the run passes), then against copies of the
# fixture trees whose counters telemetry_advance.py moves while the run goes
# on: attribution of machine checks, deferred and memory errors, exit codes 5
# and 6 and their precedence over an interrupt, clocks from APERF/MPERF
# counts, temperatures and throttling in the status line, summary and report.
#   telemetry.sh KXSTRESS SCHEMA [KXSTRESS_INJECT_BUILD]
set -u
kx=$1
schema=$2
kx_inject=${3:-}
here=$(dirname "$0")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# check REPORT PYTHON: validates the report against the schema, then runs the
# assertions in PYTHON with the report as `r`.
check() {
  python3 - "$schema" "$1" "$2" <<'PY' || fail "report $1: $(cat "$tmp/py.err" 2>/dev/null)"
import json, sys, jsonschema
schema, report = json.load(open(sys.argv[1])), json.load(open(sys.argv[2]))
errors = list(jsonschema.Draft202012Validator(schema).iter_errors(report))
for e in errors[:5]:
    print("  at /%s: %s" % ("/".join(map(str, e.path)), e.message))
assert not errors, "schema violations"
r = report
cpu = {c["cpu"]: c for c in r["telemetry"]["cpus"]}
exec(sys.argv[3])
PY
}

# fixture NAME: a private copy of the fixture tree NAME.
fixture() {
  rm -rf "$tmp/root"
  cp -R "$here/fixtures/$1" "$tmp/root"
}

# run_advanced SCENARIO ARGS...: kxstress ARGS on the fixture root while the
# scenario advances it; exit code in $code, output in $tmp/out.
run_advanced() {
  scenario=$1
  shift
  KXSTRESS_SYSFS_ROOT="$tmp/root" "$kx" "$@" >"$tmp/out" 2>&1 &
  pid=$!
  python3 "$here/telemetry_advance.py" "$tmp/root" "$scenario" "$pid" &
  adv=$!
  wait "$pid"
  code=$?
  kill "$adv" 2>/dev/null
  wait "$adv" 2>/dev/null
}

# mce_arrived: the scenario has given CPU 2 its machine check (waits up to 20 s).
mce_arrived() {
  i=0
  while [ $i -lt 200 ]; do
    grep -Eq '^ MCE: +0 +0 +1 ' "$tmp/root/proc/interrupts" && return 0
    sleep 0.1
    i=$((i + 1))
  done
  return 1
}

cpus=$(getconf _NPROCESSORS_ONLN)

# 1. This machine as it is. On a virtual machine without the sources, each
#    is listed as unavailable with its reason (the summary's list of them
#    under --verbose) and the run passes.
"$kx" info >"$tmp/info" 2>&1 || fail "info: exit $?"
for s in machine_checks memory_errors thermal_throttle temperatures clock energy; do
  grep -Eq "^  $s +(available|unavailable): ." "$tmp/info" || fail "info does not list source $s"
done
"$kx" info --json "$tmp/info.json" >/dev/null 2>&1 || fail "info --json"
check "$tmp/info.json" 'assert len(r["telemetry"]["sources"]) == 6 and r["telemetry"]["samples"] == [] and r["hardware_errors"] == []'
"$kx" run --cpus 0 --duration 1s --verbose --json "$tmp/here.json" >"$tmp/out" 2>&1
code=$?
[ "$code" -eq 0 ] || fail "run on this machine: exit $code: $(cat "$tmp/out")"
check "$tmp/here.json" '
assert len(r["telemetry"]["sources"]) == 6
for s in r["telemetry"]["sources"]:
    assert s["reason"], s
assert r["hardware_errors"] == []
assert r["telemetry"]["samples"], "a 1 s run has a sample"
if '"$cpus"' > 1:
    assert r["telemetry"]["sampler_cpu"] not in (None, 0), "the sampler keeps off CPU 0"
'
if grep -q '^flags.* hypervisor' /proc/cpuinfo; then
  grep -q '^telemetry: 0 of 6 sources (see kxstress info), sampled from CPU' "$tmp/out" ||
    fail "a virtual machine here has a source: $(cat "$tmp/out")"
  [ "$(grep -c 'virtual machine' "$tmp/out")" -eq 6 ] || fail "each source should name the virtual machine"
fi
if [ "$cpus" -le 16 ]; then
  "$kx" run --cpus all --duration 300ms --json "$tmp/all.json" >"$tmp/all.out" 2>&1 ||
    fail "run on every CPU: exit $?: $(tail -5 "$tmp/all.out")"
  check "$tmp/all.json" 'assert r["telemetry"]["sampler_cpu"] is None, "every CPU under test: unpinned"'
fi

# 2. Intel: one machine check on CPU 2 during the run fails it with 5; the
#    clocks come from the APERF/MPERF counts (MPERF rate 2.1 GHz).
fixture intel
run_advanced intel-mce run --cpus 0 --duration 4s --json "$tmp/mce.json"
[ "$code" -eq 5 ] || fail "machine check: exit $code, expected 5: $(cat "$tmp/out")"
grep -q '^HARDWARE ERROR  CPU 2: 1 machine-check exception (MCE)$' "$tmp/out" || fail "CPU 2 not named: $(cat "$tmp/out")"
grep -q 'run HARDWARE ERRORS' "$tmp/out" || fail "no HARDWARE ERRORS verdict"
# The verdict line's BLINDED (every run here reads a fixture tree) is not counted.
long=$(sed 's/^\(kxstress: [A-Z]*\) BLINDED /\1 /' "$tmp/out" | awk 'length > 80')
[ -z "$long" ] || fail "lines wider than 80 columns: $long"
# One line per counter that moved: the package's, and core 0's (CPUs 0 and 2).
grep -q '^warning: package 0 (CPUs 0-3) was thermally throttled 1 time$' "$tmp/out" || fail "no package throttle warning: $(cat "$tmp/out")"
grep -q '^warning: core 0 of package 0 (CPUs 0,2) was thermally throttled 1 time$' "$tmp/out" || fail "no core throttle warning: $(cat "$tmp/out")"
[ "$(grep -c 'thermally throttled' "$tmp/out")" -eq 2 ] || fail "one warning per throttle counter: $(cat "$tmp/out")"
check "$tmp/mce.json" '
assert r["exit_code"] == 5 and r["verdict"] == "HARDWARE ERRORS"
assert r["hardware_errors"] == [{"kind": "mce", "cpu": 2, "broadcast": False, "controller": "", "dimm": "", "label": "", "count": 1}], r["hardware_errors"]
assert [cpu[c]["mce"] for c in range(4)] == [0, 0, 1, 0]
assert abs(cpu[0]["median_clock_mhz"] - 3150) < 0.5 and abs(cpu[0]["min_clock_mhz"] - 3150) < 0.5, cpu[0]
assert abs(cpu[1]["median_clock_mhz"] - 1050) < 0.5, cpu[1]
assert abs(cpu[2]["median_clock_mhz"] - 2100) < 0.5, cpu[2]
assert [cpu[c]["throttle_events"] for c in range(4)] == [2, 1, 2, 1]
assert cpu[1]["max_temp_c"] > 45 and cpu[1]["max_temp_c"] == cpu[3]["max_temp_c"], "core 4 is CPUs 1 and 3"
assert cpu[0]["max_temp_c"] == 44
s = r["telemetry"]["samples"]
assert sum(x["new_mce"] for x in s) == 1 and sum(x["new_throttle"] for x in s) == 2
watts = [p["watts"] for x in s for p in x["packages"] if p["watts"] is not None]
assert watts and max(watts) > 0 and all(0 <= w < 1000 for w in watts), watts
assert r["telemetry"]["clock_source"] == "aperf_mperf" and all(x["clock_source"] == "aperf_mperf" for x in s)
assert all(x["hottest"]["sensor"] in ("Package id 0", "Core 0", "Core 4") for x in s), [x["hottest"] for x in s]
assert r["telemetry"]["samples_taken"] == len(s), "a short run keeps every sample"
'

# 3. The same on a terminal: the status line shows the hottest core, the
#    clocks and the new events. The run ends 2 s (two samples) after the
#    machine check.
fixture intel
KXSTRESS_SYSFS_ROOT="$tmp/root" script -qec "stty cols 200; exec \"$kx\" run --cpus 0 --duration 30s" "$tmp/typescript" >/dev/null 2>&1 &
pid=$!
python3 "$here/telemetry_advance.py" "$tmp/root" intel-mce "$pid" &
adv=$!
mce_arrived || fail "the scenario gave no machine check"
sleep 2
# script's child is kxstress itself (exec): interrupt it by its own ID.
for child in $(ps -o pid= --ppid "$pid"); do kill -INT "$child"; done
wait "$pid"
kill "$adv" 2>/dev/null
wait "$adv" 2>/dev/null
tr '\r' '\n' <"$tmp/typescript" >"$tmp/tty"
grep -Eq 'hottest CPU [13] [0-9]+C, clock min/median 1050/2100 MHz' "$tmp/tty" || fail "status line: $(grep hottest "$tmp/tty" | tail -3)"
grep -Eq 'running, 1 MCE, 2 throttle, hottest' "$tmp/tty" || fail "status line without the new events: $(grep hottest "$tmp/tty" | tail -1)"

# 4. A machine check outranks an interrupt: 5, not 4.
fixture intel
KXSTRESS_SYSFS_ROOT="$tmp/root" "$kx" run --cpus 0 --duration 0 >"$tmp/out" 2>&1 &
pid=$!
python3 "$here/telemetry_advance.py" "$tmp/root" intel-mce "$pid" &
adv=$!
mce_arrived || fail "the scenario gave no machine check"
kill -INT "$pid"
wait "$pid"
code=$?
kill "$adv" 2>/dev/null
wait "$adv" 2>/dev/null
[ "$code" -eq 5 ] || fail "machine check then Ctrl-C: exit $code, expected 5: $(cat "$tmp/out")"

# 5. --max-temp: a core passing 90 C stops a 60 s run within seconds, with
#    the summary and exit 6.
fixture intel
start=$(date +%s)
run_advanced intel-hot run --cpus 0 --duration 60s --max-temp 90 --json "$tmp/hot.json"
took=$(($(date +%s) - start))
[ "$code" -eq 6 ] || fail "--max-temp: exit $code, expected 6: $(cat "$tmp/out")"
[ "$took" -lt 20 ] || fail "--max-temp took $took s to stop the run"
grep -Eq '^TEMPERATURE LIMIT  package 0 sensor Core 0 \(CPUs 0,2\) at [0-9]+\.[0-9] C after [0-9.]+ s \(limit 90 C\): stopped$' "$tmp/out" || fail "no limit line: $(cat "$tmp/out")"
grep -q 'run TEMPERATURE LIMIT' "$tmp/out" || fail "no TEMPERATURE LIMIT verdict"
check "$tmp/hot.json" '
assert r["exit_code"] == 6 and r["verdict"] == "TEMPERATURE LIMIT" and not r["interrupted"]
t = r["telemetry"]["temperature_limit"]
assert t["cpu"] == 0 and t["sensor"] == "Core 0" and t["limit_c"] == 90 and t["celsius"] > 90, t
assert r["settings"]["max_temp_c"] == 90
assert r["elapsed_seconds"] < 20
'
# screen and verify watch the same limit: screen stops within seconds, verify
# after the round under way.
for cmd in "screen --cpus 0 -d 60s" "verify --cpus 0 --rounds 100000"; do
  fixture intel
  start=$(date +%s)
  # shellcheck disable=SC2086
  run_advanced intel-hot $cmd --max-temp 90 --json "$tmp/hot2.json"
  took=$(($(date +%s) - start))
  [ "$code" -eq 6 ] || fail "$cmd --max-temp: exit $code, expected 6: $(tail -5 "$tmp/out")"
  [ "$took" -lt 30 ] || fail "$cmd --max-temp took $took s to stop"
  grep -Eq '^TEMPERATURE LIMIT  package 0 sensor Core 0 \(CPUs 0,2\) at ' "$tmp/out" || fail "$cmd: no limit line: $(tail -5 "$tmp/out")"
  check "$tmp/hot2.json" '
assert r["exit_code"] == 6 and r["verdict"] == "TEMPERATURE LIMIT", r["verdict"]
assert r["settings"]["max_temp_c"] == 90
assert r["telemetry"]["temperature_limit"]["sensor"] == "Core 0"
'
done
# The limit names the sensor and its package, and CPUs only for a core's
# sensor: socket 1's Tctl on a two-socket EPYC (it stands for the whole
# socket), core 4 of package 1 on a two-socket Xeon (CPUs 3 and 7, of which
# 7 is offline in the tree). Each tree is hot from its first sample.
#   tree | sensor file | command | limit line | verdict line | report
while IFS='|' read -r tree file cmd line verdict py; do
  fixture "$tree"
  echo 70000 >"$tmp/root/$file"
  # shellcheck disable=SC2086
  KXSTRESS_SYSFS_ROOT="$tmp/root" "$kx" $cmd --cpus 0 --max-temp 60 --json "$tmp/named.json" >"$tmp/out" 2>&1
  code=$?
  [ "$code" -eq 6 ] || fail "$tree $cmd: exit $code, expected 6: $(tail -5 "$tmp/out")"
  grep -Fxq "$line" "$tmp/out" || fail "$tree $cmd: no line '$line': $(grep LIMIT "$tmp/out")"
  grep -Fxq "$verdict" "$tmp/out" || fail "$tree $cmd: no verdict '$verdict': $(tail -1 "$tmp/out")"
  check "$tmp/named.json" "t = r['telemetry']['temperature_limit']; assert $py, t"
done <<'CASES'
epyc-2s|sys/devices/pci0000:00/0000:00:19.3/hwmon/hwmon1/temp1_input|verify --rounds 1000|TEMPERATURE LIMIT  package 1 sensor Tctl at 70.0 C after 0.0 s (limit 60 C): stopped|kxstress: TEMPLIMIT BLINDED verify package 1 sensor Tctl reached 70.0 C (limit 60 C) after 0.0 s|t['sensor'] == 'Tctl' and t['package'] == 1 and t['cpu'] is None and t['cpus'] == []
epyc-2s|sys/devices/pci0000:00/0000:00:19.3/hwmon/hwmon1/temp1_input|screen -d 10s|TEMPERATURE LIMIT  package 1 sensor Tctl at 70.0 C after 0.0 s (limit 60 C): stopped|kxstress: TEMPLIMIT BLINDED screen package 1 sensor Tctl reached 70.0 C (limit 60 C) after 0.0 s|t['sensor'] == 'Tctl' and t['package'] == 1 and t['cpu'] is None
intel-2s|sys/devices/platform/coretemp.1/hwmon/hwmon2/temp6_input|run --duration 10s|TEMPERATURE LIMIT  package 1 sensor Core 4 (CPU 3) at 70.0 C after 0.0 s (limit 60 C): stopped|kxstress: TEMPLIMIT BLINDED run package 1 sensor Core 4 (cpu 3) reached 70.0 C (limit 60 C) after 0.0 s|t['sensor'] == 'Core 4' and t['package'] == 1 and t['cpu'] == 3 and t['cpus'] == [3]
CASES
# screen: a core's telemetry is its own time's, from the tree: the socket's
# Tctl as it rises, the clock the APERF/MPERF counts give (equal rates: the
# 3.7 GHz reference), no throttle counters on this tree (null, not 0).
fixture amd
run_advanced amd screen --cpus 0 --total 2s --json "$tmp/cores.json"
[ "$code" -eq 0 ] || [ "$code" -eq 5 ] || fail "screen on the amd tree: exit $code: $(tail -5 "$tmp/out")"
check "$tmp/cores.json" '
(c,) = r["cores"]
t = c["telemetry"]
assert t["samples"] >= 1 and t["sensor"] == "Tctl" and 52 <= t["max_temp_c"] <= 85, t
assert t["clock_source"] == "aperf_mperf" and t["min_clock_mhz"] == t["mean_clock_mhz"] == 3700, t
assert t["throttle"] is None and t["mce"] == 0 and t["dfr"] in (0, 1), t
'
for cmd in run verify screen; do
  for bad in 0 -5 abc 1000; do
    "$kx" $cmd --cpus 0 --max-temp "$bad" >/dev/null 2>&1
    code=$?
    [ "$code" -eq 2 ] || fail "$cmd --max-temp $bad: exit $code, expected 2"
  done
done
# Without a sensor the limit cannot hold: said on stderr, the run goes on.
"$kx" run --cpus 0 --duration 200ms --max-temp 90 >/dev/null 2>"$tmp/err"
if ! grep -q '^flags.* hypervisor' /proc/cpuinfo || [ -d /sys/class/hwmon ]; then :; else
  grep -q 'the limit cannot be enforced' "$tmp/err" || fail "no warning for --max-temp without sensors"
fi

# 6. AMD: a deferred error on CPU 1 and a corrected error on DIMM 1 of mc0,
#    through verify as well as run; k10temp's Tctl for every CPU.
fixture amd
run_advanced amd run --cpus 0 --duration 3s --json "$tmp/amd.json"
[ "$code" -eq 5 ] || fail "AMD errors: exit $code, expected 5: $(cat "$tmp/out")"
grep -q '^HARDWARE ERROR  CPU 1: 1 deferred error (DFR)$' "$tmp/out" || fail "DFR not named: $(cat "$tmp/out")"
grep -q '^HARDWARE ERROR  memory controller mc0 DIMM dimm1: 1 corrected error$' "$tmp/out" ||
  fail "DIMM not named: $(cat "$tmp/out")"
grep -q '^  DIMM dimm1 is in slot mc#0csrow#1channel#1$' "$tmp/out" || fail "DIMM slot not named: $(cat "$tmp/out")"
grep -Eq '^package 0: [0-9]+\.[0-9] W mean, [0-9]+\.[0-9] W highest over [0-9]+ s$' "$tmp/out" ||
  fail "package power not in the summary: $(cat "$tmp/out")"
# The verdict line's BLINDED (every run here reads a fixture tree) is not counted.
long=$(sed 's/^\(kxstress: [A-Z]*\) BLINDED /\1 /' "$tmp/out" | awk 'length > 80')
[ -z "$long" ] || fail "lines wider than 80 columns: $long"
check "$tmp/amd.json" '
e = sorted(r["hardware_errors"], key=lambda x: x["kind"])
assert e == [{"kind": "dfr", "cpu": 1, "broadcast": False, "controller": "", "dimm": "", "label": "", "count": 1},
             {"kind": "edac_ce", "cpu": None, "broadcast": False, "controller": "mc0", "dimm": "dimm1", "label": "mc#0csrow#1channel#1", "count": 1}], e
assert len({cpu[c]["max_temp_c"] for c in range(4)}) == 1 and cpu[0]["max_temp_c"] > 52
assert all(abs(cpu[c]["median_clock_mhz"] - 3700) < 0.5 for c in range(4))
assert {s["name"]: s["available"] for s in r["telemetry"]["sources"]}["thermal_throttle"] is False
watts = [p["watts"] for x in r["telemetry"]["samples"] for p in x["packages"] if p["watts"] is not None]
assert watts and max(watts) > 0 and all(0 <= w < 100 for w in watts), ("the wrap must not look like a huge draw", watts)
(p,) = r["telemetry"]["package_power"]
assert p["package"] == 0 and min(watts) - 0.1 <= p["mean_watts"] <= p["max_watts"] <= max(watts) + 0.1, (p, watts)
assert 1.5 <= p["seconds"] <= r["elapsed_seconds"] + 0.5, (p, r["elapsed_seconds"])  # within the run, however slow the build
'
# Errors counted before the command started are not new: verify passes.
KXSTRESS_SYSFS_ROOT="$tmp/root" "$kx" verify --cpus 0 --rounds 1 >"$tmp/out" 2>&1 || fail "verify after old errors: $(cat "$tmp/out")"
fixture amd
# 20 rounds take seconds (2 to 7 s here); the errors arrive within 1 s.
run_advanced amd verify --cpus 0 --rounds 20 --json "$tmp/amdv.json"
[ "$code" -eq 5 ] || fail "verify while errors arrive: exit $code, expected 5: $(tail -3 "$tmp/out")"
check "$tmp/amdv.json" 'assert r["command"] == "verify" and {e["kind"] for e in r["hardware_errors"]} == {"dfr", "edac_ce"}'

# screen has the same telemetry: the deferred and memory errors that arrive
# while a core is under test fail it with 5.
fixture amd
run_advanced amd screen --cpus 0 -d 3s --json "$tmp/amds.json"
[ "$code" -eq 5 ] || fail "screen with AMD errors: exit $code, expected 5: $(tail -5 "$tmp/out")"
grep -q '^HARDWARE ERROR  CPU 1: 1 deferred error (DFR)$' "$tmp/out" || fail "screen: DFR not named: $(cat "$tmp/out")"
check "$tmp/amds.json" '
assert r["command"] == "screen" and {e["kind"] for e in r["hardware_errors"]} == {"dfr", "edac_ce"}, r["hardware_errors"]
assert r["telemetry"]["samples"] and len(r["telemetry"]["cpus"]) == 4
'

# 7. A word of the memory check reads back wrong while EDAC counts a
#    corrected error on DIMM 1: EDAC maps no addresses, so the failure names
#    the DIMMs whose counters rose, and says so when none did.
if [ -n "$kx_inject" ]; then
  plain=$kx
  kx=$kx_inject
  export KXSTRESS_INJECT="cpu=0,check=memory,op=1000,bit=9"
  fixture amd
  # The memory check alone, 1000 rounds: seconds, past the error's arrival.
  run_advanced amd verify --cpus 0 --check memory --rounds 1000 --retest 0 --json "$tmp/dimm.json"
  [ "$code" -eq 1 ] || fail "memory fault with EDAC errors: exit $code, expected 1: $(tail -5 "$tmp/out")"
  grep -q '^  EDAC counted errors on DIMM dimm1 of mc0 (slot mc#0csrow#1channel#1, 1 corrected) during the run$' \
    "$tmp/out" || fail "memory failure does not name the DIMM: $(cat "$tmp/out")"
  check "$tmp/dimm.json" '
memory = [f for f in r["failures"] if f["workload"] == "memory"]
assert memory, r["failures"]
for f in memory:
  assert f["dimms"] == [{"controller": "mc0", "dimm": "dimm1", "label": "mc#0csrow#1channel#1", "kind": "edac_ce", "count": 1}], f
assert all(g["dimms"] is None for g in r["failures"] if g["workload"] != "memory")
'
  fixture amd
  KXSTRESS_SYSFS_ROOT="$tmp/root" "$kx" verify --cpus 0 --check memory --rounds 1 --retest 0 --json "$tmp/dimm0.json" \
    >"$tmp/out" 2>&1
  grep -q '^  no DIMM named: EDAC counted no error on a DIMM during the run$' "$tmp/out" ||
    fail "memory failure without EDAC errors: $(cat "$tmp/out")"
  check "$tmp/dimm0.json" '(f,) = r["failures"]; assert f["dimms"] == [], f'
  unset KXSTRESS_INJECT
  kx=$plain
fi

# 8. Counts that must survive the run: a deferred error on a CPU that then
#    goes offline, and EDAC counters reset to 0 that then count 3 new errors.
#    Each is counted sample by sample, said in a warning, and fails the run.
fixture epyc-2s
run_advanced cpu-leaves run --cpus 0-1 --duration 4s --json "$tmp/leave.json"
[ "$code" -eq 5 ] || fail "a DFR on a CPU that left: exit $code, expected 5: $(cat "$tmp/out")"
grep -q '^HARDWARE ERROR  CPU 5: 1 deferred error (DFR)$' "$tmp/out" || fail "the CPU that left: $(cat "$tmp/out")"
grep -Eq '^warning: CPU 5 went offline at [0-9.]+ s: not monitored from then on' "$tmp/out" ||
  fail "no warning for the CPU that left: $(cat "$tmp/out")"
check "$tmp/leave.json" '
assert r["hardware_errors"] == [{"kind": "dfr", "cpu": 5, "broadcast": False, "controller": "", "dimm": "", "label": "", "count": 1}], r["hardware_errors"]
assert cpu[5]["online"] is False and cpu[5]["dfr"] == 1 and 0 < cpu[5]["offline_at_seconds"] < 4, cpu[5]
assert cpu[4]["online"] is True and cpu[4]["offline_at_seconds"] is None
assert all(x["new_throttle"] is None for x in r["telemetry"]["samples"]), "EPYC has no throttle counters: unknown"
'
fixture intel-2s
for f in ce_count dimm0/dimm_ce_count csrow0/ce_count; do echo 5 >"$tmp/root/sys/devices/system/edac/mc/mc0/$f"; done
run_advanced edac-reset run --cpus 0-1 --duration 4s --json "$tmp/reset.json" --prometheus "$tmp/reset.prom"
[ "$code" -eq 5 ] || fail "EDAC errors after a reset: exit $code, expected 5: $(cat "$tmp/out")"
grep -q '^HARDWARE ERROR  memory controller mc0 DIMM dimm0: 3 corrected errors$' "$tmp/out" ||
  fail "the errors after the reset: $(cat "$tmp/out")"
grep -Eq '^warning: EDAC mc0 dimm0 ce_count fell from 5 to 0 at [0-9.]+ s: taken as a reset' "$tmp/out" ||
  fail "no warning for the reset: $(cat "$tmp/out")"
check "$tmp/reset.json" '
e = r["hardware_errors"]
assert [(x["kind"], x["controller"], x["dimm"], x["count"]) for x in e] == [("edac_ce", "mc0", "dimm0", 3)], e
m = {(x["controller"], x["dimm"]): x["ce"] for x in r["telemetry"]["memory_errors"]}
assert m[("mc0", "")] == 3 and m[("mc0", "dimm0")] == 3 and m[("mc0", "dimm1")] == 0 and m[("mc1", "dimm0")] == 0, m
assert [p["package"] for p in r["telemetry"]["package_temperatures"]] == [0, 1]
'
for line in 'kxstress_memory_errors_total{command="run",controller="mc0",dimm="dimm0",label="CPU_SrcID#0_MC#0_Chan#0_DIMM#0",kind="ce"} 3' \
  'kxstress_memory_errors_total{command="run",controller="mc1",dimm="dimm1",label="CPU_SrcID#1_MC#0_Chan#1_DIMM#0",kind="ue"} 0' \
  'kxstress_package_temperature_max_celsius{command="run",package="1"} 41.0'; do
  grep -Fxq "$line" "$tmp/reset.prom" || fail "metrics without '$line': $(grep -v '^#' "$tmp/reset.prom" | tail -20)"
done
grep -q '^kxstress_memory_power_mean_watts{command="run",package="0"} ' "$tmp/reset.prom" ||
  fail "no memory power metric: $(grep power "$tmp/reset.prom")"

if [ "$failures" -ne 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "all telemetry checks passed"
