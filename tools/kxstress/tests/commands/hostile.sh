#!/bin/sh
# Files a hostile local user, a corrupt disk or a second screening leave in
# kxstress's way, run as root: another user's symlink at an output path, a
# planted file's mode, a forged or corrupt state file, a state file locked by
# another screening, a FIFO, a device or a huge file as an input, and a
# --max-temp that is not a number. Each is refused with its exit code and
# reason, and nothing it names is touched. Parts that need root say so.
#   hostile.sh KXSTRESS
set -u
kx=$1
tmp=$(mktemp -d)
bg=
trap '[ -n "$bg" ] && kill "$bg" 2>/dev/null; rm -rf "$tmp"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
cpu=$(python3 -c 'import os; print(min(os.sched_getaffinity(0)))')
root=no
[ "$(id -u)" -eq 0 ] && root=yes

# expect CODE TEXT ARGS...: exit CODE within 20 s, and stderr holds TEXT.
expect() {
  want=$1 text=$2
  shift 2
  timeout -k 1 20 "$kx" "$@" >"$tmp/out" 2>"$tmp/err" </dev/null
  got=$?
  [ "$got" -eq "$want" ] || fail "kxstress $*: exit $got, expected $want: $(cat "$tmp/err")"
  [ -z "$text" ] || grep -qF -- "$text" "$tmp/err" || fail "kxstress $*: no '$text' in: $(cat "$tmp/err")"
}

# A report to merge, and a screening state to forge from.
"$kx" info --json "$tmp/info.json" >/dev/null 2>&1 || fail "info --json"
"$kx" verify --cpus "$cpu" --rounds 1 --json "$tmp/report.json" >/dev/null 2>&1 || fail "verify --json"
screen="screen --cpus $cpu --duration 100ms"
"$kx" $screen --state "$tmp/good.state" >/dev/null 2>&1 || fail "a first screening"

if [ "$root" = yes ]; then
  # Another user's link in a shared sticky directory: never followed, for
  # every file kxstress writes.
  shared=$tmp/shared
  mkdir "$shared" && chmod 1777 "$shared"
  echo precious >"$tmp/victim"
  for args in "info --json L" "verify --cpus $cpu --rounds 1 --prometheus L" "merge --json L $tmp/report.json" \
    "$screen --state L"; do
    rm -f "$shared/L"
    ln -s "$tmp/victim" "$shared/L" && chown -h nobody "$shared/L"
    # shellcheck disable=SC2086
    expect 3 "symbolic link owned by another user" $(echo "$args" | sed "s|L|$shared/L|")
    [ "$(cat "$tmp/victim")" = precious ] || fail "$args through another user's link changed the file it names"
  done
  # This user's own link is followed, as before.
  rm -f "$shared/L"
  ln -s "$tmp/victim" "$shared/L"
  expect 0 "" info --json "$shared/L"
  grep -q '"command"' "$tmp/victim" || fail "this user's link was not followed"

  # A planted 06777 file lends its mode to nothing; under umask 000 the report
  # is 0644 still.
  echo planted >"$shared/r.json" && chown nobody "$shared/r.json" && chmod 06777 "$shared/r.json"
  expect 0 "" info --json "$shared/r.json"
  [ "$(stat -c '%a %U' "$shared/r.json")" = "644 root" ] || fail "planted file: $(stat -c '%a %U' "$shared/r.json")"
  (umask 000 && "$kx" verify --cpus "$cpu" --rounds 1 --json "$tmp/u.json" --prometheus "$tmp/u.prom" >/dev/null 2>&1)
  [ "$(stat -c '%a' "$tmp/u.json") $(stat -c '%a' "$tmp/u.prom")" = "644 644" ] ||
    fail "umask 000: $(stat -c '%a' "$tmp/u.json") $(stat -c '%a' "$tmp/u.prom")"

  # A host name with a byte that is not UTF-8 and a terminal escape: the
  # wrong answer still fails (exit 1) with its report, and the screen shows
  # the escape as text. Under its own UTS namespace, so the host keeps its name.
  if unshare -u true 2>/dev/null; then
    as_host() {
      unshare -u python3 -c 'import os, socket, sys
socket.sethostname(b"node\xff\x1b[2J")
os.execv(sys.argv[1], sys.argv[1:])' "$kx" "$@" >"$tmp/out" 2>&1
    }
    as_host info
    grep -q "$(printf '\033')" "$tmp/out" && fail "info printed the host name's escape raw"
    grep -qF 'x1b[2J' "$tmp/out" || fail "info: the host name is not shown escaped: $(cat "$tmp/out")"
    as_host verify --cpus "$cpu" --rounds 1 --json "$tmp/latin.json"
    code=$?
    [ "$code" -eq 0 ] || fail "verify under a non-UTF-8 host name: exit $code: $(cat "$tmp/out")"
    python3 -c 'import json, sys; r = json.load(open(sys.argv[1])); assert r["host"]["hostname"].startswith("node")' \
      "$tmp/latin.json" || fail "no report under a non-UTF-8 host name"
  fi
