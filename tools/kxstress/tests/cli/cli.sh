#!/bin/sh
# Drives the real kxstress binary: every error path answers with its exit code
# and one line, every workload runs, the JSON report validates against its
# schema and matches what the kernel says about the machine, the report file
# is checked before a run and replaced whole, the CPU affinity is honoured,
# the terminal output fits, and SIGINT stops a run that still prints its
# summary.
#   cli.sh KXSTRESS SCHEMA
set -u
kx=$1
schema=$2
here=$(dirname "$0")
tmp=$(mktemp -d)
bg=
trap '[ -n "$bg" ] && kill "$bg" 2>/dev/null; rm -rf "$tmp"' EXIT
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# The CPUs this process may run on, from the kernel (not from kxstress).
allowed=$(python3 -c 'import os; print(" ".join(map(str, sorted(os.sched_getaffinity(0)))))')
set -- $allowed
cpu_a=$1
cpu_b=${2:-}
ncpus=$#
pair=$cpu_a${cpu_b:+,$cpu_b}
eval "cpu_last=\${$#}" # the background run's, away from the timed short run on cpu_a

# A report to stdout must be nothing but JSON, also once a run is long enough
# for the plain status line (every 10 s); started first, checked at the end.
"$kx" run --duration 10500ms --cpus "$cpu_last" --workload sse2 --json - >"$tmp/long.json" 2>"$tmp/long.err" &
bg=$!

# expect CODE ARGS...: exit code CODE; for usage and resource errors exactly
# one line on stderr, starting with "kxstress:".
expect() {
  want=$1
  shift
  "$kx" "$@" >"$tmp/out" 2>"$tmp/err"
  got=$?
  [ "$got" -eq "$want" ] || fail "kxstress $*: exit $got, expected $want: $(cat "$tmp/err")"
  if [ "$want" -eq 2 ] || [ "$want" -eq 3 ]; then
    lines=$(wc -l <"$tmp/err")
    [ "$lines" -eq 1 ] || fail "kxstress $*: $lines lines on stderr, expected 1"
    grep -q '^kxstress: ' "$tmp/err" || fail "kxstress $*: message not prefixed: $(cat "$tmp/err")"
  fi
}

# says TEXT: the last command's stderr holds TEXT.
says() {
  grep -qF -- "$1" "$tmp/err" || fail "expected '$1' in: $(cat "$tmp/err")"
}

# Usage errors: exit 2.
expect 2
expect 2 frobnicate
says "unknown command 'frobnicate'"
expect 2 runn
says "unknown command 'runn'"
expect 2 --bogus
says "unknown option '--bogus'"
expect 2 run --workload foo
expect 2 run --duration -5s
expect 2 run --duration 1x
expect 2 run --duration 1h30
expect 2 run --memory 12Q
expect 2 run --memory -1G
expect 2 run --cpus 99999
expect 2 run --cpus 3-1
expect 2 run --pattern zigzag
expect 2 run --verify-interval 1ms
expect 2 run --load hot
says "unknown load 'hot'"
expect 2 verify --rounds 0
expect 2 run --no-such-option
# The option errors are in kxstress's words, not CLI11's.
expect 2 run --max-temp 200
says "--max-temp: must be from 1 to 150 degrees Celsius, not 200"
expect 2 run --retest -1
says "--retest takes a whole number of 0 or more, not '-1'"
expect 2 screen --smt 3
says "--smt: must be each, 1 or 2, not '3'"
for words in "Could not convert" "not in range" "1.000000"; do
  for args in "run --max-temp 200" "run --retest -1" "screen --smt 3" "verify --rounds x"; do
    "$kx" $args 2>&1 | grep -qF "$words" && fail "kxstress $args speaks CLI11: $("$kx" $args 2>&1)"
  done
done
# CLI11's own sentences never reach the operator: each mistake is named by
# its option (or argument) and what that takes. ARGS | TEXT, one a line.
while IFS='|' read -r args text; do
  # shellcheck disable=SC2086
  eval "expect 2 $args"
  says "$text"
  for words in "not in range" "was not expected" "were not expected" "is required" "At Most" "required but" \
    " missing" "Could not convert" "excludes" "A subcommand" "flag override"; do
    grep -qF "$words" "$tmp/err" && fail "kxstress $args speaks CLI11: $(cat "$tmp/err")"
  done
