#!/bin/sh
# The production program starts under wine and copies its start-up log to --log FILE: the host
# line from the real Windows version, the bitness, and each line tagged with its window. The
# program is then ended (it runs until its window is closed). Sends no traffic: the start-up only
# reads the adapters and the system version.
#   startup_log_test.sh <xvfb-run> <wine-run.sh> <kvr-ip-scanner.exe>
set -u
xvfb="$1"
wine_run="$2"
exe="$3"
work=$(mktemp -d "${TMPDIR:-/tmp}/kvr-win-startup-XXXXXX")
pid=""
# The program runs in a process group of its own (setsid), so that ending the group ends the
# program, wine's loader and the private X server together, not only xvfb-run.
cleanup() {
  if [ -n "$pid" ]; then
    kill -TERM "-$pid" 2>/dev/null
    tries=0
    while kill -0 "-$pid" 2>/dev/null && [ "$tries" -lt 50 ]; do
      sleep 0.1
      tries=$((tries + 1))
    done
    kill -KILL "-$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

log="$work/start-up.log"
winlog="Z:$(printf '%s' "$log" | tr / '\\')"
setsid "$xvfb" -a "$wine_run" "$exe" --log "$winlog" >"$work/output.txt" 2>&1 &
pid=$!

# The scanner window lists the adapters after the host lines; 30 seconds at most.
tries=0
until grep -q '^\[Form3\] Run in 64bit mode$' "$log" 2>/dev/null; do
  tries=$((tries + 1))
  if [ "$tries" -gt 300 ] || ! kill -0 "$pid" 2>/dev/null; then
    echo "FAIL: no start-up log in $log"
    cat "$work/output.txt"
    [ -f "$log" ] && cat "$log"
    exit 1
  fi
  sleep 0.1
done
first=$(sed -n 1p "$log")
second=$(sed -n 2p "$log")
echo "$first"
echo "$second"
case "$first" in
  "[Form3] Win 7 or Win Server 2008 R2 -- Ver:6.1  (61)") ;;  # wine's default prefix
  "[Form3] "*" -- Ver:"*) echo "note: not wine's default Windows 7 prefix" ;;
  *) echo "FAIL: the first line is not the host line"; exit 1 ;;
esac
if [ "$second" != "[Form3] Run in 64bit mode" ]; then
  echo "FAIL: the second line is not the bitness"
  exit 1
fi
if grep -v '^\[Form[13]\] ' "$log"; then
  echo "FAIL: a line without its window's tag"
  exit 1
fi
echo "ok: start-up log"