else
  echo "not root: the symlink and mode cases are left out"
fi

# forge NAME PYTHON: a copy of the good state as an unfinished screening,
# changed by PYTHON (on `s`), written to $tmp/NAME.state.
forge() {
  python3 - "$tmp/good.state" "$tmp/$1.state" "$2" <<'PY'
import json, sys
s = json.load(open(sys.argv[1]))
s["finished"] = False
exec(sys.argv[3])
open(sys.argv[2], "w").write(s if isinstance(s, str) else json.dumps(s))
PY
}

# A forged state whose every core "passed" passes only when this user owns it
# and nobody else can write it.
forge forged ""
expect 0 "" $screen --state "$tmp/forged.state"
forge forged ""
chmod 0666 "$tmp/forged.state"
expect 3 "owned or writable by another user" $screen --state "$tmp/forged.state"
if [ "$root" = yes ]; then
  forge forged ""
  chown nobody "$tmp/forged.state"
  expect 3 "owned or writable by another user" $screen --state "$tmp/forged.state"
fi

# Corrupt states: each refused with exit 3, never a crash or a pass.
forge empty-core 's["under_test"] = {"core": {"package": -1, "core": -1, "core_type": "", "cpus": []}, "check": "sse2", "since": "x"}'
forge deep 's = json.dumps(s).replace("\"signature\": {", "\"signature\": {\"x\": " + "[" * 1000000 + "]" * 1000000 + ", ", 1)'
forge negative 's["cores"][0]["passes"] = -1'
forge huge-count 's["cores"][0]["wrong"] = 18446744073709551615'
forge float-count 's["cores"][0]["passes"] = 1e30'
forge forged-verdict 's["cores"][0]["wrong"] = 3'
forge big 's = json.dumps(s)[:-1] + ", \"pad\": \"" + "x" * (5 << 20) + "\"}"'
# One verdict per CPU, only CPUs the screening covers, only its own checks,
# each key once: a core twice, a core on CPU 99 or 4000, a check under test
# that is not the screening's, or a key given twice are forged or corrupt.
check=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["signature"]["checks"][0])' "$tmp/good.state")
forge twice 's["cores"].append(s["cores"][0])'
forge twice-suspect 's["cores"].append(dict(s["cores"][0], verdict="suspect", suspect_check=s["signature"]["checks"][0]))'
forge cpu99 's["cores"][0]["core"]["cpus"] = [99]'
forge cpu4000 's["cores"].append(dict(s["cores"][0], core={"package": 9, "core": 999, "core_type": "", "cpus": [4000]}, verdict="suspect", suspect_check="sse2", suspect_since="x", passes=0))'
forge under-judged 's["under_test"] = {"core": s["cores"][0]["core"], "check": s["signature"]["checks"][0], "since": "x"}'
forge unknown-check 's["under_test"] = {"core": s["cores"][0]["core"], "check": "nosuch", "since": "x"}; s["cores"] = []'
forge duplicate-key 's = json.dumps(s)[:-1] + ", \"finished\": true}"'
for name in empty-core deep negative huge-count float-count forged-verdict twice twice-suspect cpu99 cpu4000 \
  under-judged unknown-check duplicate-key big; do
  expect 3 "the state file" $screen --state "$tmp/$name.state"
