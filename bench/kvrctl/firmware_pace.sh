#!/usr/bin/env bash
# `kvrctl firmware` to one loopback simulator that is away for 800 ms after its reboot, for a model
# of each image pause, beside the sum of the device's own pauses (image pause + 2 s before the
# verification + 0.8 s away): how close an update comes to what the device itself takes. With a
# second build directory, both programs run in the same hyperfine session. Run under the test lock,
# from the repository root: bench/kvrctl/firmware_pace.sh build/release [OTHER_BUILD]
set -euo pipefail
builds=("${1:-build/release}")
[ $# -ge 2 ] && builds+=("$2")
sim=${builds[0]}/apps/kvr-sim/kvr-sim
work=$(mktemp -d /tmp/kvr-fw-pace-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# 127.0.22.1: a model of the 1000 ms image pause; 127.0.22.2: of the 2500 ms pause.
"$sim" --address 127.0.22.1 --model 0xB6 --flash-dir "$work/a" --reboot-ms 800 >"$work/a.log" 2>&1 &
pids+=($!)
"$sim" --address 127.0.22.2 --model 0xB0 --flash-dir "$work/b" --reboot-ms 800 >"$work/b.log" 2>&1 &
pids+=($!)
for f in a b; do
  for _ in $(seq 1 500); do grep -q listening "$work/$f.log" && break; sleep 0.02; done
done
head -c 262144 /dev/urandom >"$work/fw.bin"

for target in "127.0.22.1 3.8" "127.0.22.2 5.3"; do
  set -- $target
  echo "== $1: the device's own pauses sum to $2 s"
  args=()
  for b in "${builds[@]}"; do
    args+=(-n "$b" "XDG_RUNTIME_DIR=$work $b/apps/kvrctl/kvrctl firmware $1 $work/fw.bin --yes --quiet")
  done
  hyperfine --warmup 1 --runs 5 "${args[@]}"
done