done <<'CASES'
verify --seed 99999999999 |--seed: takes a whole number from 0 to 1073741824, not '99999999999'
verify --seed x |--seed: takes a whole number from 0 to 1073741824, not 'x'
verify nosuch |verify does not take 'nosuch': it takes options only
verify --check avx2 nosuch --check |--check takes NAME, and none was given
info extra words |info does not take 'extra words'
merge |merge needs REPORT: report files, or directories of *.json reports
plot |plot needs SERIES: the series file
plot series.jsonl report.json more -o x.html |plot does not take 'more': it takes options and SERIES REPORT
plot series.jsonl |plot needs -o/--html FILE
run --cpus $cpu_a --cpus $cpu_a --duration 100ms |--cpus is given 2 times; it takes one CPUS
verify --quick --rounds 2 |--rounds cannot go with --quick
run --cpus $cpu_a --duration 100ms -m '' |--memory takes SIZE, not an empty value
verify --cpus $cpu_a --rounds 1 -m '' |--memory takes SIZE, not an empty value
screen --cpus $cpu_a --duration 100ms -m '' |--memory takes SIZE, not an empty value
run --cpus $cpu_a --duration 100ms --retest '' |--retest takes N, not an empty value
verify --cpus $cpu_a --rounds 1 --retest '' |--retest takes N, not an empty value
screen --cpus $cpu_a --duration 100ms --retest '' |--retest takes N, not an empty value
screen --cpus $cpu_a --duration 100ms --conditions '' |--conditions takes LIST, not an empty value
screen --cpus $cpu_a --duration 100ms --state '' |--state takes FILE, not an empty value
run --cpus $cpu_a --duration '' |--duration takes DURATION, not an empty value
merge '' |an empty REPORT names nothing
verify --cpus $cpu_a --rounds 1 --prometheus - |--prometheus: takes a file name, not -
run --cpus $cpu_a --duration 100ms --prometheus '' |--prometheus: FILE is empty
|kxstress needs a command (info, run, verify, merge, screen, plot, completion)
verify --cpus $cpu_a --quick=2 |--quick is a flag: it takes no value
run --cpus $cpu_a --duration 100ms --no-verify=3 |--no-verify is a flag: it takes no value
screen --status=x |--status is a flag: it takes no value
CASES
[ -e ./- ] && rm -f ./- && fail "--prometheus - wrote a file named -"
"$kx" verify --help >"$tmp/out" 2>&1
grep -q -- '--seed N  ' "$tmp/out" || fail "verify --help shows --seed as: $(grep -- --seed "$tmp/out")"
grep -qF 'INT in [' "$tmp/out" && fail "verify --help speaks CLI11: $(grep -F 'INT in [' "$tmp/out")"
# The memory check's size from the environment: a bad one names the variable.
KXSTRESS_MEMORY=abc "$kx" verify --cpus "$cpu_a" --rounds 1 >"$tmp/out" 2>"$tmp/err"
code=$?
[ "$code" -eq 2 ] || fail "KXSTRESS_MEMORY=abc: exit $code, expected 2"
says "KXSTRESS_MEMORY=abc: malformed size 'abc'"
# plot given a report where the series goes says so.
"$kx" info --json "$tmp/plot-report.json" >/dev/null 2>&1
expect 2 plot "$tmp/plot-report.json" -o "$tmp/plot.html"
says "is a report (--json), not a series (--series): give the series first, then the report"

# Durations take decimals, to the millisecond.
expect 0 run --workload sse2 --cpus "$cpu_a" --duration 0.3s --no-verify --json "$tmp/decimal.json"
python3 -c 'import json,sys; sys.exit(json.load(open(sys.argv[1]))["settings"]["duration_ms"] != 300)' "$tmp/decimal.json" ||
  fail "--duration 0.3s is not 300 ms"
expect 2 run --duration 1.5ms
says "finer than a millisecond"
# --memory sizes the memory check whatever the workloads: too much is a
# resource problem, a size that fits is the check's buffer per thread.
expect 3 run --workload sse2 -m 1T --duration 100ms
says "1 TiB is more than the"
expect 0 run --workload sse2 -m 4M --duration 300ms --cpus "$cpu_a"
grep -q "^  memory check 4 MiB per thread, checked against references" "$tmp/out" ||
  fail "-m with a vector workload: $(sed -n 2p "$tmp/out")"
