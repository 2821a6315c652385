#!/bin/sh
# Drives the real kxstress binary: every error path answers with its exit code
# and one line, every workload runs, the JSON report validates against its
# schema, and SIGINT stops a run that still prints its summary.
#   cli.sh KXSTRESS SCHEMA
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

# Usage errors: exit 2.
expect 2
expect 2 frobnicate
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
expect 2 verify --rounds 0
expect 2 run --no-such-option
# Resource problems: exit 3.
expect 3 run --workload generic --memory 1000T --duration 1s
expect 3 run --duration 1s --json /nonexistent-dir/report.json
# Help and version.
expect 0 --help
expect 0 run --help
expect 0 --version
grep -q '^kxstress [0-9]' "$tmp/out" || fail "--version printed: $(cat "$tmp/out")"
expect 0 info

# A short real run of each workload the machine supports, on two CPUs.
for w in $("$kx" info | awk '$2 == "supported" { print $1 }'); do
  expect 0 run --workload "$w" --cpus 0 --duration 300ms --memory 4M
  grep -q 'run PASSED' "$tmp/out" || fail "workload $w: no PASSED summary"
done
expect 0 run --workload all --duration 1s --verify --verify-interval 200ms --memory 4M --cpus 0-1

# The JSON report, to a file and to stdout, against the schema.
expect 0 run --duration 500ms --verify --json "$tmp/run.json"
expect 0 verify --rounds 2 --json - 
cp "$tmp/out" "$tmp/verify.json"
for report in "$tmp/run.json" "$tmp/verify.json"; do
  python3 - "$schema" "$report" <<'PY' || fail "report $report does not validate"
import json, sys, jsonschema
schema = json.load(open(sys.argv[1]))
report = json.load(open(sys.argv[2]))
errors = list(jsonschema.Draft202012Validator(schema).iter_errors(report))
for e in errors[:5]:
    print("  at /%s: %s" % ("/".join(map(str, e.path)), e.message))
assert not errors, "schema violations"
assert report["passed"] and report["exit_code"] == 0, "a passing run must say so"
assert len(report["threads"]) == report["machine"]["logical_cpus"], "one thread per CPU"
assert report["references"], "checked runs name their references"
PY
done

# expect_stopped_by SIGNAL CPUS: a run until interrupted, sent SIGNAL after a
# second, stops, still prints its summary and exits 4.
expect_stopped_by() {
  "$kx" run --duration 0 --cpus "$2" >"$tmp/sig.out" 2>&1 &
  pid=$!
  sleep 1
  kill -"$1" "$pid"
  wait "$pid"
  code=$?
  [ "$code" -eq 4 ] || fail "after SIG$1: exit $code, expected 4"
  grep -q 'run INTERRUPTED' "$tmp/sig.out" || fail "after SIG$1: no summary: $(cat "$tmp/sig.out")"
}
expect_stopped_by INT 0-1
expect_stopped_by TERM 0

if [ "$failures" -ne 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "all kxstress command-line checks passed"
