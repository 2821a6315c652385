#!/bin/sh
# The Slurm health check without Slurm: scontrol is a stand-in on PATH that
# records its arguments. A kxstress that ignores SIGTERM is killed and the
# node drained; one that passes drains nothing; KXSTRESS_ARGS is never
# glob-expanded; and the real kxstress ends on a second SIGTERM.
#   health_check.sh HEALTH_CHECK KXSTRESS
set -u
hc=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
kx=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
mkdir "$tmp/bin"
cat >"$tmp/bin/scontrol" <<SH
#!/bin/sh
printf '%s\n' "\$@" >"$tmp/scontrol.args"
SH
# A kxstress that hangs: SIGTERM ignored, as a stuck check would leave it.
cat >"$tmp/bin/hung" <<'SH'
#!/bin/sh
trap '' TERM
sleep 93 &
wait
SH
# A kxstress that passes and shows the arguments it was given.
cat >"$tmp/bin/passes" <<SH
#!/bin/sh
printf '%s\n' "\$@" >"$tmp/args"
exit 0
SH
chmod +x "$tmp/bin/"*

start=$(date +%s)
PATH=$tmp/bin:$PATH KXSTRESS=hung KXSTRESS_NODE=n1 KXSTRESS_LIMIT=1 sh "$hc"
rc=$?
took=$(($(date +%s) - start))
[ "$rc" -eq 137 ] || fail "a hung kxstress: exit $rc, expected 137 (killed)"
[ "$took" -le 15 ] || fail "a hung kxstress was not killed: the check took $took s"
grep -q '^State=DRAIN$' "$tmp/scontrol.args" 2>/dev/null || fail "the node was not drained for a hung kxstress"
grep -q '^Reason=.*was killed' "$tmp/scontrol.args" 2>/dev/null || fail "the drain reason: $(cat "$tmp/scontrol.args")"

rm -f "$tmp/scontrol.args"
touch "$tmp/x.prom" "$tmp/y.prom"
(cd "$tmp" && PATH=$tmp/bin:$PATH KXSTRESS=passes KXSTRESS_NODE=n1 KXSTRESS_ARGS="--prometheus *.prom" sh "$hc")
rc=$?
[ "$rc" -eq 0 ] || fail "a passing kxstress: exit $rc"
[ -e "$tmp/scontrol.args" ] && fail "a passing node was drained"
[ "$(tr '\n' ' ' <"$tmp/args")" = "verify --quick --prometheus *.prom " ] ||
  fail "KXSTRESS_ARGS was expanded: $(tr '\n' ' ' <"$tmp/args")"

# The real kxstress ends on a second SIGTERM, while a check is under way.
"$kx" verify --rounds 100000 >/dev/null 2>&1 &
pid=$!
i=0
until grep -q '^SigCgt:.*[4-7c-f]...$' "/proc/$pid/status" 2>/dev/null || [ "$i" -ge 50 ]; do
  i=$((i + 1))
  sleep 0.1
done
sleep 0.3
kill -TERM "$pid"
kill -TERM "$pid"
i=0
while kill -0 "$pid" 2>/dev/null && [ "$i" -lt 30 ]; do
  i=$((i + 1))
  sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
  kill -9 "$pid"
  fail "kxstress did not end within 3 s of a second SIGTERM"
fi
wait "$pid"
rc=$?
[ "$rc" -eq 4 ] || fail "kxstress after two SIGTERMs: exit $rc, expected 4"

[ "$failures" -eq 0 ] || exit 1
echo "the health check killed a hung kxstress and drained the node; KXSTRESS_ARGS stayed unexpanded"