# --pattern means nothing to a vector workload: refused, not ignored.
expect 2 run --workload sse2 --pattern random --duration 100ms
says "--pattern applies to the generic workload only"
for cmd in info run verify; do
  expect 2 $cmd --json ""
done
# Resource problems: exit 3. Memory for two threads of 2^64 - 2^40 bytes
# each is named as too much, not as a product that wrapped.
expect 3 run --workload generic --memory 1000T --duration 1s --cpus "$cpu_a"
if [ -n "$cpu_b" ]; then
  expect 3 run --workload generic --memory 16777215T --duration 1s --cpus "$pair"
  says "2 threads x 16384.0 PiB is more than a 64-bit machine can address"
fi
# Help and version.
expect 0 --help
expect 0 run --help
grep -q -- '--json FILE' "$tmp/out" || fail "run --help does not say FILE: $(grep -- --json "$tmp/out")"
expect 0 --version
grep -q '^kxstress [0-9]' "$tmp/out" || fail "--version printed: $(cat "$tmp/out")"
expect 0 info

# No CPUs found: exit 3 with the reason, never a pass (also with the generic
# run, which divides its memory by the number of threads).
for env in HWLOC_XMLFILE=/dev/null HWLOC_COMPONENTS=stop; do
  for args in "run --duration 100ms" "run --duration 100ms --workload generic" "verify --rounds 1" "info"; do
    env "$env" "$kx" $args >"$tmp/out" 2>"$tmp/err"
    code=$?
    [ "$code" -eq 3 ] || fail "$env kxstress $args: exit $code, expected 3"
    grep -q '^kxstress: no CPUs found (.*)$' "$tmp/err" || fail "$env kxstress $args: $(cat "$tmp/err")"
  done
done

# The report's path is checked before the run, with the reason named; a
# read-only file is refused even as root, and left as it was.
mkdir "$tmp/reports" "$tmp/locked"
echo old >"$tmp/reports/ro.json"
chmod 0444 "$tmp/reports/ro.json"
chmod 0555 "$tmp/locked"
check_path() { # PATH REASON
  expect 3 run --duration 2s --cpus "$cpu_a" --json "$1"
  says "cannot write the report to '$1': $2"
  ! grep -q 'run PASSED' "$tmp/out" || fail "--json $1: the run went ahead"
}
check_path /nonexistent-dir/report.json "No such file or directory"
check_path "$tmp/reports" "is a directory"
check_path /dev/full "is not a regular file"
check_path "$tmp/reports/ro.json" "is read-only"
[ "$(cat "$tmp/reports/ro.json")" = old ] || fail "the read-only report was changed"
if [ "$(id -u)" -ne 0 ]; then
  check_path "$tmp/locked/report.json" "Permission denied"
fi

# A report replaces the old file whole, by rename: a hard link to the old one
# keeps the old content, no temporary file stays behind, and a report whose
# directory goes away during the run is named as lost.
echo old >"$tmp/reports/r.json"
ln "$tmp/reports/r.json" "$tmp/old-link"
expect 0 run --duration 200ms --cpus "$cpu_a" --json "$tmp/reports/r.json"
[ "$(cat "$tmp/old-link")" = old ] || fail "the old report was overwritten in place, not replaced"
[ "$(ls -A "$tmp/reports")" = "$(printf 'r.json\nro.json')" ] || fail "left in the directory: $(ls -A "$tmp/reports")"
python3 -c 'import json,sys; json.load(open(sys.argv[1]))' "$tmp/reports/r.json" || fail "the new report is not JSON"
mkdir "$tmp/gone"
"$kx" run --duration 1s --cpus "$cpu_a" --json "$tmp/gone/r.json" >"$tmp/out" 2>"$tmp/err" &
pid=$!
sleep 0.3
rm -rf "$tmp/gone"
wait "$pid"
code=$?
[ "$code" -eq 3 ] || fail "report directory removed during the run: exit $code, expected 3"
says "cannot write the report to '$tmp/gone/r.json': No such file or directory"

