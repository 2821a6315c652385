#!/bin/sh
# The installed systemd service and timer, and the weekly screen's drop-ins:
# systemd-analyze verify accepts them without a word (an unknown key is only
# a warning there, so any output fails), the timer fires nightly (weekly with
# its drop-in), systemd-analyze security rates the sandbox at most 1.5, no
# timeout cuts the command it bounds short (the screen's is its --total and
# 30 minutes more), and the commands, pointed at a temporary directory, run
# and write their report and metrics, also with no network, no capability
# but the unit's and no new privileges, making no system call the unit's
# filter refuses (strace).
#   systemd.sh UNIT_DIR DROPIN_DIR LIBKX_DIR [check|sanitized]
# (the library is another package's; "sanitized": a sanitizer build, whose
# runtime's own system calls are not the tool's, so they are not checked)
set -u
dir=$1
dropins=$2
export LD_LIBRARY_PATH=$3${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
syscalls=${4:-check}
service=$dir/kxstress-screen.service
timer=$dir/kxstress-screen.timer
weekly=$dropins/weekly-screen.service.conf
weekly_timer=$dropins/weekly-screen.timer.conf
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
for f in "$service" "$timer" "$weekly" "$weekly_timer"; do
  [ -f "$f" ] || { echo "FAIL: $f is not installed"; exit 1; }
done
systemd-analyze verify --man=no "$service" "$timer" >"$tmp/verify.out" 2>&1 || fail "systemd-analyze verify failed"
[ -s "$tmp/verify.out" ] && fail "systemd-analyze verify: $(cat "$tmp/verify.out")"
# The units with the drop-ins in place, as an operator installs them.
mkdir -p "$tmp/units/kxstress-screen.service.d" "$tmp/units/kxstress-screen.timer.d"
cp "$service" "$timer" "$tmp/units/"
cp "$weekly" "$tmp/units/kxstress-screen.service.d/weekly-screen.conf"
cp "$weekly_timer" "$tmp/units/kxstress-screen.timer.d/weekly-screen.conf"
systemd-analyze verify --man=no "$tmp/units/kxstress-screen.service" "$tmp/units/kxstress-screen.timer" \
  >"$tmp/verify.out" 2>&1 || fail "systemd-analyze verify with the drop-ins failed"
[ -s "$tmp/verify.out" ] && fail "systemd-analyze verify with the drop-ins: $(cat "$tmp/verify.out")"

# calendar FILE NORMALIZED: the last OnCalendar= of FILE is NORMALIZED.
calendar() {
  when=$(sed -n 's/^OnCalendar=//p' "$1" | tail -n 1)
  systemd-analyze calendar "$when" >"$tmp/calendar" 2>&1 || fail "OnCalendar=$when: $(cat "$tmp/calendar")"
  grep -q "Normalized form: $2\$" "$tmp/calendar" || fail "$1 does not fire at $2: $(cat "$tmp/calendar")"
}
calendar "$timer" '\*-\*-\* 03:00:00'
calendar "$weekly_timer" 'Sun \*-\*-\* 03:00:00'
grep -q '^WantedBy=timers.target' "$timer" || fail "the timer is not wanted by timers.target"
grep -qx 'OnCalendar=' "$weekly_timer" || fail "the timer's drop-in does not reset OnCalendar (it would add a time)"
grep -qx 'ExecStart=' "$weekly" || fail "the service's drop-in does not reset ExecStart (a oneshot would run both)"

# The sandbox, scored offline (0 safe to 10 exposed; the threshold is tenths).
systemd-analyze security --offline=yes --threshold=15 "$service" >"$tmp/security" 2>&1 ||
  fail "systemd-analyze security rates the service above 1.5: $(grep -E '✗|Overall' "$tmp/security")"
for key in 'PrivateNetwork=yes' 'CapabilityBoundingSet=CAP_PERFMON' 'ReadWritePaths=-/var/lib/prometheus' \
  'ProtectSystem=strict' 'NoNewPrivileges=yes'; do
  grep -qx "$key" "$service" || fail "the service lacks $key"
done

# seconds SPAN: a systemd time span in seconds (systemd adds "2h 30min" up).
seconds() {
  systemd-analyze timespan "$1" | sed -n 's/^ *μs: *//p' | awk '{ printf "%d", $1 / 1000000 }'
}
timeout_of() { sed -n 's/^TimeoutStartSec=//p' "$1" | tail -n 1; }
# The quick check ends in seconds; the screen's timeout must outlast its
# --total by 30 minutes, or systemd stops every weekly screen.
quick=$(seconds "$(timeout_of "$service")")
[ "$quick" -ge 300 ] || fail "the quick check's TimeoutStartSec is ${quick} s, less than 5 minutes"
total=$(sed -n 's/^ExecStart=.* --total \([^ ]*\) .*/\1/p' "$weekly")
[ -n "$total" ] || fail "the weekly screen has no --total"
limit=$(seconds "$(timeout_of "$weekly")")
[ -n "$total" ] && [ "$limit" -ge $(($(seconds "$total") + 1800)) ] ||
  fail "the weekly screen's TimeoutStartSec is $limit s, not its --total $total and 30 minutes more"

# The commands, their directories moved to $tmp; one CPU (by affinity) is
# enough to show the options are valid and the files appear.
command_of() {
  sed -n 's/^ExecStart=\(.\)/\1/p' "$1" | sed "s#/var/lib/kxstress#$tmp#g; s#/var/lib/prometheus/node-exporter#$tmp#g"
}
cpu=$(python3 -c 'import os; print(min(os.sched_getaffinity(0)))')
cmd=$(command_of "$service")
# shellcheck disable=SC2086
taskset -c "$cpu" $cmd >"$tmp/out" 2>&1 || fail "the service's command failed: $cmd: $(tail -n 3 "$tmp/out")"
python3 -c 'import json,sys; r=json.load(open(sys.argv[1])); sys.exit(r["command"] != "verify" or not r["passed"])' \
  "$tmp/verify.json" || fail "no passing report from the service's command"
grep -q '^kxstress_last_run_verdict{command="verify",verdict="PASSED"} 1$' "$tmp/kxstress-verify.prom" ||
  fail "no metrics from the service's command"
# Every system call the command makes is one the unit's filter lets through
# (its allow list less its deny list, groups expanded by systemd-analyze).
# syscalls_allowed LOG: fails naming each call of strace -c's LOG outside it.
syscalls_allowed() {
  [ "$syscalls" = sanitized ] && return 0
  python3 - "$1" "$(sed -n 's/^SystemCallFilter=\([^~]\)/\1/p' "$service")" \
    "$(sed -n 's/^SystemCallFilter=~//p' "$service")" <<'PY'
import subprocess, sys
def expand(words):
    calls = set()
    for w in words.split():
        if not w.startswith("@"):
            calls.add(w)
            continue
        out = subprocess.run(["systemd-analyze", "syscall-filter", w], capture_output=True, text=True, check=True)
        calls |= expand(" ".join(l.strip() for l in out.stdout.splitlines()[1:] if not l.strip().startswith("#")))
    return calls
# strace -c: a header of two lines, then "% time ... syscall" rows, a rule and the total.
rows = [l.split() for l in open(sys.argv[1]).read().splitlines()[2:]]
used = {r[-1] for r in rows if r and r[-1] != "total" and not r[0].startswith("-")}
outside = sorted(used - (expand(sys.argv[2]) - expand(sys.argv[3])))
assert used and not outside, "used but filtered out: %s" % outside
PY
}
# The calls are counted by strace -c into $tmp/syscalls; a sanitizer build
# runs plainly (LeakSanitizer cannot run under ptrace, and its runtime's own
# calls are not judged).
tracer="strace -f -c -o $tmp/syscalls"
[ "$syscalls" = sanitized ] && tracer=
# shellcheck disable=SC2086
taskset -c "$cpu" $tracer $cmd >"$tmp/out" 2>&1 ||
  fail "the service's command under strace failed: $(tail -n 3 "$tmp/out")"
syscalls_allowed "$tmp/syscalls" || fail "the service's command needs a system call its filter refuses"
# Inside the sandbox's network and capability limits, as root (where the
# unit runs): no network namespace of the host, CAP_PERFMON alone, no new
# privileges. The seccomp filter and the mount namespace need systemd.
if [ "$(id -u)" -eq 0 ]; then
  rm -f "$tmp/verify.json"
  # shellcheck disable=SC2086
  taskset -c "$cpu" unshare --net setpriv --no-new-privs --bounding-set=-all,+perfmon --inh-caps=-all $cmd \
    >"$tmp/out" 2>&1 || fail "the service's command in the sandbox's limits failed: $(tail -n 3 "$tmp/out")"
  python3 -c 'import json,sys; sys.exit(not json.load(open(sys.argv[1]))["passed"])' "$tmp/verify.json" ||
    fail "no passing report from the service's command in the sandbox's limits"
fi
# The weekly screen, its --total cut to 3 s.
cmd=$(command_of "$weekly" | sed "s# --total [^ ]* # --total 3s #")
# shellcheck disable=SC2086
KXSTRESS_MEMORY=16M taskset -c "$cpu" $cmd >"$tmp/out" 2>&1 ||
  fail "the weekly screen's command failed: $cmd: $(tail -n 3 "$tmp/out")"
python3 -c 'import json,sys; r=json.load(open(sys.argv[1])); sys.exit(r["command"] != "screen" or not r["passed"])' \
  "$tmp/screen.json" || fail "no passing report from the weekly screen's command"
[ -f "$tmp/kxstress-screen.prom" ] || fail "no metrics from the weekly screen's command"
# shellcheck disable=SC2086
KXSTRESS_MEMORY=16M taskset -c "$cpu" $tracer $cmd >"$tmp/out" 2>&1 ||
  fail "the weekly screen's command under strace failed: $(tail -n 3 "$tmp/out")"
syscalls_allowed "$tmp/syscalls" || fail "the weekly screen needs a system call the unit's filter refuses"

# A real systemd would start the unit itself; only where one runs as PID 1.
if [ "$(cat /proc/1/comm 2>/dev/null)" != systemd ]; then
  echo "systemd: not running as PID 1 here; the units were checked offline only"
fi
exit $((failures != 0))
