#!/bin/sh
# A check that crashes or hangs on one CPU, made by kxstress_inject
# (KXSTRESS_INJECT "cpu=N,check=avx2,crash" reads an unmapped address in the
# pass; "...,hang" spins in it): verify, run --verify and screen (without and
# with --state) each exit 1 with a CRASH or HANG finding on that CPU, the
# signal and address or the time, and every other CPU's results. The hang
# cases are skipped under TSan, which holds the watchdog's signal to a
# spinning thread until it calls into the runtime (a spin never does).
#   crash_hang_seam.sh KXSTRESS_INJECT SCHEMA [tsan]
set -u
kx=$1
schema=$2
tsan=${3:-}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
allowed=$(python3 -c 'import os; print(" ".join(map(str, sorted(os.sched_getaffinity(0))[:4])))')
set -- $allowed
if [ $# -ge 2 ]; then bad=$2; else bad=$1; fi
cpus=$(echo "$allowed" | tr ' ' ',')
export KXSTRESS_MEMORY=${KXSTRESS_MEMORY:-16M}

# judge REPORT MODE: one finding, MODE on avx2 on the bad CPU, with its
# signal and address or its time; every other CPU ran every check.
judge() {
  python3 - "$schema" "$1" "$2" "$bad" "$cpus" <<'PY'
import json, os, sys, jsonschema
schema, r = json.load(open(sys.argv[1])), json.load(open(sys.argv[2]))
mode, bad, cpus = sys.argv[3], int(sys.argv[4]), [int(c) for c in sys.argv[5].split(",")]
errors = list(jsonschema.Draft202012Validator(schema).iter_errors(r))
assert not errors, "/%s: %s" % ("/".join(map(str, errors[0].path)), errors[0].message)
assert r["exit_code"] == 1 and r["verdict"] == "FAILED", (r["exit_code"], r["verdict"])
assert len(r["failures"]) == 1, r["failures"]
f = r["failures"][0]
assert f["cpu"] == bad and f["workload"] == "avx2" and f["finding"] == mode.upper(), f
assert f["actual"] == "" and f["retests"] == 0, f
if mode == "crash":
    assert f["signal"] == "SIGSEGV" and f["fault_address"] == "0x8" and f["hang_seconds"] is None, f
else:
    assert f["signal"] == "" and f["fault_address"] == "" and 5 <= f["hang_seconds"] < 30 * float(os.environ.get("KXSTRESS_TEST_SLOWDOWN", "1")), f
if "cores" in r:
    for c in r["cores"]:
        assert c["verdict"] == ("wrong answer" if bad in c["cpus"] else "passed"), c
else:
    threads = {t["cpu"]: t for t in r["threads"]}
    assert sorted(threads) == sorted(cpus), threads.keys()
    for c, t in threads.items():
        assert sum(t["checks"].values()) >= 1, t  # every CPU has its results
        assert (t["checks_failed"] != 0) == (c == bad), t
PY
}

for mode in crash hang; do
  [ "$mode" = hang ] && [ "$tsan" = tsan ] && { echo "hang cases skipped under TSan"; continue; }
  for case in "verify:verify --cpus $cpus --rounds 2" "run:run --verify --verify-interval 100ms --cpus $cpus --duration 3s" \
              "screen:screen --cpus $cpus --duration 1s" "screen-state:screen --cpus $cpus --duration 1s --state $tmp/s-$mode.json"; do
    name=${case%%:*}
    args=${case#*:}
    start=$(date +%s)
    KXSTRESS_INJECT="cpu=$bad,check=avx2,$mode" timeout 120 "$kx" $args --json "$tmp/$name.json" >"$tmp/out" 2>&1
    code=$?
    [ "$code" = 1 ] || { fail "$mode, $name: exit $code, expected 1: $(tail -20 "$tmp/out")"; continue; }
    judge "$tmp/$name.json" "$mode" || { fail "$mode, $name: $(tail -20 "$tmp/out")"; continue; }
    tail -1 "$tmp/out" | grep -q "^kxstress: FAIL cpu $bad .*avx2 $mode" ||
      { fail "$mode, $name: the verdict line: $(tail -1 "$tmp/out")"; continue; }
    echo "$mode, $name: found on CPU $bad in $(($(date +%s) - start)) s"
  done
  # The state keeps the crash or hang as the core's verdict: a second
  # screening with it resumes past that core, never calling it suspect.
  python3 - "$tmp/s-$mode.json" "$bad" <<'PY' || fail "$mode: the state file: $(cat "$tmp/s-$mode.json")"
import json, sys
s, bad = json.load(open(sys.argv[1])), int(sys.argv[2])
assert s.get("under_test") in (None, {}), s.get("under_test")
PY
done
[ "$failures" -eq 0 ] || exit 1