# A file name of 250 bytes (the limit is 255) takes every file kxstress
# writes: the temporary file beside it has a short name of its own, and the
# screening's lock (NAME.lock) fits too. Nothing else stays behind.
long=$(python3 -c 'print("r" * 250)')
mkdir "$tmp/long"
for args in "info --json $tmp/long/$long" "verify --cpus $cpu_a --rounds 1 --prometheus $tmp/long/$long" \
  "run --cpus $cpu_a --duration 200ms --series $tmp/long/$long" \
  "screen --cpus $cpu_a --duration 100ms --state $tmp/long/$long"; do
  rm -f "$tmp/long/$long" "$tmp/long/$long.lock"
  # shellcheck disable=SC2086
  expect 0 $args
  [ -s "$tmp/long/$long" ] || fail "kxstress $args: no file of a 250-byte name"
  left=$(ls -A "$tmp/long" | grep -vxF -e "$long" -e "$long.lock")
  [ -z "$left" ] || fail "kxstress $args left behind: $left"
done
# At the limit itself, 255 bytes, the screening's lock takes a shorter
# name of its own (the state's cut short, with a hash), and still locks.
longest=$(python3 -c 'print("s" * 255)')
expect 0 screen --cpus "$cpu_a" --duration 100ms --state "$tmp/long/$longest"
[ -s "$tmp/long/$longest" ] || fail "no state of a 255-byte name"
ls "$tmp/long" | grep -q '^s*-[0-9a-f]\{16\}\.lock$' || fail "no lock for a 255-byte state: $(ls "$tmp/long")"

# The CPU affinity: "all" is the allowed set, a CPU outside it a usage error
# that names the set.
if [ "$ncpus" -ge 2 ]; then
  for cmd in "run --duration 100ms" "verify --rounds 1"; do
    taskset -c "$cpu_b" "$kx" $cmd --cpus all --json "$tmp/aff.json" >/dev/null 2>&1 || fail "taskset $cmd failed"
    got=$(python3 -c 'import json,sys; print(",".join(str(t["cpu"]) for t in json.load(open(sys.argv[1]))["threads"]))' \
      "$tmp/aff.json")
    [ "$got" = "$cpu_b" ] || fail "taskset -c $cpu_b kxstress $cmd --cpus all ran on CPUs $got"
    taskset -c "$cpu_b" "$kx" $cmd --cpus "$cpu_a" >"$tmp/out" 2>"$tmp/err"
    code=$?
    [ "$code" -eq 2 ] || fail "taskset -c $cpu_b kxstress $cmd --cpus $cpu_a: exit $code, expected 2"
    says "CPU $cpu_a is outside this process's CPU affinity (allowed: $cpu_b)"
  done
else
  echo "skipped: the CPU affinity checks need 2 allowed CPUs, this process has $ncpus"
fi

# A short real run of each workload the machine supports, on one CPU; the
# counts in the singular.
for w in $("$kx" info | awk '$2 == "supported" { print $1 }'); do
  memory=
  [ "$w" = generic ] && memory="--memory 4M"
  expect 0 run --workload "$w" --cpus "$cpu_a" --duration 300ms $memory
  grep -q "^kxstress run: $w on 1 CPU for 300ms" "$tmp/out" || fail "workload $w: $(head -1 "$tmp/out")"
  grep -q 'run PASSED: 1 thread, ' "$tmp/out" || fail "workload $w: no PASSED summary"
done

# run checks by default; --no-verify runs unchecked and its verdict says so.
expect 0 run --workload sse2 --cpus "$cpu_a" --duration 300ms --json "$tmp/default.json"
tail -n 1 "$tmp/out" | grep -q '^kxstress: PASS run 1 CPU ' || fail "default run verdict: $(tail -n 1 "$tmp/out")"
python3 -c 'import json,sys; r=json.load(open(sys.argv[1])); t=r["threads"][0]
sys.exit(not (r["settings"]["verify"] and t["checks_passed"] >= 1 and r["references"]))' "$tmp/default.json" ||
  fail "run without --verify did not check: $(grep -o '"checks_passed": [0-9]*' "$tmp/default.json")"
expect 0 run --workload sse2 --cpus "$cpu_a" --duration 300ms --no-verify --json "$tmp/unchecked.json"
tail -n 1 "$tmp/out" | grep -q '^kxstress: PASS run, not checked: 1 CPU ' ||
  fail "--no-verify verdict: $(tail -n 1 "$tmp/out")"
grep -q 'run PASSED, not checked: 1 thread' "$tmp/out" || fail "--no-verify summary: $(cat "$tmp/out")"
python3 -c 'import json,sys; r=json.load(open(sys.argv[1])); t=r["threads"][0]
sys.exit(bool(r["settings"]["verify"] or t["checks_passed"] or r["references"]))' "$tmp/unchecked.json" ||
  fail "--no-verify still checked"

