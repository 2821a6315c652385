#!/bin/sh
# node_exporter on 127.0.0.1 with its textfile collector on a temporary
# directory: kxstress verify and run write their metrics there, a scrape
# over loopback shows them with the report's values and no textfile error.
#   prometheus.sh KXSTRESS
set -u
kx=$1
tmp=$(mktemp -d /tmp/kx-prom.XXXXXX)
pid=""
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

cleanup() {
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null
    i=0
    while kill -0 "$pid" 2>/dev/null && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
    kill -9 "$pid" 2>/dev/null
  fi
  [ "$failures" -ne 0 ] && tail -n 20 "$tmp/exporter.log"
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

pair=$(python3 -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0))[:2])))')
mkdir -p "$tmp/textfile"
"$kx" verify --quick --cpus $pair --json "$tmp/verify.json" --prometheus "$tmp/textfile/kxstress-verify.prom" >/dev/null ||
  fail "kxstress verify failed"
"$kx" run --duration 1s --verify --verify-interval 300ms --cpus $pair --json "$tmp/run.json" \
  --prometheus "$tmp/textfile/kxstress-run.prom" >/dev/null || fail "kxstress run failed"
promtool check metrics <"$tmp/textfile/kxstress-verify.prom" || fail "promtool rejects the verify metrics"

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
prometheus-node-exporter --web.listen-address="127.0.0.1:$port" --collector.disable-defaults --collector.textfile \
  --collector.textfile.directory="$tmp/textfile" >"$tmp/exporter.log" 2>&1 &
pid=$!
i=0
until curl -sf "http://127.0.0.1:$port/metrics" >"$tmp/scrape" 2>/dev/null; do
  i=$((i + 1))
  [ $i -ge 100 ] && { fail "node_exporter did not answer on 127.0.0.1:$port"; exit 1; }
  sleep 0.1
done

python3 - "$tmp/scrape" "$tmp/verify.json" "$tmp/run.json" <<'PY' || fail "the scraped metrics do not match the reports"
import json, re, sys
samples = {}
for line in open(sys.argv[1]):
    if line.startswith("#") or not line.strip():
        continue
    m = re.match(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(.*)\})? (\S+)$', line.strip())
    assert m, "unparsable line: " + line
    labels = dict(re.findall(r'(\w+)="((?:[^"\\]|\\.)*)"', m.group(3) or ""))
    samples.setdefault(m.group(1), []).append((labels, float(m.group(4))))

def one(name, **want):
    found = [v for labels, v in samples.get(name, []) if all(labels.get(k) == str(x) for k, x in want.items())]
    assert len(found) == 1, "%s %s: %d samples" % (name, want, len(found))
    return found[0]

assert one("node_textfile_scrape_error") == 0, "the exporter reports a textfile error"
for path in sys.argv[2:]:
    r = json.load(open(path))
    c = r["command"]
    assert one("kxstress_last_run_exit_code", command=c) == r["exit_code"]
    assert one("kxstress_last_run_verdict", command=c, verdict="PASSED") == 1
    assert one("kxstress_last_run_cpus", command=c) == len(r["threads"])
    if r.get("started_at"):
        from datetime import datetime
        start = datetime.fromisoformat(r["started_at"].replace("Z", "+00:00")).timestamp()
        assert abs(one("kxstress_last_run_start_time_seconds", command=c) - start) < 0.001
    assert abs(one("kxstress_last_run_duration_seconds", command=c) - r["elapsed_seconds"]) < 0.001
    checked = list(r.get("references") or {})
    checked += [w for w in r.get("known_answers") or {} if w not in checked]
    assert checked, "the report names no checked workload"
    for t in r["threads"]:
        assert t["checks"], "CPU %d ran no check" % t["cpu"]
        for w, n in t["checks"].items():
            assert w in checked, w
            assert one("kxstress_checks_total", command=c, cpu=t["cpu"], workload=w) == n, (c, t["cpu"], w)
            assert one("kxstress_wrong_answers_total", command=c, cpu=t["cpu"], workload=w) == 0
    # Telemetry, where the machine has it: each CPU's figures as reported.
    for t in (r.get("telemetry") or {}).get("cpus") or []:
        if t.get("max_temp_c") is not None:
            assert abs(one("kxstress_cpu_temperature_max_celsius", command=c, cpu=t["cpu"]) - t["max_temp_c"]) < 0.051
        if t.get("throttle_events") is not None:
            assert one("kxstress_cpu_throttle_events_total", command=c, cpu=t["cpu"]) == t["throttle_events"]
        for kind in ("mce", "dfr"):
            if t.get(kind) is not None:
                assert one("kxstress_machine_check_events_total", command=c, cpu=t["cpu"], kind=kind) == t[kind]
print("prometheus: %d kxstress_ series scraped from node_exporter" %
      sum(len(v) for k, v in samples.items() if k.startswith("kxstress_")))
PY
exit "$failures"
