#!/bin/sh
# The desktop program's command line, as both front ends read it: an unknown option and a value
# (a file name) are usage errors that exit with status 2, the message and the usage on standard
# error, before any window exists (no display is given, so a window would fail otherwise).
#   launch_args_test.sh PROGRAM [RUNNER...]   (RUNNER: wine-run.sh for the Windows program)
set -u
program="$1"
shift
work=$(mktemp -d "${TMPDIR:-/tmp}/kvr-launch-args-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
export ASAN_OPTIONS=detect_leaks=0
failures=0
check() {
  expected_status="$1"
  expected_error="$2"
  shift 2
  env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$@" "$program" $args \
    >"$work/out" 2>"$work/err" </dev/null
  status=$?
  first=$(head -n 1 "$work/err" | tr -d '\r')
  if [ "$status" != "$expected_status" ]; then
    echo "FAIL: '$args' exited with $status, not $expected_status"
    cat "$work/err"
    failures=$((failures + 1))
  elif [ "$first" != "$expected_error" ]; then
    echo "FAIL: '$args' said '$first', not '$expected_error'"
    failures=$((failures + 1))
  elif ! grep -q "^Usage: kvr-ip-scanner \[options\]" "$work/err"; then
    echo "FAIL: '$args' printed no usage on standard error"
    failures=$((failures + 1))
  else
    echo "ok: '$args' -> $status, $first"
  fi
}
args="--bogus"
check 2 "kvr-ip-scanner: Unknown option '--bogus'." "$@"
args="devices.csv"
check 2 "kvr-ip-scanner: Unexpected value 'devices.csv'." "$@"
args="-v 192.168.1.16"
check 2 "kvr-ip-scanner: Unexpected value '192.168.1.16'." "$@"
args="--log"
check 2 "kvr-ip-scanner: Missing value after '--log'." "$@"
exit $((failures > 0))