# A thread that shares its CPU with a busy process gets about half of it:
# the summary and the report warn (under 90%).
python3 -c 'import os; os.sched_setaffinity(0, {int(os.sys.argv[1])})
while True: pass' "$cpu_a" &
hog=$!
expect 0 run --workload sse2 --cpus "$cpu_a" --duration 2s --json "$tmp/shared.json"
kill "$hog"
wait "$hog" 2>/dev/null
grep -q "^warning: CPU $cpu_a got [0-9]*% of its time (under 90%)" "$tmp/out" ||
  fail "no warning for a shared CPU: $(grep -A2 ' CPU pkg' "$tmp/out")"
python3 -c 'import json,sys; w=json.load(open(sys.argv[1]))["warnings"]
sys.exit(not (len(w) == 1 and w[0]["kind"] == "cpu_share" and w[0]["cpu"] == int(sys.argv[2]) and w[0]["cpu_share"] < 0.9))' \
  "$tmp/shared.json" "$cpu_a" || fail "report warnings for a shared CPU: $(grep -A8 '"warnings"' "$tmp/shared.json")"
expect 0 run --workload all --duration 1s --verify --verify-interval 200ms --memory 4M --cpus "$pair"
long=$(awk 'length > 80' "$tmp/out")
[ -z "$long" ] || fail "summary lines wider than 80 columns: $long"

# An interval longer than the run, up to 2^64 - 1 ms, checks at the start and
# at most once more at the end (a slow first check may outlast the run; the
# interval once wrapped negative and checked without pause).
expect 0 run --verify --verify-interval 18446744073709551615ms --duration 300ms --cpus "$cpu_a" --json "$tmp/iv.json"
python3 -c 'import json,sys; t=json.load(open(sys.argv[1]))["threads"][0]; sys.exit(not 1 <= t["checks_passed"] <= 2)' \
  "$tmp/iv.json" || fail "--verify-interval 2^64-1 ms: $(grep -o '"checks_passed": [0-9]*' "$tmp/iv.json")"

# --duration 1ms takes about 1 ms and the start of one thread, not a 50 ms
# poll of the controller: the best of three runs stays below 45 ms.
best=1
for i in 1 2 3; do
  "$kx" run --duration 1ms --no-verify --cpus "$cpu_a" --workload sse2 --json "$tmp/short.json" >/dev/null 2>&1
  best=$(python3 -c 'import json,sys; print(min(float(sys.argv[2]), json.load(open(sys.argv[1]))["elapsed_seconds"]))' \
    "$tmp/short.json" "$best")
done
python3 -c 'import sys; sys.exit(float(sys.argv[1]) >= 0.045)' "$best" || fail "--duration 1ms took $best s"

# -w all on 4 CPUs, unchecked (the rotation alone): the thread that starts with avx2 also lists avx (a
# substring test once took "avx" for listed). Each thread lists every
# workload it ran once, with a result for each.
if [ "$ncpus" -ge 4 ]; then
  set -- $allowed
  expect 0 run --workload all --duration 1s --no-verify --verify-interval 100ms --memory 4M --cpus "$1,$2,$3,$4" \
    --json "$tmp/all.json"
  python3 - "$tmp/all.json" <<'PY' || fail "workloads of -w all"
import json, sys
r = json.load(open(sys.argv[1]))
rotation = r["settings"]["workloads"]
for t in r["threads"]:
    names = t["workloads"] if isinstance(t["workloads"], list) else t["workloads"].split(",")
    assert sorted(names) == sorted(rotation), "CPU %d lists %s, ran %s" % (t["cpu"], names, rotation)
    assert sorted(t["results"]) == sorted(rotation), "CPU %d results %s" % (t["cpu"], t["results"])
PY
else
  echo "skipped: -w all with avx2 before avx needs 4 allowed CPUs, this process has $ncpus"
fi

# The JSON report of each command, to a file and to stdout, against the
# schema and against what the kernel and the firmware say.
before=$(date -u +%Y-%m-%dT%H:%M:%S)
expect 0 run --duration 500ms --verify --verify-interval 200ms --workload generic --memory 4M --pattern random \
  --cpus "$pair" --json "$tmp/run.json"
