#!/bin/sh
# The installed systemd service and timer: systemd-analyze verify accepts
# them without a word (an unknown key is only a warning there, so any output
# fails), the timer fires nightly, and the service's command, pointed at a
# temporary directory, runs and writes the report and the metrics.
#   systemd.sh UNIT_DIR LIBKX_DIR (the library is another package's)
set -u
dir=$1
export LD_LIBRARY_PATH=$2${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
service=$dir/kxstress-screen.service
timer=$dir/kxstress-screen.timer
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
[ -f "$service" ] && [ -f "$timer" ] || { echo "FAIL: units not installed in $dir"; exit 1; }
systemd-analyze verify --man=no "$service" "$timer" >"$tmp/verify.out" 2>&1 || fail "systemd-analyze verify failed"
[ -s "$tmp/verify.out" ] && fail "systemd-analyze verify: $(cat "$tmp/verify.out")"
calendar=$(sed -n 's/^OnCalendar=//p' "$timer")
systemd-analyze calendar "$calendar" >"$tmp/calendar" 2>&1 || fail "OnCalendar=$calendar: $(cat "$tmp/calendar")"
grep -q 'Normalized form: \*-\*-\* 03:00:00' "$tmp/calendar" || fail "the timer is not nightly: $(cat "$tmp/calendar")"
grep -q '^WantedBy=timers.target' "$timer" || fail "the timer is not wanted by timers.target"

# The service's own command line, its directories moved to $tmp.
cmd=$(sed -n 's/^ExecStart=//p' "$service" | sed "s#/var/lib/kxstress#$tmp#g; s#/var/lib/prometheus/node-exporter#$tmp#g")
cpu=$(python3 -c 'import os; print(min(os.sched_getaffinity(0)))')
# One CPU is enough to show the options are valid and the files appear.
$cmd --cpus "$cpu" >"$tmp/out" 2>&1 || fail "the service's command failed: $cmd: $(tail -n 3 "$tmp/out")"
python3 -c 'import json,sys; r=json.load(open(sys.argv[1])); sys.exit(r["command"] != "verify" or not r["passed"])' \
  "$tmp/verify.json" || fail "no passing report from the service's command"
grep -q '^kxstress_last_run_verdict{command="verify",verdict="PASSED"} 1$' "$tmp/kxstress-verify.prom" ||
  fail "no metrics from the service's command"
exit $((failures != 0))
