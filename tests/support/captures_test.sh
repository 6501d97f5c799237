#!/bin/sh
# The test processes' captures: a passing test's removed, a failing test's
# kept and named, another process's left alone.
# Usage: captures_test.sh <captures_selftest executable>
set -u
exe=$1
fail() { echo "FAIL: $*"; exit 1; }

other=/tmp/kel_selftest_other_$$.pcap
echo other > "$other"
trap 'rm -f "$other" "$pass" "$failed" $neighbours' EXIT
pass=; failed=; neighbours=

out=$("$exe" 2>&1) || fail "the passing run failed: $out"
pass=$(echo "$out" | sed -n 's/^made \(.*selftest_pass.*\)$/\1/p')
failed=$(echo "$out" | sed -n 's/^made \(.*selftest_fail.*\)$/\1/p')
neighbours=$(echo "$out" | sed -n 's/^neighbour //p')
[ -n "$pass" ] && [ -n "$failed" ] || fail "no capture made: $out"
[ -e "$neighbours" ] || fail "another process's capture removed (its pid begins with this one's)"
[ -e "$pass" ] && fail "a passing test's capture left: $pass"
[ -e "$failed" ] && fail "a passing test's capture left: $failed"

out=$(KEL_CAPTURES_SELFTEST_FAIL=1 "$exe" 2>&1) && fail "the failing run passed: $out"
pass=$(echo "$out" | sed -n 's/^made \(.*selftest_pass.*\)$/\1/p')
failed=$(echo "$out" | sed -n 's/^made \(.*selftest_fail.*\)$/\1/p')
[ -e "$pass" ] && fail "the passing test's capture left beside a failure: $pass"
[ -e "$failed" ] || fail "the failing test's capture removed: $failed"
echo "$out" | grep -q "capture kept for the failure: $failed" || fail "the kept capture not named: $out"
[ "$(echo "$out" | grep -c 'capture kept')" = 1 ] || fail "the kept capture named more than once: $out"
neighbours="$neighbours $(echo "$out" | sed -n 's/^neighbour //p')"
[ -e "$other" ] || fail "another process's capture removed"
echo PASS
