#!/usr/bin/env bash
# `kvrctl serve`'s resident memory over three firmware jobs in a row (16 loopback simulators, a
# 1 MiB image, all at once), read from /proc after each job ends: it should come back to its level
# instead of growing job by job. Run under the test lock, from the repository root, on a release
# build: bench/dashboard/memory.sh build/release [JOBS] [PARALLEL]
set -euo pipefail
build=${1:-build/release}
jobs=${2:-3}
parallel=${3:-16}
kvrctl=$build/apps/kvrctl/kvrctl
sim=$build/apps/kvr-sim/kvr-sim
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/kvr-dash-memory-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

for i in $(seq 1 16); do
  "$sim" --address 127.0.21.$i --flash-dir "$work/sim$i" --reboot-ms 300 >"$work/sim$i.log" 2>&1 &
  pids+=($!)
done
for i in $(seq 1 16); do
  for _ in $(seq 1 500); do grep -q listening "$work/sim$i.log" && break; sleep 0.02; done
done

XDG_CONFIG_HOME=$work/config "$kvrctl" serve --listen 127.0.0.1:0 --quiet >"$work/url" 2>/dev/null &
serve=$!
pids+=($serve)
for _ in $(seq 1 500); do [ -s "$work/url" ] && break; sleep 0.02; done
url=$(head -1 "$work/url")

rss() { awk '/^VmRSS/ {printf "%.1f MB", $2 / 1024}' "/proc/$serve/status"; }
head -c 1048576 /dev/urandom >"$work/fw.bin"
targets=$(for i in $(seq 1 16); do printf '127.0.21.%d ' "$i"; done)
echo "serve at start: $(rss)"
for job in $(seq 1 "$jobs"); do
  /usr/bin/python3 "$here/api_client.py" "$url" firmware "$work/fw.bin" "$parallel" $targets \
    | sed "s/^/  /"
  sleep 0.5
  echo "after firmware job $job (--parallel $parallel, 16 devices, 1 MiB): $(rss)"
done