expect 0 verify --rounds 2 --cpus "$pair" --json -
cp "$tmp/out" "$tmp/verify.json"
expect 0 info --json "$tmp/info.json"
expect 0 run --duration 300ms --json "$tmp/all-cpus.json"
expect 0 run --duration 500ms --load checks --memory 4M --cpus "$pair" --json "$tmp/checks-load.json"
after=$(date -u +%Y-%m-%dT%H:%M:%S.999Z)
for report in run verify info all-cpus checks-load; do
  python3 - "$schema" "$tmp/$report.json" "$report" "$pair" "$allowed" "$before" "$after" <<'PY' ||
import json, os, re, socket, sys, jsonschema
schema_path, path, kind, pair, allowed, before, after = sys.argv[1:]
schema = json.load(open(schema_path))
r = json.load(open(path))
errors = list(jsonschema.Draft202012Validator(schema).iter_errors(r))
for e in errors[:5]:
    print("  at /%s: %s" % ("/".join(map(str, e.path)), e.message))
assert not errors, "schema violations"
assert r["version"] == 2 and r["command"] == ("info" if kind == "info" else "verify" if kind == "verify" else "run")
assert r["passed"] and r["exit_code"] == 0 and r["verdict"] == "PASSED", "a passing run must say so"

# The host, from the kernel and os-release.
assert r["host"]["hostname"] == socket.gethostname(), r["host"]
assert r["host"]["kernel"] == os.uname().release, r["host"]
pretty = ""
for line in open("/etc/os-release"):
    if line.startswith("PRETTY_NAME="):
        import shlex
        pretty = shlex.split(line.split("=", 1)[1])[0] if line.split("=", 1)[1].strip() else ""
assert r["host"]["os"] == (pretty or "Linux"), r["host"]
# Counts of a telemetry source that could not be read are unknown (null),
# never 0; the kernel says whether /proc/interrupts has the MCE line.
t = r["telemetry"]
if kind != "info" and t.get("cpus"):
    has_mce_line = any(l.split()[0] in ("MCE:", "DFR:") for l in open("/proc/interrupts") if l.split())
    up = {s["name"]: s["available"] for s in t["sources"]}
    assert has_mce_line or not up.get("machine_checks"), (up, has_mce_line)
    for c in t["cpus"]:
        if not up.get("machine_checks"):
            assert c["mce"] is None and c["dfr"] is None and c["thermal_interrupts"] is None, c
        if not up.get("thermal_throttle"):
            assert c["throttle_events"] is None, c
# Times: UTC, in order, within the test's own clock.
assert before <= r["started_at"] <= r["ended_at"] <= after, (before, r["started_at"], r["ended_at"], after)

# The processor, from /proc/cpuinfo (the first CPU's block).
info = {}
for line in open("/proc/cpuinfo"):
    if not line.strip():
        break
    k, _, v = line.partition(":")
    info[k.strip()] = v.strip()
cpu = r["machine"]["cpu"]
assert cpu["vendor"] == info["vendor_id"], cpu
assert (cpu["family"], cpu["model"], cpu["stepping"]) == (int(info["cpu family"]), int(info["model"]), int(info["stepping"])), cpu
if "microcode" in info:
    assert int(cpu["microcode"], 16) == int(info["microcode"], 16), cpu
# The firmware's identity where readable (the serial: root only).
for key, name in (("vendor", "sys_vendor"), ("product", "product_name"), ("serial", "product_serial")):
    try:
        want = open("/sys/class/dmi/id/" + name).read().strip()
    except OSError:
        want = ""
    assert r["machine"]["dmi"][key] == want, (key, r["machine"]["dmi"][key], want)
assert r["machine"]["allowed_cpus"] == [int(c) for c in allowed.split()], r["machine"]["allowed_cpus"]

# Every setting chosen, and one thread per selected CPU, placed.
s = r["settings"]
cpus = [int(c) for c in pair.split(",")]
if kind == "run":
    assert s["cpus"] == cpus and s["workloads"] == ["generic"], s
    assert s["duration_ms"] == 500 and s["verify"] and s["verify_interval_ms"] == 200 and s["rounds"] is None, s
    assert s["pattern"] == "random" and s["memory_bytes"] == 4 << 20, s
    assert s["load"] == "stress" and 0 < r["judged_fraction"] < 1, (s, r["judged_fraction"])
    assert r["references"], "checked runs name their references"
    # A thread whose first check outlasts the run (slow sanitizer builds) ran nothing.
    for t in r["threads"]:
        assert t["workloads"] == (["generic"] if t["runs"] else []) and list(t["results"]) == t["workloads"], t
        for text in t["results"].values():
            assert re.fullmatch("0x[0-9a-f]{16}", text), t["results"]
