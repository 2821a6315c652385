#!/bin/sh
# The shipped alert rules: promtool accepts them, their unit tests pass,
# every alert has a test, and every kxstress metric they name is one the
# metrics writer writes.
#   alert_rules.sh RULES RULES_TEST WRITER_SOURCE
set -u
rules=$1
tests=$2
writer=$3
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
promtool check rules "$rules" || fail "promtool check rules $rules"
promtool test rules "$tests" || fail "promtool test rules $tests"
for name in $(grep -o 'kxstress_[a-z_]*' "$rules" | sort -u); do
  grep -q "\"$name\"" "$writer" || fail "the rules name $name, which kxstress does not write"
done
# Every alert is tested, firing and quiet.
for alert in $(sed -n 's/^ *- alert: *//p' "$rules"); do
  grep -q "alertname: $alert\$" "$tests" || fail "the alert $alert has no promtool test"
done
exit $((failures != 0))
