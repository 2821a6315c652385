#!/bin/sh
# make fleet-test: kxstress with the real Slurm and node_exporter, each test
# bounded in time; a test stopped by its bound still stops its daemons.
#   integration.sh BUILD_DIR
set -u
build=$1
here=$(cd "$(dirname "$0")" && pwd)
kx=$(cd "$build/tools/kxstress" && pwd)/kxstress
kx_inject=$(cd "$build/tools/kxstress" && pwd)/kxstress_inject
failed=0
passed=0
start=$(date +%s)

check() {
  name=$1
  shift
  if timeout 150 "$@"; then
    passed=$((passed + 1))
  else
    echo "FAIL: $name"
    failed=$((failed + 1))
  fi
}

check slurm sh "$here/slurm.sh" "$kx" "$here/../../fleet/slurm-health-check" \
  "env KXSTRESS_INJECT=cpu=BAD,check=sse2,op=1000,bit=7 $kx_inject"
check prometheus sh "$here/prometheus.sh" "$kx"
echo "fleet integration: $(($(date +%s) - start)) s"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
