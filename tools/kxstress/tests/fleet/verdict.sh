#!/bin/sh
# The real kxstress ends every command with one verdict line: on stdout, or
# on stderr when --json - holds stdout; its status word matches the exit
# code. merge over the hand-written reports gives the fleet's exit code.
#   verdict.sh KXSTRESS REPORTS_DIR
set -u
kx=$1
reports=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# expect CODE STREAM PATTERN ARGS...: exit code CODE, and the last line of
# STREAM (out or err) matches the extended regular expression PATTERN whole.
expect() {
  want=$1 stream=$2 pattern=$3
  shift 3
  "$kx" "$@" >"$tmp/out" 2>"$tmp/err"
  got=$?
  [ "$got" -eq "$want" ] || fail "kxstress $*: exit $got, expected $want"
  last=$(tail -n 1 "$tmp/$stream")
  printf '%s\n' "$last" | grep -Eqx "$pattern" || fail "kxstress $*: last line of std$stream: '$last', expected '$pattern'"
}

# Two CPUs this process may use, or one where there is only one.
set -- $(python3 -c 'import os; print(" ".join(map(str, sorted(os.sched_getaffinity(0))[:2])))')
one=$1
pair=$(echo "$@" | tr ' ' ',')
[ $# -eq 2 ] && pair_cpus="2 CPUs" || pair_cpus="1 CPU"

expect 0 out "kxstress: PASS verify $pair_cpus [0-9]+\.[0-9] s" verify --quick --cpus "$pair"
expect 0 out 'kxstress: PASS verify 1 CPU [0-9]+\.[0-9] s' verify --rounds 2 --cpus "$one"
expect 0 out 'kxstress: PASS run 1 CPU [0-9]+\.[0-9] s' run --duration 200ms --cpus "$one" --workload sse2
expect 0 out 'kxstress: PASS info' info
expect 2 out 'kxstress: USAGE --rounds must be at least 1' verify --rounds 0
expect 2 out "kxstress: USAGE unknown command 'frobnicate'.*" frobnicate
expect 2 out 'kxstress: USAGE --rounds cannot go with --quick' verify --quick --rounds 3
expect 3 out "kxstress: RESOURCE cannot write the metrics to '/nonexistent-dir/m.prom': .*" \
  verify --quick --cpus "$one" --prometheus /nonexistent-dir/m.prom
# With --json - the document alone is on stdout; the verdict ends stderr.
expect 0 err 'kxstress: PASS verify 1 CPU [0-9]+\.[0-9] s' verify --quick --cpus "$one" --json -
# The health check stays quick: without -m it checks 16 MiB a CPU, not the
# whole of MemAvailable that verify's rounds take by default.
env -u KXSTRESS_MEMORY "$kx" verify --quick --cpus "$one" --json "$tmp/quick.json" >/dev/null 2>&1 ||
  fail "verify --quick without KXSTRESS_MEMORY: exit $?"
python3 -c 'import json, sys; m = json.load(open(sys.argv[1]))["memory_check"]; assert m["bytes_per_thread"] == 16 << 20, m' \
  "$tmp/quick.json" || fail "verify --quick did not check 16 MiB a CPU"
python3 -c 'import json, sys; json.load(open(sys.argv[1]))' "$tmp/out" || fail "stdout with --json - is not JSON alone"
# Help and version are not commands: no verdict line.
verdict='^kxstress: (PASS|FAIL|USAGE|RESOURCE|INTERRUPTED|HWERROR|TEMPLIMIT) '
"$kx" --help | grep -Eq "$verdict" && fail "--help printed a verdict line"
"$kx" --version | grep -Eq "$verdict" && fail "--version printed a verdict line"

# merge: the fleet's verdict and exit code.
expect 1 out 'kxstress: FAIL merge 2 bad hosts of 6: file version1-old.json, node2' merge "$reports"
expect 0 out 'kxstress: PASS merge 1 host, 0 stale' merge "$reports/healthy-node1.json"
expect 5 out 'kxstress: HWERROR merge 1 host with hardware errors of 2: node4' \
  merge "$reports/healthy-node1.json" "$reports/hwerror-node4.json"
expect 3 out 'kxstress: RESOURCE merge no readable report' merge "$reports/version3-node5.json"
grep -q "version3-node5.json: report version 3 is not one this kxstress reads" "$tmp/out" ||
  fail "merge does not say why it refused the version-3 report"
expect 2 out "kxstress: USAGE --since 'yesterday' is neither .*" merge --since yesterday "$reports"
# A host is judged by the worst of its exit code, verdict and findings, and
# merge's exit code says so: node1 healthy beside node9 as changed.
judged() { # CODE PATTERN CHANGE: CHANGE is Python on the report j
  python3 - "$reports/healthy-node1.json" "$tmp/node9.json" "$3" <<'PY'
import json, sys
j = json.load(open(sys.argv[1]))
j["host"]["hostname"] = "node9"
exec(sys.argv[3])
json.dump(j, open(sys.argv[2], "w"))
PY
  expect "$1" out "$2" merge "$reports/healthy-node1.json" "$tmp/node9.json"
}
judged 5 'kxstress: HWERROR merge 1 host with hardware errors of 2: node9' 'j["exit_code"] = 5'
judged 1 'kxstress: FAIL merge 1 bad host of 2: node9' 'j["verdict"] = "FAILED"'
judged 3 'kxstress: RESOURCE merge 1 host not judged in full of 2: node9' 'j["exit_code"] = 2'
judged 3 'kxstress: RESOURCE merge 1 host not judged in full of 2: node9' 'j["exit_code"] = 4'
judged 6 'kxstress: TEMPLIMIT merge 1 host at the temperature limit of 2: node9' 'j["exit_code"] = 6'
judged 0 'kxstress: PASS BLINDED merge 2 hosts, 0 stale' 'j["sysfs_root"] = "/srv/sys"'
grep -q "node9 .* BLINDED ok$" "$tmp/out" || fail "merge does not mark the blinded host: $(cat "$tmp/out")"
expect 3 out 'kxstress: RESOURCE merge 1 host not judged in full of 2: node6' \
  merge "$reports/healthy-node1.json" "$reports/skeleton-node6.json"
grep -q "^node6 .* NOT CHECKED$" "$tmp/out" || fail "merge passes the skeleton report: $(cat "$tmp/out")"
expect 1 err 'kxstress: FAIL merge 1 bad host of 2: node2' merge --json - "$reports/bad-node2.json" "$reports/stale-node3.json"
python3 - "$tmp/out" <<'PY' || fail "merge --json - is not the fleet document"
import json, sys
f = json.load(open(sys.argv[1]))
assert f["schema"] == "kxstress-fleet" and f["exit_code"] == 1, f
assert [h["host"] for h in f["hosts"]] == ["node2", "node3"], f["hosts"]
PY
# A metrics file next to a report, both written through.
expect 0 out "kxstress: PASS verify $pair_cpus [0-9]+\.[0-9] s" verify --quick --cpus "$pair" --json "$tmp/r.json" \
  --prometheus "$tmp/m.prom"
grep -q '^kxstress_last_run_verdict{command="verify",verdict="PASSED"} 1$' "$tmp/m.prom" || fail "metrics lack the verdict"
[ "$(ls -A "$tmp" | grep -c '^\.')" -eq 0 ] || fail "a temporary file was left behind"

[ "$failures" -eq 0 ] && echo "verdict line and merge: all passed"
exit "$failures"