done
grep -qF "bytes allowed" "$tmp/err" || fail "a 5 MiB state is not refused for its size: $(cat "$tmp/err")"
for name in twice cpu99 unknown-check duplicate-key; do
  expect 3 "the state file" screen --status --state "$tmp/$name.state"
done
# --status holds what no command does: the signature's checks against the
# catalogue, and the cores' CPUs against this machine.
forge foreign-check 's["signature"]["checks"].append("nosuch")'
expect 3 "the check 'nosuch' is not in the catalogue" screen --status --state "$tmp/foreign-check.state"
forge foreign-cpu 's["signature"]["cpus"] = [4000]; s["cores"][0]["core"]["cpus"] = [4000]'
expect 3 "a core on CPU 4000, which this machine does not have" screen --status --state "$tmp/foreign-cpu.state"

# A suspect core this machine does not show (its CPU numbered into another
# package and core) still fails the screening.
forge stranger 's["cores"] = [dict(s["cores"][0], core=dict(s["cores"][0]["core"], package=9, core=999), verdict="suspect", suspect_check=s["signature"]["checks"][0], suspect_since="x", passes=0)]'
expect 1 "" $screen --state "$tmp/stranger.state"

# A check name with terminal escapes: refused, and never printed raw, by the
# screening, its verdict line or --status.
forge escape 's["under_test"] = {"core": s["cores"][0]["core"], "check": "\x1b[2J\x1b[31mPWNED", "since": "x"}; s["cores"] = []'
for args in "$screen --state $tmp/escape.state" "screen --status --state $tmp/escape.state"; do
  # shellcheck disable=SC2086
  expect 3 "is not a check under test" $args
  grep -q "$(printf '\033')" "$tmp/out" "$tmp/err" && fail "kxstress $args printed the check's escape raw"
done
# So is another screening's --smt written with escapes, named in the refusal.
forge escape-smt 's["signature"]["smt"] = "\x1b[2Jeach"'
expect 2 "(--smt was \\x1b[2Jeach, now " $screen --state "$tmp/escape-smt.state"
grep -q "$(printf '\033')" "$tmp/out" "$tmp/err" && fail "the refusal printed another --smt's escape raw"

# Not regular files: a FIFO with no writer and /dev/zero end at once.
mkfifo "$tmp/fifo"
expect 3 "not a regular file" $screen --state "$tmp/fifo"
expect 3 "not a regular file" $screen --state /dev/zero

# hold_lock LOCK [AS...]: another process (run by AS..., as another user)
# holds a flock on LOCK from now until release, at most 30 s. The system's
# python: this user's may be a shim under /root that nobody else can run.
hold_lock() {
  lock=$1
  shift
  rm -f "$tmp/held"
  "$@" /usr/bin/python3 -c 'import fcntl, sys, time
f = open(sys.argv[1], "a")
fcntl.flock(f, fcntl.LOCK_EX)
print("held", flush=True)
time.sleep(30)' "$lock" >"$tmp/held" &
  bg=$!
  i=0
  while ! grep -q held "$tmp/held" 2>/dev/null && [ "$i" -lt 100 ]; do
    i=$((i + 1))
    sleep 0.1
  done
}
release() {
  kill "$bg"
  wait "$bg" 2>/dev/null
  bg=
}

