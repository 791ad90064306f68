#!/usr/bin/env bash
# Discovery side by side, in a namespace lab this script builds itself (scripts/lab.sh): kvrctl as
# root (raw ARP), kvrctl as an ordinary user (the kernel's neighbour table), kvrctl as an ordinary
# user through the kvr-arp-sweep helper (raw ARP with the helper's file capability), arp-scan and nmap's
# ARP ping sweep, for a /24, a /20 and a /16, and kvrctl.exe under wine for the /24. One hyperfine
# run per range; the neighbour table is flushed (in the lab's PC namespace only) before every run.
#
#   sudo bench/discovery/compare.sh [--ranges "24 20 16"] [--runs 5] [--baseline DIR]
#                                   [--slow] [--lab-timers] [--switch flat|switched]
#                                   [--export FILE.md]
#
# --ranges    prefix lengths to sweep (16..24); devices: 28 on a /24, 16 on a /20, 32 on a /16
# --runs      runs per command (default 5; 3 on a /20, 1 on a /16)
# --baseline  a directory with an earlier kvrctl (and kvrctl.exe): timed beside the current ones
# --slow      also time what takes minutes on a /16 (the ordinary user, arp-scan, nmap)
# --lab-timers  keep the lab's quick neighbour timers on the PC (a silent address given up after
#             0.9 s); by default the PC gets the kernel's own, as a desktop has them (3 s)
# --switch    the lab's topology (scripts/lab.sh LAB_SWITCH): flat, one bridge that floods each
#             broadcast on the sender's CPU (default), or switched, edge switches below a core
#             that flood on CPUs of their own; there every command runs on the PC's own CPUs
# --export    write the tables (markdown) to this file
# --kvrctl, --kvrctl-exe, --sim, --helper   the programs (default: build/release, build/windows)
#
# Needs root for the namespaces. arp-scan, nmap, hyperfine and wine are Debian packages; what is
# missing is installed with apt-get. They are tools of this benchmark only. The lab's names start
# with LAB_PREFIX (default "kvrlabbc"); it is taken down, by name, when the script ends.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)

ranges="24 20 16"
runs=""
baseline=""
slow=0
lab_timers=0
switch=flat
export_md=""
kvrctl="$top/build/release/apps/kvrctl/kvrctl"
kvrctl_exe="$top/build/windows/apps/kvrctl/kvrctl.exe"
sim="$top/build/release/apps/kvr-sim/kvr-sim"
helper="$top/build/release/apps/kvr-arp-sweep/kvr-arp-sweep"
prefix=${LAB_PREFIX:-kvrlabbc}

die() {
  echo "compare.sh: $*" >&2
  exit 1
}

while (($#)); do
  case $1 in
    --ranges) ranges=${2:?}; shift 2 ;;
    --runs) runs=${2:?}; shift 2 ;;
    --baseline) baseline=${2:?}; shift 2 ;;
    --slow) slow=1; shift ;;
    --lab-timers) lab_timers=1; shift ;;
    --switch) switch=${2:?}; shift 2 ;;
    --export) export_md=${2:?}; shift 2 ;;
    --kvrctl) kvrctl=${2:?}; shift 2 ;;
    --kvrctl-exe) kvrctl_exe=${2:?}; shift 2 ;;
    --sim) sim=${2:?}; shift 2 ;;
    --helper) helper=${2:?}; shift 2 ;;
    -h | --help) sed -n '2,28p' "$0"; exit 0 ;;
    *) die "unknown argument: $1 (see --help)" ;;
  esac
done

[ "$(id -u)" -eq 0 ] || die "needs root for the lab's network namespaces"
[[ $prefix =~ ^kvrlab[a-z0-9]{0,4}$ ]] || die "LAB_PREFIX must be \"kvrlab\" and up to 4 letters or digits"
[[ $switch == flat || $switch == switched ]] || die "--switch must be flat or switched"
[ -z "$runs" ] || [[ $runs =~ ^[1-9][0-9]*$ ]] || die "--runs must be a positive number"
for bits in $ranges; do
  [[ $bits =~ ^[0-9]+$ ]] && ((bits >= 16 && bits <= 24)) || die "--ranges: $bits is not 16..24"
