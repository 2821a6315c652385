#!/bin/sh
# The summary a person reads at the end of run and verify: the per-CPU table,
# the findings, one warning line per kind naming every CPU it concerns, and
# the verdict; the references and the detail only under --verbose (the
# report always holds them). Two CPUs shared with busy processes get half
# their time each: one line names both. screen, which does not measure each
# thread's CPU time, warns of no share.
#   summary.sh KXSTRESS
set -u
kx=$1
tmp=$(mktemp -d)
hogs=""
trap 'for p in $hogs; do kill "$p" 2>/dev/null; done; rm -rf "$tmp"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

set -- $(python3 -c 'import os; a = sorted(os.sched_getaffinity(0)); print(*a[-2:])')
[ $# -eq 2 ] || { echo "SKIP: needs two CPUs"; exit 77; }
a=$1
b=$2
for cpu in "$a" "$b"; do
  python3 -c 'import os, sys, time; os.sched_setaffinity(0, {int(sys.argv[1])}); end = time.time() + 60
while time.time() < end: pass' "$cpu" &
  hogs="$hogs $!"
done
KXSTRESS_MEMORY=4M "$kx" run --workload sse2 --cpus "$a,$b" --duration 3s --json "$tmp/r.json" >"$tmp/out" 2>&1
code=$?
KXSTRESS_MEMORY=4M "$kx" verify --quick --cpus "$a" --verbose >"$tmp/verbose" 2>&1
vcode=$?
KXSTRESS_MEMORY=4M "$kx" verify --quick --cpus "$a" >"$tmp/quiet" 2>&1
qcode=$?
for p in $hogs; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
hogs=""
[ "$code" -eq 0 ] || fail "run: exit $code: $(cat "$tmp/out")"
[ "$vcode" -eq 0 ] && [ "$qcode" -eq 0 ] || fail "verify: exit $vcode / $qcode: $(cat "$tmp/verbose" "$tmp/quiet")"

python3 - "$tmp/out" "$tmp/r.json" "$tmp/quiet" "$tmp/verbose" "$a" "$b" <<'PY' || fail "the summaries: $(cat "$tmp/out")"
import json, re, sys
out, report, quiet, verbose = (open(p).read() for p in sys.argv[1:5])
a, b = int(sys.argv[5]), int(sys.argv[6])
lines = out.splitlines()
head = next(i for i, l in enumerate(lines) if l.split()[:3] == ["CPU", "pkg", "core"])
assert lines[head].split()[-4:] == ["speed", "load", "checks", "wrong"], lines[head]
rows = lines[head + 1:head + 3]
assert [int(r.split()[0]) for r in rows] == [a, b], rows
# A warning wider than 80 columns goes on on the next line, indented.
warn = [l + (" " + lines[i + 1].strip() if i + 1 < len(lines) and lines[i + 1].startswith("  ") else "")
        for i, l in enumerate(lines) if l.startswith("warning:")]
assert all(len(l) <= 80 for l in lines), [l for l in lines if len(l) > 80]
names = "%d-%d" % (a, b) if b == a + 1 else "%d,%d" % (a, b)
assert len(warn) == 1, warn
assert re.match(r"warning: CPUs %s got \d+(-\d+)?%% of their time \(under 90%%\): another process shares them$" % names,
                warn[0]), warn
verdict = next(i for i, l in enumerate(lines) if l.startswith("run PASSED"))
assert head < [l.startswith("warning:") for l in lines].index(True) < verdict, "table, warnings, verdict in that order"
# No digests, no per-check table, no source list without --verbose; the report keeps the references.
digest = re.compile(r"^  \S+ +(0x[0-9a-f]{8,}|judged by agreement)$", re.M)
for text, what in ((out, "run"), (quiet, "verify")):
    assert "references:" not in text and not digest.search(text), what + ": references printed"
    assert "throughput per check" not in text and "telemetry unavailable" not in text, what
assert len(lines) - head <= 2 + 8, "%d lines after the table's head" % (len(lines) - head)
r = json.load(open(sys.argv[2]))
assert len(r["references"]) >= 10, r["references"]
# --verbose: the references, each check's throughput.
assert "\nreferences:\n" in verbose and len(digest.findall(verbose)) >= 10, verbose
assert re.search(r"^throughput per check", verbose, re.M) and re.search(r"^  sse2 +1 ", verbose, re.M), verbose
PY
# screen measures each core's time, not its threads' CPU time: no CPU is said
# to have had 0% of it, in the summary or the report.
KXSTRESS_MEMORY=4M "$kx" screen --cpus "$a" --duration 1s --json "$tmp/sc.json" >"$tmp/sc.out" 2>&1 ||
  fail "screen: $(cat "$tmp/sc.out")"
! grep -q "of its time" "$tmp/sc.out" || fail "screen says a CPU was short of its time: $(cat "$tmp/sc.out")"
python3 -c 'import json, sys; w = json.load(open(sys.argv[1]))["warnings"]
sys.exit(any(x["kind"] == "cpu_share" for x in w))' "$tmp/sc.json" ||
  fail "screen's report warns of a CPU share it never measured: $(grep -A3 '"warnings"' "$tmp/sc.json")"
[ "$failures" -eq 0 ] && echo "summary: all passed"
exit "$failures"
