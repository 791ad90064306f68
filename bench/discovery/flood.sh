#!/usr/bin/env bash
# Where a root sweep of a /16 spends its time in the namespace lab: one raw ARP pass
# (kvr-arp-sweep, run as root in the PC's namespace) over 10.77.0.0/16 with the lab at several
# sizes, in the plain topology (one bridge) and the switched one (scripts/lab.sh, LAB_SWITCH).
# For each it gives the time of one pass with no window to speak of (1 ms), so the time per
# request; the rate that is against the rate the sweep plans for the link; the PC's own CPU time
# per request; and one pass against two with kvrctl's window (600 ms).
#
#   sudo bench/discovery/flood.sh [--switch "flat switched"] [--devices "1 6 14 32"] [--runs 3]
#                                 [--helper FILE] [--sim FILE] [--export FILE.md]
#
# The nodes that hear each broadcast are the devices, the other vendor's host and the
# out-of-range host (devices + 2). Needs root for the namespaces; hyperfine is a Debian package.
# The lab's names start with LAB_PREFIX (default "kvrlabfl"); it is taken down when the script ends.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)

switches="flat switched"
device_counts="1 6 14 32"
runs=3
helper="$top/build/release/apps/kvr-arp-sweep/kvr-arp-sweep"
sim="$top/build/release/apps/kvr-sim/kvr-sim"
export_md=""
prefix=${LAB_PREFIX:-kvrlabfl}

die() {
  echo "flood.sh: $*" >&2
  exit 1
}

while (($#)); do
  case $1 in
    --switch) switches=${2:?}; shift 2 ;;
    --devices) device_counts=${2:?}; shift 2 ;;
    --runs) runs=${2:?}; shift 2 ;;
    --helper) helper=${2:?}; shift 2 ;;
    --sim) sim=${2:?}; shift 2 ;;
    --export) export_md=${2:?}; shift 2 ;;
    -h | --help) sed -n '2,15p' "$0"; exit 0 ;;
    *) die "unknown argument: $1 (see --help)" ;;
  esac
done

[ "$(id -u)" -eq 0 ] || die "needs root for the lab's network namespaces"
[[ $prefix =~ ^kvrlab[a-z0-9]{0,4}$ ]] || die "LAB_PREFIX must be \"kvrlab\" and up to 4 letters or digits"
[[ $runs =~ ^[1-9][0-9]*$ ]] || die "--runs must be a positive number"
for s in $switches; do [[ $s == flat || $s == switched ]] || die "--switch: $s is not flat or switched"; done
for d in $device_counts; do
  [[ $d =~ ^[0-9]+$ ]] && ((d >= 1 && d <= 64)) || die "--devices: $d is not 1..64"
done
[ -x "$helper" ] || die "no kvr-arp-sweep at $helper (cmake --build --preset release --target kvr-arp-sweep)"
[ -x "$sim" ] || die "no kvr-sim at $sim (cmake --build --preset release --target kvr-sim)"
command -v hyperfine > /dev/null || die "hyperfine is missing (apt-get install hyperfine)"

work=$(mktemp -d /tmp/kvr-flood-XXXXXX)
lab() { LAB_PREFIX=$prefix KVR_SIM=$sim LAB_STATE="$work/lab" "$top/scripts/lab.sh" "$@"; }
cleanup() {
  lab down > /dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

ns="$prefix-pc"
iface="$prefix-pc"
range=10.77.0.0/16
requests=65533  # every host of the /16 but the PC's own address

# Mean wall, user and system seconds of a command, from hyperfine's JSON.
timed() {
  local json="$work/t.json"
  hyperfine -N --runs "$runs" --style none --export-json "$json" "$1" > /dev/null 2>&1
  python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["results"][0]
print("%.3f %.3f %.3f" % (r["mean"], r["user"], r["system"]))' "$json"
}

rows=()
for switch in $switches; do
  for devices in $device_counts; do
    lab down > /dev/null 2>&1 || true
    LAB_DEVICES=$devices LAB_BITS=16 LAB_SWITCH=$switch lab up > /dev/null
    cpus=$(lab pc-cpus)
    pin=()
    [ -z "$cpus" ] || pin=(taskset -c "$cpus")
    sweep="ip netns exec $ns ${pin[*]} $helper"
    # The rate the sweep plans: a tenth of the link's minimal frames, 20000..200000 a second.
    speed=$(ip netns exec "$ns" cat "/sys/class/net/$iface/speed" 2> /dev/null || echo -1)
    planned=$(python3 -c 'import sys; s=int(sys.argv[1])
print(20000 if s <= 0 else max(20000, min(200000, s * 1000000 // 672 // 10)))' "$speed")
    found=$($sweep --passes 1 --timeout-ms 600 "$iface" "$range" | grep -c '^found ' || true)
    read -r one _ one_sys <<< "$(timed "$sweep --passes 1 --timeout-ms 1 $iface $range")"
    read -r win1 _ _ <<< "$(timed "$sweep --passes 1 --timeout-ms 600 $iface $range")"
    read -r win2 _ win2_sys <<< "$(timed "$sweep --passes 2 --timeout-ms 600 $iface $range")"
    row=$(python3 -c 'import sys
sw, d, found, one, sys1, w1, w2, sys2, planned, n = sys.argv[1:]
one, sys1, w1, w2, sys2, n = float(one), float(sys1), float(w1), float(w2), float(sys2), int(n)
print("| %s | %d | %s | %.2f s | %.1f us | %d/s | %s/s | %.1f us | %.2f s | %.2f s | %.2f s |" % (
    sw, int(d) + 2, found, one, one / n * 1e6, n / one, planned, sys1 / n * 1e6, w1, w2, sys2))' \
      "$switch" "$devices" "$found" "$one" "$one_sys" "$win1" "$win2" "$win2_sys" "$planned" "$requests")
    echo "$row"
    rows+=("$row")
  done
done

header="| switch | nodes hearing each broadcast | answers (of nodes + PC) | one pass, 1 ms window | per request | rate reached | rate planned | PC's CPU per request | one pass, 600 ms | two passes, 600 ms | PC's CPU, two passes |
|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
if [ -n "$export_md" ]; then
  { echo "$header"; printf '%s\n' "${rows[@]}"; } > "$export_md"
fi
echo "$header"
printf '%s\n' "${rows[@]}"
