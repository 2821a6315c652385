#!/bin/sh
# Every usage error of the shared table exits 2 with exactly one line on
# stderr, "kxstress: ..." holding the table's message: the same words from
# the native program and from kxstress.exe under Wine.
#   usage_table.sh TABLE PROGRAM [PROGRAM ARGS...]  (e.g. wine-run kxstress.exe)
set -u
table=$1
shift
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
cases=0
while IFS='|' read -r args message; do
  case $args in '#'* | '') continue ;; esac
  cases=$((cases + 1))
  # shellcheck disable=SC2086 # the table's arguments are words
  "$@" $args >"$tmp/out" 2>"$tmp/err.raw"
  code=$?
  tr -d '\r' <"$tmp/err.raw" >"$tmp/err" # the Windows console's line ends
  lines=$(wc -l <"$tmp/err")
  if [ "$code" -ne 2 ] || [ "$lines" -ne 1 ] || ! grep -q '^kxstress: ' "$tmp/err" ||
    ! grep -qF -- "$message" "$tmp/err"; then
    echo "FAIL: kxstress $args: exit $code (expected 2), stderr: $(cat "$tmp/err")"
    echo "      expected one line holding: $message"
    failures=$((failures + 1))
  fi
done <"$table"
[ "$cases" -ge 20 ] || { echo "FAIL: only $cases cases read from $table"; exit 1; }
[ "$failures" -eq 0 ] || exit 1
echo "$cases usage errors as the table says"
