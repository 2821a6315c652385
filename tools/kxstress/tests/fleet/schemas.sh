#!/bin/sh
# The merge output and the series validate against the schemas installed
# with the tool, over hosts in every state; the schemas refuse documents that
# break them (so a pass means something).
#   schemas.sh KXSTRESS SCHEMA_DIR REPORTS_DIR TELEMETRY_FIXTURES
set -u
kx=$1
schemas=$2
reports=$3
fixtures=$4
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
for s in report fleet series; do
  [ -f "$schemas/$s.schema.json" ] || fail "$s.schema.json is not installed in $schemas"
done

# validate SCHEMA FILE [lines]: every error, at most 5, named by its path.
validate() {
  python3 - "$schemas/$1.schema.json" "$2" "${3:-}" <<'PY'
import json, sys, jsonschema
v = jsonschema.Draft202012Validator(json.load(open(sys.argv[1])))
docs = [json.loads(l) for l in open(sys.argv[2])] if sys.argv[3] else [json.load(open(sys.argv[2]))]
bad = [(i, e) for i, d in enumerate(docs) for e in v.iter_errors(d)]
for i, e in bad[:5]:
    print("  %s line %d at /%s: %s" % (sys.argv[2], i + 1, "/".join(map(str, e.path)), e.message[:300]))
sys.exit(1 if bad or not docs else 0)
PY
}

# Hosts in every state: the fixtures (bad, stale, hardware errors, refused,
# a skeleton never checked) and node9 changed to each other state.
mkdir "$tmp/hosts"
python3 - "$reports/healthy-node1.json" "$tmp/hosts" <<'PY'
import json, sys
base = json.load(open(sys.argv[1]))
changes = {
    "limit": {"exit_code": 6, "verdict": "TEMPERATURE LIMIT"},
    "interrupted": {"exit_code": 4, "verdict": "INTERRUPTED", "interrupted": True},
    "usage": {"exit_code": 2, "verdict": "USAGE ERROR"},
    "resource": {"exit_code": 3, "verdict": "RESOURCE PROBLEM"},
    "hw-unlisted": {"exit_code": 5, "verdict": "HARDWARE ERRORS"},
    "blinded": {"sysfs_root": "/srv/sys"},
    "crash": {"exit_code": 1, "verdict": "FAILED", "failures": [{"cpu": 1, "workload": "sse2", "finding": "CRASH"}]},
}
for name, change in changes.items():
    j = dict(base, **change)
    j["host"] = dict(base["host"], hostname=name)
    json.dump(j, open("%s/%s.json" % (sys.argv[2], name), "w"))
j = {k: v for k, v in base.items() if k != "ended_at"}
j["host"] = dict(base["host"], hostname="unfinished")
json.dump(j, open("%s/unfinished.json" % sys.argv[2], "w"))
PY
n=0
for args in "$reports" "$reports/healthy-node1.json" "$reports/healthy-node1.json $reports/hwerror-node4.json" \
  "$reports/skeleton-node6.json" "$tmp/hosts/limit.json" "$tmp/hosts/blinded.json" "$tmp/hosts" \
  "--since 2026-12-30T00:00:00Z $reports $tmp/hosts" "$reports/version3-node5.json"; do
  n=$((n + 1))
  # shellcheck disable=SC2086
  "$kx" merge --json "$tmp/fleet$n.json" $args >"$tmp/out" 2>&1
  code=$?
  [ -f "$tmp/fleet$n.json" ] || { fail "merge $args wrote no document (exit $code)"; continue; }
  validate fleet "$tmp/fleet$n.json" || fail "merge $args: the document breaks fleet.schema.json"
  python3 -c 'import json, sys; sys.exit(json.load(open(sys.argv[1]))["exit_code"] != int(sys.argv[2]))' \
    "$tmp/fleet$n.json" "$code" || fail "merge $args: the document's exit_code is not the exit code $code"
