#!/bin/sh
# How long screen takes with its defaults to screen this whole machine:
# `kxstress screen` with no options but a report, timed from start to end.
#   bench/screen_time.sh [KXSTRESS]   (default build/release/tools/kxstress/kxstress)
set -eu
kx=${1:-build/release/tools/kxstress/kxstress}
report=$(mktemp)
trap 'rm -f "$report"' EXIT
start=$(date +%s.%N)
"$kx" screen --json "$report" >/dev/null || true # a bad core still ends the screening
end=$(date +%s.%N)
python3 - "$report" "$start" "$end" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
wall = float(sys.argv[3]) - float(sys.argv[2])
cores = len(r["cores"])
print("screen, defaults: %d cores x %d ms per core (%d checks, --smt %d): %.1f s wall, %.1f s per core; %s"
      % (cores, r["settings"]["per_core_ms"], len(r["references"]), r["settings"]["smt"], wall, wall / cores,
         r["verdict"]))
PY