elif kind == "verify":
    assert s["cpus"] == cpus and s["rounds"] == 2 and s["verify"] and s["verify_interval_ms"] is None, s
    assert r["references"], "verify names its references"
    assert s["load"] == "checks" and r["judged_fraction"] is not None, (s, r["judged_fraction"])
elif kind == "info":
    assert r["threads"] == [] and r["failures"] == [] and s["cpus"] == [], r
    assert s["load"] == "" and r["judged_fraction"] is None, (s, r["judged_fraction"])
elif kind == "checks-load":
    # No library run: every thread ran checks back to back, and most of its
    # time was inside them (only the gaps between passes are not).
    assert s["cpus"] == cpus and s["load"] == "checks" and s["verify"], s
    for t in r["threads"]:
        assert t["results"] == {} and t["checks_passed"] > 0, t
        assert 0 < t["judged_seconds"] <= t["wall_seconds"], t
    assert r["judged_fraction"] > 0.5, r["judged_fraction"]
else:
    assert s["cpus"] == [int(c) for c in allowed.split()], s
if kind != "info":
    assert [t["cpu"] for t in r["threads"]] == s["cpus"], "one thread per CPU"
    placed = {c["cpu"]: c for c in r["machine"]["cpus"]}
    for t in r["threads"]:
        for key in ("package", "core", "smt_sibling", "core_type"):
            assert t[key] == placed[t["cpu"]][key], (key, t)
PY
  fail "report $report"
done

# info lists the catalogue: every check once, supported exactly when no
# reason is given, and a verify report's references name every supported
# check that is pinned (and the warm-up answers), no more.
python3 - "$tmp/info.json" "$tmp/verify.json" <<'PY' || fail "the catalogue in info and verify"
import json, sys
info, verify = json.load(open(sys.argv[1])), json.load(open(sys.argv[2]))
checks = info["checks"]
names = [c["name"] for c in checks]
assert len(names) == len(set(names)) and names, names
for c in checks:
    assert c["supported"] == (c["reason"] == ""), c
    assert c["references"] in ("model", "vendor", "agreement") and c["seeds"] >= 16, c
units = {c["unit"] for c in checks if c["supported"]}
assert {"fp32-vector", "fp64", "memory"} <= units, units
supported = {c["name"]: c["references"] for c in checks if c["supported"]}
ran = {n: v for n, v in verify["references"].items() if not n.startswith("warmup-")}
assert set(supported) == set(ran), (supported, ran)
for name, value in ran.items():
    assert (value == "agreement") == (supported[name] == "agreement"), (name, value)
PY

# On a terminal of 40 columns: the status line is cut to the width, counts
# rounds (each thread's, not their sum) and is cleared before the summary;
# verify shows its progress too.
python3 "$here/tty_run.py" 40 "$tmp/tty-run" "$kx" run --duration 1500ms --verify --verify-interval 200ms \
  --cpus "$pair" || fail "run on a terminal failed"
python3 "$here/tty_run.py" 40 "$tmp/tty-verify" "$kx" verify --rounds 3 --cpus "$pair" || fail "verify on a terminal failed"
python3 - "$tmp/tty-run" "$tmp/tty-verify" <<'PY' || fail "terminal output"
import re, sys

def screen(raw):
    """The lines a terminal ends up showing: a carriage return moves back to column 0."""
    out = []
    for line in raw.decode().replace("\r\n", "\n").split("\n"):
        row = ""
        for i, part in enumerate(line.split("\r")):
            row = part + row[len(part):] if i else part
        out.append(row.rstrip())
    return out

run = open(sys.argv[1], "rb").read()
draws = [d for d in run.decode().replace("\r\n", "\n").split("\r") if " left, " in d]
assert draws, "no status line on the terminal"
for d in draws:
    assert len(d.split("\n")[0]) < 40, "status line wider than the terminal: %r" % d