done
# Every status is among them.
python3 - "$tmp"/fleet*.json <<'PY' || fail "the documents do not cover every host status"
import json, sys
seen = {h["status"] for f in sys.argv[1:] for h in json.load(open(f))["hosts"]}
want = {"BAD", "HARDWARE ERRORS", "USAGE ERROR", "TEMPERATURE LIMIT", "RESOURCE PROBLEM", "INTERRUPTED",
        "NOT CHECKED", "NOT FINISHED", "STALE", "ok"}
assert want <= seen, want - seen
PY
# The schema refuses what merge must never write.
python3 - "$tmp/fleet1.json" "$tmp/broken" <<'PY'
import copy, json, sys
good = json.load(open(sys.argv[1]))
def broken(name, change):
    d = copy.deepcopy(good)
    change(d)
    json.dump(d, open("%s-%s.json" % (sys.argv[2], name), "w"))
broken("status", lambda d: d["hosts"][0].update(status="FINE"))
broken("passed", lambda d: d.update(passed=True))
broken("verdict", lambda d: d.update(verdict="PASSED"))
broken("summary", lambda d: d.pop("summary"))
broken("ok-but-bad", lambda d: d["hosts"][0].update(status="ok", bad=True))
broken("extra", lambda d: d["hosts"][0].update(note="x"))
broken("cpu", lambda d: next(h for h in d["hosts"] if h["bad_cpus"])["bad_cpus"][0].update(cpu=-1))
PY
for f in "$tmp"/broken-*.json; do
  validate fleet "$f" >/dev/null && fail "fleet.schema.json accepts $(basename "$f")"
done

# The series of a verify on this machine (its sources mostly absent: nulls)
# and of a run on a recorded Intel tree (temperatures, throttles, machine checks).
KXSTRESS_MEMORY=4M "$kx" verify --quick --cpus 0 --series "$tmp/v.jsonl" >"$tmp/out" 2>&1 ||
  fail "verify --series: $(tail -n 3 "$tmp/out")"
cp -R "$fixtures/intel" "$tmp/root"
KXSTRESS_MEMORY=4M KXSTRESS_SYSFS_ROOT="$tmp/root" "$kx" run --cpus 0-1 --duration 2s --verify-interval 300ms \
  --series "$tmp/r.jsonl" --json "$tmp/r.json" >"$tmp/out" 2>&1 || fail "run --series: $(tail -n 3 "$tmp/out")"
for s in v r; do
  validate series "$tmp/$s.jsonl" lines || fail "$s.jsonl breaks series.schema.json"
done
python3 - "$tmp/r.jsonl" <<'PY' || fail "the recorded tree's series has no temperature or counts"
import json, sys
rows = [c for l in list(open(sys.argv[1]))[1:] for c in json.loads(l)["cpus"]]
assert rows and all(c["temp_c"] is not None and c["throttle"] is not None and c["mce"] is not None for c in rows)
PY
validate report "$tmp/r.json" || fail "the blinded run's report breaks report.schema.json"
# A header line out of place, a sample without its CPUs, a negative count.
python3 - "$tmp/v.jsonl" "$tmp/bad" <<'PY'
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1])]
head, sample = lines[0], lines[1]
def write(name, docs):
    open("%s-%s.jsonl" % (sys.argv[2], name), "w").write("".join(json.dumps(d) + "\n" for d in docs))
write("version", [dict(head, version=2)])
write("nocpus", [{k: v for k, v in sample.items() if k != "cpus"}])
write("negative", [dict(sample, cpus=[dict(sample["cpus"][0], passes=-1)])])
write("sensor", [dict(sample, cpus=[dict(sample["cpus"][0], temp_c=None, sensor="Core 0")])])
PY
for f in "$tmp"/bad-*.jsonl; do
  validate series "$f" lines >/dev/null && fail "series.schema.json accepts $(basename "$f")"
done
[ "$failures" -eq 0 ] && echo "schemas: merge output and series valid"
exit $((failures != 0))
