#!/bin/sh
# Runs a Windows test program (under wine) beside simulated devices: starts the Linux kvr-sim
# named by $1 on 127.0.7.11 and 127.0.7.12 with fresh flash folders, runs the rest of the command
# line with KVR_WIN_SIM_FLASH set to the first device's flash folder as wine names it (Z:...),
# then stops the devices and removes the folders. Exits 77 (skipped) without a kvr-sim.
set -u
sim="$1"
shift
if [ ! -x "$sim" ]; then
  echo "skipped: no Linux kvr-sim at $sim (build it in build/dev first)"
  exit 77
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/kvr-win-sims-XXXXXX")
pids=""
cleanup() {
  for pid in $pids; do kill "$pid" 2>/dev/null; done
  for pid in $pids; do wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

start() {  # address, mac, extra arguments...
  address="$1"
  mac="$2"
  shift 2
  mkdir -p "$work/$address"
  "$sim" --address "$address" --flash-dir "$work/$address/flash" --mac "$mac" "$@" \
    >"$work/$address/output.txt" 2>&1 &
  pids="$pids $!"
}
start 127.0.7.11 02:5E:91:C3:6A:11 --model 0xB3 --firmware 10.15 --rssi -71 --location "Pump room" \
  --ap-ssid PlantAP --sta-ssid Office --modbus-port 1502
start 127.0.7.12 02:5E:91:C3:6A:12 --location "Bay 4"

# Both listen within ten seconds, or the run fails.
for address in 127.0.7.11 127.0.7.12; do
  tries=0
  until grep -q "listening" "$work/$address/output.txt" 2>/dev/null; do
    tries=$((tries + 1))
    if [ "$tries" -gt 100 ]; then
      echo "kvr-sim on $address did not start:"
      cat "$work/$address/output.txt"
      exit 1
    fi
    sleep 0.1
  done
done

KVR_WIN_SIM_FLASH="Z:$(printf '%s' "$work/127.0.7.11/flash" | tr / '\\')"
export KVR_WIN_SIM_FLASH
"$@"