shown = screen(run)
assert not any(" left, " in l for l in shown), "status line left on screen: %s" % [l for l in shown if " left, " in l]
assert any(l.startswith(" CPU") for l in shown), "no summary"
# The widest status of 40 columns still shows the rounds: "  1.4 s, 0s left, 7 check rounds, ..."
rounds = [int(m.group(1)) for d in draws for m in [re.search(r"(\d+) check round", d)] if m]
checks = [int(l.split()[-2]) for l in shown if re.match(r"\s+\d+\s+\d+\s+\d+ ", l)]
assert rounds and checks, (rounds, checks)
assert max(rounds) <= min(checks), "status counted %d rounds, threads did %s" % (max(rounds), checks)

verify = open(sys.argv[2], "rb").read().decode()
assert "round 3 of 3 done" in verify, "verify shows no progress: %r" % verify[:300]
assert not any("done on" in l for l in screen(verify.encode())), "verify progress left on screen"
PY

# Ctrl-C (SIGINT) or SIGTERM: a run until interrupted stops, still prints its
# summary and exits 4.
expect_stopped_by() {
  "$kx" run --duration 0 --cpus "$2" >"$tmp/sig.out" 2>&1 &
  pid=$!
  sleep 1
  kill -"$1" "$pid"
  wait "$pid"
  code=$?
  [ "$code" -eq 4 ] || fail "after SIG$1: exit $code, expected 4"
  grep -q 'run INTERRUPTED' "$tmp/sig.out" || fail "after SIG$1: no summary: $(cat "$tmp/sig.out")"
  grep -q 'until interrupted' "$tmp/sig.out" || fail "after SIG$1: header $(head -1 "$tmp/sig.out")"
  ! grep -q 'for until' "$tmp/sig.out" || fail "after SIG$1: header $(head -1 "$tmp/sig.out")"
}
expect_stopped_by INT "$pair"
expect_stopped_by TERM "$cpu_a"

# The OOM killer takes the screening tool before a service: the score the
# running process has, read from outside, is raised to 500 by default; a
# service manager's higher score is kept; keep and a number do as they say.
# The value a run starts with is this shell's (a child inherits it).
oom_of_run() { # the running process's score, then its report's, against $want_oom
  "$kx" run -w sse2 --no-verify -m 4M -d 1500ms --cpus "$cpu_a" --json "$tmp/oom.json" "$@" >/dev/null 2>&1 &
  pid=$!
  seen=
  for _ in $(seq 50); do
    seen=$(cat "/proc/$pid/oom_score_adj" 2>/dev/null)
    [ "$seen" = "$want_oom" ] && break
    sleep 0.05
  done
  wait "$pid" || fail "run $*: exit $?"
  [ "$seen" = "$want_oom" ] || fail "run $*: /proc/PID/oom_score_adj $seen, expected $want_oom"
  python3 -c 'import json,sys; sys.exit(json.load(open(sys.argv[1]))["settings"]["oom_score_adj"] != int(sys.argv[2]))' \
    "$tmp/oom.json" "$want_oom" || fail "run $*: the report's oom_score_adj is not $want_oom"
}
if [ -w /proc/self/oom_score_adj ]; then
  start_oom=$(cat /proc/self/oom_score_adj)
  if [ "$start_oom" -lt 500 ]; then
    want_oom=500
    oom_of_run
    want_oom=$start_oom
    oom_of_run --oom-score-adj keep
  fi
  want_oom=700
  oom_of_run --oom-score-adj 700
  # In a subshell of score 800 (fail's count stays there: its exit says).
  before=$failures
  (echo 800 >/proc/self/oom_score_adj && want_oom=800 && oom_of_run && [ "$failures" -eq "$before" ]) ||
    fail "a higher score than 500 was not kept"
fi
expect 2 verify --oom-score-adj 1001
says "--oom-score-adj: must be keep or from -1000 to 1000, not '1001'"

# The long run from the start: stdout is the report alone.
wait "$bg"
code=$?
bg=
[ "$code" -eq 0 ] || fail "run --json - for 10.5 s: exit $code: $(cat "$tmp/long.err")"
python3 -c 'import json,sys; json.load(open(sys.argv[1]))' "$tmp/long.json" ||
  fail "run --json - for 10.5 s: stdout is not JSON: $(head -3 "$tmp/long.json")"
grep -q 'threads* running' "$tmp/long.err" || fail "run --json - for 10.5 s: no status line on stderr"

if [ "$failures" -ne 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "all kxstress command-line checks passed"