# One screening per state file: while another holds the lock, refused.
forge locked ""
hold_lock "$tmp/locked.state.lock"
expect 3 "another screening holds the state file" $screen --state "$tmp/locked.state"
release
expect 0 "" $screen --state "$tmp/locked.state"

# Every name of one state meets one lock: through a link, the lock is the
# linked state's, held here by another screening.
forge linked ""
ln -s linked.state "$tmp/link.state"
hold_lock "$tmp/linked.state.lock"
expect 3 "another screening holds the state file" $screen --state "$tmp/link.state"
release
[ -e "$tmp/link.state.lock" ] && fail "a lock was taken on the name of the link, not of its state"

# A lock file where another user could remove it (a directory anyone may
# write, not sticky) is refused: a second screening could start beside the first.
mkdir "$tmp/open" && chmod 0777 "$tmp/open"
forge open ""
mv "$tmp/open.state" "$tmp/open/st.state"
expect 3 "lets every user remove it" $screen --state "$tmp/open/st.state"

if [ "$root" = yes ]; then
  # Another user's lock file (or one anyone may write) is that user's to
  # remove or hold: refused, as that user's state would be. In a directory
  # of root's that nobody can reach.
  chmod 0711 "$tmp"
  pub=$tmp/pub
  mkdir "$pub" && chmod 0755 "$pub"
  for how in "chown nobody" "chmod 0666"; do
    forge planted ""
    mv "$tmp/planted.state" "$pub/st.state"
    rm -f "$pub/st.state.lock"
    touch "$pub/st.state.lock" && $how "$pub/st.state.lock"
    expect 3 "is owned or writable by another user: not trusted" $screen --state "$pub/st.state"
  done
  # A flock that user holds on a planted lock never says "a screening runs":
  # --status on a state with a core under test does not pass.
  forge status 's["under_test"] = {"core": s["cores"][0]["core"], "check": s["signature"]["checks"][0], "since": "x"}; s["cores"] = []'
  mv "$tmp/status.state" "$pub/status.state"
  rm -f "$pub/status.state.lock"
  touch "$pub/status.state.lock" && chown nobody "$pub/status.state.lock"
  as_nobody=
  if setpriv --reuid=nobody --regid=nogroup --clear-groups /usr/bin/python3 -c '' 2>/dev/null; then
    as_nobody="setpriv --reuid=nobody --regid=nogroup --clear-groups"
  elif runuser -u nobody -- /usr/bin/python3 -c '' 2>/dev/null; then
    as_nobody="runuser -u nobody --"
  fi
  if [ -n "$as_nobody" ]; then
    # shellcheck disable=SC2086
    hold_lock "$pub/status.state.lock" $as_nobody
  else
    echo "no setpriv or runuser: the planted lock is not held by another user while --status reads it"
  fi
  expect 3 "is owned or writable by another user: not trusted" screen --status --state "$pub/status.state"
  grep -q "PASS" "$tmp/out" "$tmp/err" && fail "--status passed under another user's lock: $(cat "$tmp/out" "$tmp/err")"
  [ -n "$bg" ] && release
  # A directory another user owns lets that user remove the lock.
  mkdir "$tmp/theirs" && chown nobody "$tmp/theirs"
  forge theirs ""
  mv "$tmp/theirs.state" "$tmp/theirs/st.state"
  expect 3 "owned by another user (uid" $screen --state "$tmp/theirs/st.state"
  chmod 0700 "$tmp"
fi