done
[ -x "$kvrctl" ] || die "no kvrctl at $kvrctl (cmake --build --preset release --target kvrctl)"
[ -x "$sim" ] || die "no kvr-sim at $sim (cmake --build --preset release --target kvr-sim)"
[ -z "$baseline" ] || [ -x "$baseline/kvrctl" ] || die "no kvrctl in $baseline"

tools=(arp-scan nmap hyperfine)
[ -x "$helper" ] && ! command -v setcap > /dev/null && tools+=(libcap2-bin)
[ -f "$kvrctl_exe" ] && tools+=(wine)
missing=()
for tool in "${tools[@]}"; do
  command -v "$tool" > /dev/null || missing+=("$tool")
done
if ((${#missing[@]})); then
  echo "compare.sh: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y --no-install-recommends "${missing[@]}" > /dev/null ||
    { apt-get update > /dev/null && apt-get install -y --no-install-recommends "${missing[@]}" > /dev/null; }
fi

# Copies of the programs that the ordinary user can reach (the tree may sit in a private home).
bin=$(mktemp -d /tmp/kvr-compare-XXXXXX)
chmod 755 "$bin"
install -m 755 "$kvrctl" "$bin/kvrctl"
[ -f "$kvrctl_exe" ] && install -m 755 "$kvrctl_exe" "$bin/kvrctl.exe"
if [ -n "$baseline" ]; then
  install -m 755 "$baseline/kvrctl" "$bin/kvrctl-baseline"
  [ -f "$baseline/kvrctl.exe" ] && install -m 755 "$baseline/kvrctl.exe" "$bin/kvrctl-baseline.exe"
fi
# The helper's path: kvrctl with kvr-arp-sweep beside it, the helper given cap_net_raw (as the
# package's postinst does); left out when there is no helper or the file system holds no
# capabilities.
helper_path=0
if [ -x "$helper" ]; then
  mkdir -m 755 "$bin/helper"
  install -m 755 "$kvrctl" "$bin/helper/kvrctl"
  install -m 755 "$helper" "$bin/helper/kvr-arp-sweep"
  if setcap cap_net_raw+ep "$bin/helper/kvr-arp-sweep"; then
    helper_path=1
  else
    echo "compare.sh: setcap failed here; the helper's path is not timed" >&2
  fi
else
  echo "compare.sh: no kvr-arp-sweep at $helper; the helper's path is not timed" >&2
fi
export WINEPREFIX="$bin/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"

ns="$prefix-pc"
iface="$prefix-pc"
lab() {
  LAB_PREFIX=$prefix KVR_SIM=$sim LAB_STATE="$bin/lab" LAB_SWITCH=$switch "$top/scripts/lab.sh" "$@"
}
cleanup() {
  if [ -d "$WINEPREFIX" ]; then wineserver -k > /dev/null 2>&1 || true; fi
  lab down > /dev/null 2>&1 || true
  rm -rf "$bin"
}
trap cleanup EXIT

# In a switched lab the PC's programs keep to the PC's CPUs (scripts/lab.sh pc-cpus), every tool
# alike.
pin=()
in_ns() { ip netns exec "$ns" "${pin[@]}" "$@"; }
# nobody with a home of its own for kvrctl's device locks (root's environment names root's).
install -d -o 65534 -g 65534 "$bin/home"
nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups
  env -u XDG_RUNTIME_DIR -u XDG_CACHE_HOME HOME="$bin/home")
[ -n "$export_md" ] && : > "$export_md"

# How many devices a scan lists (the CSV's rows).
listed() { "$@" --csv --quiet 2> /dev/null | tail -n +2 | grep -c . || true; }

for bits in $ranges; do
  case $bits in
    24) devices=28; n=${runs:-5} ;;
    16) devices=32; n=${runs:-1} ;;
    *) devices=16; n=${runs:-3} ;;
  esac
  range="10.77.0.0/$bits"
  echo "== $range, $devices devices"
  lab down > /dev/null 2>&1 || true
  LAB_DEVICES=$devices LAB_BITS=$bits lab up | tail -n 1
  pin=()
  pc_cpus=$(lab pc-cpus)
  [ -z "$pc_cpus" ] || pin=(taskset -c "$pc_cpus")
  pc="ip netns exec $ns${pin[*]:+ ${pin[*]}}"
  [ -z "$pc_cpus" ] || echo "the PC's programs run on CPUs $pc_cpus"
  if ((!lab_timers)); then
    neigh="net.ipv4.neigh.$iface"
    in_ns sysctl -q -w "$neigh.base_reachable_time_ms=30000" "$neigh.delay_first_probe_time=5" \
      "$neigh.retrans_time_ms=1000" "$neigh.ucast_solicit=3" "$neigh.mcast_solicit=3"
  fi
  echo "PC neighbour timers: retrans_time_ms $(in_ns sysctl -n "net.ipv4.neigh.$iface.retrans_time_ms")," \
    "mcast_solicit $(in_ns sysctl -n "net.ipv4.neigh.$iface.mcast_solicit")"

  commands=(-n "kvrctl (root)" "$pc $bin/kvrctl scan $range --quiet")
  user_too=$((bits > 16 || slow))
  if ((user_too)); then
    commands+=(-n "kvrctl (ordinary user)"
      "$pc ${nobody[*]} $bin/kvrctl scan $range --quiet")
  fi
  if ((helper_path)); then
    commands+=(-n "kvrctl (ordinary user, helper)"
      "$pc ${nobody[*]} $bin/helper/kvrctl scan $range --quiet")
  fi
  if [ -n "$baseline" ]; then
    commands+=(-n "kvrctl before (root)" "$pc $bin/kvrctl-baseline scan $range --quiet")
    if ((user_too)); then
      commands+=(-n "kvrctl before (ordinary user)"
        "$pc ${nobody[*]} $bin/kvrctl-baseline scan $range --quiet")
    fi
  fi
  if ((bits > 16 || slow)); then
    commands+=(-n "arp-scan (root)" "$pc arp-scan --quiet -I $iface $range"
      -n "nmap -sn -PR (root)" "$pc nmap -sn -PR -n $range")
  fi
  wine_runs=0
  if ((bits == 24)) && [ -f "$bin/kvrctl.exe" ]; then
    wine_runs=1
    # The wine server answers the programs' neighbour queries in the namespace it started in.
    in_ns wineboot -i < /dev/null > /dev/null 2>&1 || true
    wineserver -k > /dev/null 2>&1 || true
    wineserver -w > /dev/null 2>&1 || true
    in_ns wineserver -p < /dev/null > /dev/null 2>&1 || true
    commands+=(-n "kvrctl.exe under wine" "$pc wine $bin/kvrctl.exe scan $range --quiet")
    if [ -f "$bin/kvrctl-baseline.exe" ]; then
      commands+=(-n "kvrctl.exe before under wine"
        "$pc wine $bin/kvrctl-baseline.exe scan $range --quiet")
    fi
  fi

  # Correctness first: every device listed on each path.
  flush() { in_ns ip -4 neigh flush dev "$iface"; }
  flush
  echo "kvrctl (root) lists $(listed in_ns "$bin/kvrctl" scan "$range") of $devices devices"
  if ((user_too)); then
    flush
    echo "kvrctl (ordinary user) lists $(listed in_ns "${nobody[@]}" "$bin/kvrctl" scan "$range") of $devices devices"
  fi
  if ((helper_path)); then
    flush
    echo "kvrctl (ordinary user, helper) lists $(listed in_ns "${nobody[@]}" "$bin/helper/kvrctl" scan "$range") of $devices devices"
    echo "  its path: $(in_ns "${nobody[@]}" "$bin/helper/kvrctl" scan "$range" 2>&1 >/dev/null | tail -n 1)"
  fi
  if ((wine_runs)); then
    flush
    echo "kvrctl.exe under wine lists $(listed in_ns wine "$bin/kvrctl.exe" scan "$range") of $devices devices"
  fi

  table=$(mktemp "$bin/table-XXXXXX.md")
  hyperfine -N --warmup 1 --runs "$n" --style basic --export-markdown "$table" \
    --prepare "ip netns exec $ns ip -4 neigh flush dev $iface" "${commands[@]}"
  if [ -n "$export_md" ]; then
    { echo "### $range, $devices devices, $n runs"; echo; cat "$table"; echo; } >> "$export_md"
  fi
  if ((wine_runs)); then wineserver -k > /dev/null 2>&1 || true; fi
done
