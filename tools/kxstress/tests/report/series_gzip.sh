#!/bin/sh
# --series FILE.gz: gzip, sync-flushed line by line. A run killed with
# SIGKILL leaves a file that gzip itself decompresses up to the kill (it
# says the end is missing), every line whole JSON but perhaps the last;
# kxstress plot reads the same file; a run that ends closes the gzip, which
# then tests whole. The text is the same as without .gz.
#   series_gzip.sh KXSTRESS
set -u
kx=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

KXSTRESS_MEMORY=4M "$kx" run --cpus 0 --duration 30s --verify-interval 300ms --series "$tmp/s.jsonl.gz" \
  >"$tmp/out" 2>&1 &
pid=$!
sleep 8
kill -KILL "$pid"
wait "$pid"
[ $? -eq 137 ] || fail "the run was not killed"
head -c 2 "$tmp/s.jsonl.gz" | od -An -tx1 | grep -q '1f 8b' || fail "--series s.jsonl.gz is not gzip"
gzip -dc "$tmp/s.jsonl.gz" >"$tmp/s.jsonl" 2>"$tmp/gzip.err"
python3 - "$tmp/s.jsonl" <<'PY' || fail "the killed run's gzip: $(cat "$tmp/gzip.err")"
import json, sys
text = open(sys.argv[1]).read()
lines = text.split("\n")
whole = [json.loads(l) for l in lines[:-1]]  # every line up to the last newline parses
assert whole[0]["schema"] == "kxstress-series", whole[0]
assert len(whole) >= 6, "%d lines after 8 s" % len(whole)
assert whole[-1]["t"] >= 5, whole[-1]["t"]
PY
"$kx" plot "$tmp/s.jsonl.gz" -o "$tmp/p.html" >"$tmp/out" 2>&1 || fail "plot of the killed run's gzip: $(cat "$tmp/out")"
n=$(($(grep -c '' "$tmp/s.jsonl") - 1))
grep -q "id=\"span\">$n samples" "$tmp/p.html" || fail "plot: not $n samples: $(grep -o 'id="span">[^<]*' "$tmp/p.html")"

# A run that ends: the gzip is whole (gzip -t), the same lines as plain.
KXSTRESS_MEMORY=4M "$kx" verify --quick --cpus 0 --series "$tmp/v.jsonl.gz" >"$tmp/out" 2>&1 || fail "verify: $(cat "$tmp/out")"
gzip -t "$tmp/v.jsonl.gz" || fail "a finished run's gzip does not test whole"
gzip -dc "$tmp/v.jsonl.gz" | python3 -c '
import json, sys
lines = [json.loads(l) for l in sys.stdin.read().splitlines()]
assert lines[0]["command"] == "verify" and len(lines) >= 2 and lines[-1]["cpus"][0]["passes"] > 0, lines[-1]
' || fail "a finished run's gzip lines"
[ "$failures" -eq 0 ] && echo "series gzip: all passed"
exit "$failures"