# merge: a directory with a link loop, a FIFO, a directory and a dangling
# link named as reports, a non-UTF-8 report and a link to a file that is not
# a report. Each is refused alone by name and reason, the good report is
# judged, nothing of the other file is echoed, and a FIFO or a huge file as
# an argument ends at once.
fleet=$tmp/fleet
mkdir "$fleet"
cp "$tmp/report.json" "$fleet/good.json"
ln -s loop.json "$fleet/loop.json"
mkfifo "$fleet/fifo.json"
mkdir "$fleet/dir.json"
ln -s "$tmp/gone" "$fleet/dangling.json"
printf 'TOPSECRET first line\nroot:x:0:0\n' >"$tmp/secret" && chmod 600 "$tmp/secret"
ln -s "$tmp/secret" "$fleet/secret.json"
python3 - "$tmp/report.json" "$fleet/latin1.json" <<'PY'
import sys
text = open(sys.argv[1], "rb").read().replace(b'"command"', b'"x": "caf\xe9", "command"', 1)
open(sys.argv[2], "wb").write(text)
PY
expect 3 "" merge "$fleet"
for entry in loop fifo secret latin1 dir dangling; do
  grep -q "$entry.json: " "$tmp/out" || fail "merge: $entry.json is not refused by name: $(cat "$tmp/out")"
done
for why in "fifo.json: cannot be read: is not a regular file" "dir.json: cannot be read: is a directory" \
  "dangling.json: cannot be read: No such file or directory"; do
  grep -qF "$why" "$tmp/out" || fail "merge: no '$why' in: $(cat "$tmp/out")"
done
grep -q "1 hosts, 0 bad" "$tmp/out" || fail "merge: the good report was not judged: $(cat "$tmp/out")"
# The judged hosts set the exit code: a bad host's 1 outranks the refused 3.
cp "$(dirname "$0")/../fleet/reports/bad-node2.json" "$fleet/bad.json"
expect 1 "" merge "$fleet"
grep -q "2 hosts, 1 bad" "$tmp/out" || fail "merge with a bad host: $(cat "$tmp/out")"
rm "$fleet/bad.json"
grep -q TOPSECRET "$tmp/out" "$tmp/err" && fail "merge echoed a file that is not a report"
expect 3 "" merge "$fleet/fifo.json" "$tmp/report.json"
grep -q "not a regular file" "$tmp/out" || fail "merge FIFO argument: $(cat "$tmp/out")"
python3 -c 'import sys; open(sys.argv[1], "w").write("[" + " " * (40 << 20) + "]")' "$tmp/huge.json"
expect 3 "" merge "$tmp/huge.json" "$tmp/report.json"
grep -q "bytes allowed" "$tmp/out" || fail "merge 40 MiB argument: $(cat "$tmp/out")"

# A run under KXSTRESS_SYSFS_ROOT says so in its summary, its report and its
# verdict line; an empty tree (no MCE, no EDAC) is never a plain pass.
mkdir "$tmp/empty-tree"
KXSTRESS_SYSFS_ROOT=$tmp/empty-tree timeout 20 "$kx" run --cpus "$cpu" --duration 300ms --json "$tmp/blind.json" \
  >"$tmp/out" 2>&1
grep -q "^BLINDED: telemetry read from KXSTRESS_SYSFS_ROOT" "$tmp/out" && grep -qx "  $tmp/empty-tree" "$tmp/out" ||
  fail "no BLINDED lines in the summary: $(cat "$tmp/out")"
grep -q "^kxstress: [A-Z]* BLINDED " "$tmp/out" || fail "the verdict line: $(tail -1 "$tmp/out")"
python3 -c 'import json, sys; assert json.load(open(sys.argv[1]))["sysfs_root"] == sys.argv[2]' "$tmp/blind.json" \
  "$tmp/empty-tree" || fail "the report does not name the sysfs root"
python3 -c 'import json, sys; assert json.load(open(sys.argv[1]))["sysfs_root"] is None' "$tmp/report.json" ||
  fail "a real run names a sysfs root"

# --max-temp must be a number in range: NaN compares false with both ends.
for t in nan NaN inf 0 151; do
  expect 2 "" run --duration 1s --max-temp "$t"
done

[ "$failures" -eq 0 ] || exit 1
echo "every hostile file was refused and nothing it named was touched"
