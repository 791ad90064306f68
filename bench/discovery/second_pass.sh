#!/usr/bin/env bash
# What the second pass of a root sweep is for: in a switched lab (scripts/lab.sh), every device
# ignores ARP (arp_ignore 8) while a scan starts and answers again after a while, as a radio
# asleep would; kvrctl scans with one pass (--retries 0) and with its default two, and the script
# prints how many devices each found and how long each scan took.
#
#   sudo bench/discovery/second_pass.sh [--bits 24] [--devices 28] [--runs 3] [--quiet-ms 150]
#                                       [--timeout-ms 600] [--kvrctl FILE] [--sim FILE]
#
# The devices answer again --quiet-ms after the scan starts, plus the time to reach them all
# (printed); --timeout-ms is kvrctl's window (its passes are half of it apart). The lab's names
# start with LAB_PREFIX (default "kvrlabsp"); it is taken down when the script ends.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)

bits=24
devices=28
runs=3
quiet_ms=150
timeout_ms=600
kvrctl="$top/build/release/apps/kvrctl/kvrctl"
sim="$top/build/release/apps/kvr-sim/kvr-sim"
prefix=${LAB_PREFIX:-kvrlabsp}

die() {
  echo "second_pass.sh: $*" >&2
  exit 1
}

while (($#)); do
  case $1 in
    --bits) bits=${2:?}; shift 2 ;;
    --devices) devices=${2:?}; shift 2 ;;
    --runs) runs=${2:?}; shift 2 ;;
    --quiet-ms) quiet_ms=${2:?}; shift 2 ;;
    --timeout-ms) timeout_ms=${2:?}; shift 2 ;;
    --kvrctl) kvrctl=${2:?}; shift 2 ;;
    --sim) sim=${2:?}; shift 2 ;;
    -h | --help) sed -n '2,12p' "$0"; exit 0 ;;
    *) die "unknown argument: $1 (see --help)" ;;
  esac
done

[ "$(id -u)" -eq 0 ] || die "needs root for the lab's network namespaces"
[[ $prefix =~ ^kvrlab[a-z0-9]{0,4}$ ]] || die "LAB_PREFIX must be \"kvrlab\" and up to 4 letters or digits"
for n in "$bits" "$devices" "$runs" "$quiet_ms" "$timeout_ms"; do
  [[ $n =~ ^[0-9]+$ ]] || die "$n is not a number"
done
((bits >= 16 && bits <= 24)) || die "--bits must be 16..24"
((devices >= 1 && devices <= 64)) || die "--devices must be 1..64"
[ -x "$kvrctl" ] || die "no kvrctl at $kvrctl"
[ -x "$sim" ] || die "no kvr-sim at $sim"

work=$(mktemp -d /tmp/kvr-second-pass-XXXXXX)
lab() {
  LAB_PREFIX=$prefix KVR_SIM=$sim LAB_STATE="$work/lab" LAB_SWITCH=switched "$top/scripts/lab.sh" "$@"
}
cleanup() {
  lab down > /dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

lab down > /dev/null 2>&1 || true
LAB_DEVICES=$devices LAB_BITS=$bits lab up | tail -n 1
pin=()
cpus=$(lab pc-cpus)
[ -z "$cpus" ] || pin=(taskset -c "$cpus")
ns="$prefix-pc"
range="10.77.0.0/$bits"

# Every device's ARP off (8) or on (0), all at once.
answer_arp() {
  local n node pids=()
  for ((n = 1; n <= devices; n++)); do
    node=$(printf '%s-d%02d' "$prefix" "$n")
    nsenter --net="/run/netns/$node" sysctl -q -w "net.ipv4.conf.$node.arp_ignore=$1" &
    pids+=($!)
  done
  wait "${pids[@]}"
}

for retries in 0 1; do
  found=() took=()
  for ((r = 0; r < runs; r++)); do
    ip netns exec "$ns" ip -4 neigh flush dev "$ns"
    answer_arp 8
    start=$(date +%s%N)
    ip netns exec "$ns" "${pin[@]}" "$kvrctl" scan "$range" --retries "$retries" \
      --timeout-ms "$timeout_ms" --csv > "$work/out" 2>&1 &
    scan=$!
    sleep "$(printf '%d.%03d' $((quiet_ms / 1000)) $((quiet_ms % 1000)))"
    answer_arp 0
    back=$((($(date +%s%N) - start) / 1000000))
    wait "$scan" || true
    found+=("$(grep -c '^10\.' "$work/out" || true)")
    took+=("$(grep -o 'addresses in [0-9]* ms' "$work/out" | awk '{print $3}') ms (answering from $back ms)")
  done
  echo "/$bits, --retries $retries, --timeout-ms $timeout_ms: found ${found[*]} of $devices;" \
    "$(IFS=,; echo "${took[*]}")"
done
