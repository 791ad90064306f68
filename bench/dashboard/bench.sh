#!/usr/bin/env bash
# Dashboard figures on loopback simulators (run under the test lock, from the repository root):
#   1. a /24 scan with 40 devices through the API against `kvrctl scan` (hyperfine, same run);
#   2. firmware to 16 devices through the API, one at a time against all at once;
#   3. a request with the token, alone and beside 200 connections that never finish their head.
# Usage: bench/dashboard/bench.sh BUILD_DIR (SCAN_ONLY=1: just 1; SLOW_ONLY=1: just 3.)
set -euo pipefail
build=${1:-build/dev}
kvrctl=$build/apps/kvrctl/kvrctl
sim=$build/apps/kvr-sim/kvr-sim
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/kvr-dash-bench-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

for i in $(seq 1 40); do
  "$sim" --address 127.0.19.$i --flash-dir "$work/sim$i" --reboot-ms 300 >"$work/sim$i.log" 2>&1 &
  pids+=($!)
done
for i in $(seq 1 40); do
  for _ in $(seq 1 500); do grep -q listening "$work/sim$i.log" && break; sleep 0.02; done
done

XDG_CONFIG_HOME=$work/config "$kvrctl" serve --listen 127.0.0.1:0 --quiet >"$work/url" 2>/dev/null &
pids+=($!)
for _ in $(seq 1 500); do [ -s "$work/url" ] && break; sleep 0.02; done
url=$(head -1 "$work/url")

token=${url#*#token=}
base=${url%%/#token=*}

if [ "${SLOW_ONLY:-}" != 1 ]; then
echo "== /24 scan, 40 devices"
hyperfine --warmup 2 --runs 15 \
  -n "kvrctl scan" "$kvrctl scan 127.0.19.0/24 --quiet" \
  -n "API scan" "/usr/bin/python3 $here/api_client.py '$url' scan 127.0.19.0/24"
echo "-- the same scans timed inside each program"
for _ in 1 2 3; do "$kvrctl" scan 127.0.19.0/24 2>&1 >/dev/null | tail -1; done
for _ in 1 2 3; do /usr/bin/python3 "$here/api_client.py" "$url" scan 127.0.19.0/24; done

if [ "${SCAN_ONLY:-}" != 1 ]; then
echo "== firmware, 16 devices, 256 KiB image"
head -c 262144 /dev/urandom >"$work/fw.bin"
targets=$(for i in $(seq 1 16); do printf '127.0.19.%d ' "$i"; done)
for parallel in 1 16; do
  start=$(date +%s.%N)
  /usr/bin/python3 "$here/api_client.py" "$url" firmware "$work/fw.bin" "$parallel" $targets
  end=$(date +%s.%N)
  echo "parallel $parallel: $(echo "$end - $start" | bc) s"
done
fi
fi

echo "== GET /api/devices with the token, alone and beside 200 slow connections"
request="curl -sf -o /dev/null -H 'Authorization: Bearer $token' $base/api/devices"
hyperfine --warmup 3 --runs 30 -n "alone" "$request"
/usr/bin/python3 "$here/slow_clients.py" "$url" 200 &
pids+=($!)
sleep 2
hyperfine --warmup 3 --runs 30 -n "beside 200 slow connections" "$request"
