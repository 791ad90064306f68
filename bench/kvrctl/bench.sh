#!/usr/bin/env bash
# Times `kvrctl scan` against arp-scan and nmap's ARP ping sweep, side by side in one hyperfine run,
# inside a network namespace that already holds the simulated devices (see README.md here).
#
#   bench/kvrctl/bench.sh --netns kvrlab-pc [--range 10.77.0.0/24] [--expect 32]
#                         [--wide 10.77.0.0/22] [--runs 10] [--kvrctl PATH] [--export FILE.md]
#
# --netns    the namespace the scanners run in (the lab's PC namespace); needs root
# --range    the range scanned by every tool (default 10.77.0.0/24)
# --expect   how many devices kvrctl must list before the timing starts (default 32)
# --wide     also time kvrctl alone on this wider range (e.g. a /22), against its 3 s goal
# --runs     runs per command (default 10)
# --kvrctl   the kvrctl binary (default build/release, then build/dev)
# --export   also write hyperfine's markdown table here
#
# arp-scan, nmap and hyperfine are Debian packages; the script installs what is missing. They are
# tools of this benchmark only, never of the product.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)

netns=""
range="10.77.0.0/24"
expect=32
wide=""
runs=10
kvrctl=""
export_md=""

die() {
  echo "bench.sh: $*" >&2
  exit 1
}

while (($#)); do
  case $1 in
    --netns) netns=${2:?}; shift 2 ;;
    --range) range=${2:?}; shift 2 ;;
    --expect) expect=${2:?}; shift 2 ;;
    --wide) wide=${2:?}; shift 2 ;;
    --runs) runs=${2:?}; shift 2 ;;
    --kvrctl) kvrctl=${2:?}; shift 2 ;;
    --export) export_md=${2:?}; shift 2 ;;
    -h | --help) sed -n '2,17p' "$0"; exit 0 ;;
    *) die "unknown argument: $1 (see --help)" ;;
  esac
done

[ -n "$netns" ] || die "give --netns NAME (the namespace holding the devices' network)"
[ "$(id -u)" -eq 0 ] || die "needs root to run inside a network namespace"
ip netns list | awk '{print $1}' | grep -qx -- "$netns" || die "no network namespace named $netns"
[[ $runs =~ ^[0-9]+$ ]] && ((runs >= 1)) || die "--runs must be a positive number"
[[ $expect =~ ^[0-9]+$ ]] || die "--expect must be a number"

if [ -z "$kvrctl" ]; then
  for candidate in "$top/build/release/apps/kvrctl/kvrctl" "$top/build/dev/apps/kvrctl/kvrctl"; do
    if [ -x "$candidate" ]; then kvrctl=$candidate; break; fi
  done
fi
[ -n "$kvrctl" ] && [ -x "$kvrctl" ] || die "no kvrctl binary: build it or give --kvrctl PATH"
kvrctl=$(cd "$(dirname "$kvrctl")" && pwd)/$(basename "$kvrctl")

# The benchmark's own tools.
missing=()
for tool in arp-scan nmap hyperfine; do
  command -v "$tool" > /dev/null || missing+=("$tool")
done
if ((${#missing[@]})); then
  echo "bench.sh: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y --no-install-recommends "${missing[@]}" > /dev/null ||
    { apt-get update > /dev/null && apt-get install -y --no-install-recommends "${missing[@]}" > /dev/null; }
fi

in_ns() { ip netns exec "$netns" "$@"; }

# The namespace's interface that carries the range (arp-scan wants it named).
iface=$(in_ns ip -o -4 addr show scope global | awk '{print $2}' | head -n1)
[ -n "$iface" ] || die "the namespace $netns has no interface with an IPv4 address"

echo "kvrctl:    $kvrctl"
echo "namespace: $netns (interface $iface), range $range"

# Correctness first: the default scan must list every device with its identity.
listed=$(in_ns "$kvrctl" scan "$range" --csv --quiet | tail -n +2)
count=$(printf '%s' "$listed" | grep -c . || true)
incomplete=$(printf '%s\n' "$listed" | awk -F, 'NF && ($3 == "" || $5 == "") {n++} END {print n + 0}')
echo "kvrctl scan lists $count devices ($incomplete without model or firmware)"
((count >= expect)) || die "kvrctl listed $count devices, expected $expect"
((incomplete == 0)) || die "some devices were listed without model or firmware"
short=$(in_ns "$kvrctl" scan "$range" --csv --quiet --timeout-ms 100 | tail -n +2 | grep -c . || true)
echo "kvrctl scan --timeout-ms 100 lists $short devices"

# Neighbour entries left by one tool would make the next one's work easier: flush them before
# every run, in the namespace only.
prepare="ip netns exec $netns ip -4 neigh flush dev $iface"

args=(--warmup 1 --runs "$runs" --prepare "$prepare" --style basic)
[ -n "$export_md" ] && args+=(--export-markdown "$export_md")
commands=(
  -n "kvrctl scan (defaults)" "ip netns exec $netns $kvrctl scan $range --quiet"
  -n "kvrctl scan --timeout-ms 100" "ip netns exec $netns $kvrctl scan $range --quiet --timeout-ms 100"
  -n "arp-scan (defaults)" "ip netns exec $netns arp-scan --quiet -I $iface $range"
  -n "nmap -sn -PR" "ip netns exec $netns nmap -sn -PR -n $range"
)
if [ -n "$wide" ]; then
  commands+=(-n "kvrctl scan $wide" "ip netns exec $netns $kvrctl scan $wide --quiet")
fi
hyperfine "${args[@]}" "${commands[@]}"
