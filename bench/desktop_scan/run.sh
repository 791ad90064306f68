#!/usr/bin/env bash
# The desktop program's scan of a range, timed from the click to the walk's first host, on Linux
# (the Qt program) and under wine (the Win32 program), in a namespace lab this script builds
# itself (scripts/lab.sh): ten kvr-sim devices, the other vendor's host and the out-of-range one on
# 10.77.0.0/24. The PC's neighbour table is flushed (in the lab's PC namespace only) before every
# scan; the two programs take turns, after one warm-up scan each that is not counted.
#
#   sudo bench/desktop_scan/run.sh [--runs 7] [--range 1-254] [--devices 10] [--desktop-timers]
#                                  [--qt PROGRAM] [--win32 PROGRAM.exe] [--baseline PROGRAM.exe]
#
# --runs            scans per program (default 7), medians printed at the end
# --desktop-timers  the kernel's own neighbour timers on the PC (a silent address given up after
#                   three requests a second apart, as a desktop has them); by default the lab's
#                   quick ones (0.9 s)
# --qt, --win32     the timers (default build/release/bench/desktop_scan/kvr_desktop_scan_qt and
#                   build/windows/bench/desktop_scan/kvr_desktop_scan_win32.exe)
# --baseline        an earlier kvr_desktop_scan_win32.exe, timed in turn beside the current one
# --calls           then the Windows calls a scan makes, one by one, under wine in the same lab
#                   (kvr_win_calls_probe.exe, beside the Win32 timer): IcmpSendEcho2,
#                   WaitForSingleObject, GetIpNetTable2, sendto
#
# Needs root for the namespaces, and wine and Xvfb (Debian packages; installed with apt-get when
# missing). The lab's names start with LAB_PREFIX (default "kvrlabds"); the lab, the wine server
# and the X server are taken down, by name and by process id, when the script ends.
#
#   cmake --preset release && cmake --build --preset release --target kvr_desktop_scan_qt kvr-sim
#   cmake --preset windows && cmake --build --preset windows --target kvr_desktop_scan_win32
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)

runs=7
range=1-254
devices=10
desktop_timers=0
qt="$top/build/release/bench/desktop_scan/kvr_desktop_scan_qt"
win32="$top/build/windows/bench/desktop_scan/kvr_desktop_scan_win32.exe"
baseline=""
calls=0
sim="$top/build/release/apps/kvr-sim/kvr-sim"
prefix=${LAB_PREFIX:-kvrlabds}

die() {
  echo "run.sh: $*" >&2
  exit 1
}

while (($#)); do
  case $1 in
    --runs) runs=${2:?}; shift 2 ;;
    --range) range=${2:?}; shift 2 ;;
    --devices) devices=${2:?}; shift 2 ;;
    --desktop-timers) desktop_timers=1; shift ;;
    --qt) qt=${2:?}; shift 2 ;;
    --win32) win32=${2:?}; shift 2 ;;
    --baseline) baseline=${2:?}; shift 2 ;;
    --calls) calls=1; shift ;;
    --sim) sim=${2:?}; shift 2 ;;
    -h | --help) sed -n '2,25p' "$0"; exit 0 ;;
    *) die "unknown argument: $1 (see --help)" ;;
  esac
done

[ "$(id -u)" -eq 0 ] || die "needs root for the lab's network namespaces"
[[ $prefix =~ ^kvrlab[a-z0-9]{0,4}$ ]] || die "LAB_PREFIX must be \"kvrlab\" and up to 4 letters or digits"
[[ $runs =~ ^[1-9][0-9]*$ ]] || die "--runs must be a positive number"
[[ $range =~ ^([0-9]+)-([0-9]+)$ ]] || die "--range must be FIRST-LAST"
first=${BASH_REMATCH[1]}
last=${BASH_REMATCH[2]}
[[ $devices =~ ^[0-9]+$ ]] && ((devices >= 1 && devices <= 64)) || die "--devices must be 1..64"
[ -x "$qt" ] || die "no Qt timer at $qt (cmake --build --preset release --target kvr_desktop_scan_qt)"
[ -f "$win32" ] || die "no Win32 timer at $win32 (cmake --build --preset windows --target kvr_desktop_scan_win32)"
[ -z "$baseline" ] || [ -f "$baseline" ] || die "no baseline at $baseline"
[ -x "$sim" ] || die "no kvr-sim at $sim (cmake --build --preset release --target kvr-sim)"

missing=()
command -v wine > /dev/null || missing+=(wine)
command -v Xvfb > /dev/null || missing+=(xvfb)
if ((${#missing[@]})); then
  echo "run.sh: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y --no-install-recommends "${missing[@]}" > /dev/null ||
    { apt-get update > /dev/null && apt-get install -y --no-install-recommends "${missing[@]}" > /dev/null; }
fi

bin=$(mktemp -d /tmp/kvr-desktop-scan-XXXXXX)
wine=wine
[ -x /usr/lib/wine/wine64 ] && wine=/usr/lib/wine/wine64
export WINEPREFIX="$bin/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
ns="$prefix-pc"
iface="$prefix-pc"
xvfb_pid=""
lab() { LAB_PREFIX=$prefix KVR_SIM=$sim LAB_STATE="$bin/lab" "$top/scripts/lab.sh" "$@"; }
cleanup() {
  if [ -d "$WINEPREFIX" ]; then
    wineserver -k > /dev/null 2>&1 || true
    wineserver -w > /dev/null 2>&1 || true
  fi
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2> /dev/null || true
    wait "$xvfb_pid" 2> /dev/null || true
  fi
  lab down > /dev/null 2>&1 || true
  rm -rf "$bin"
}
trap cleanup EXIT

in_ns() { ip netns exec "$ns" "$@"; }

lab down > /dev/null 2>&1 || true
LAB_DEVICES=$devices lab up | tail -n 1
if ((desktop_timers)); then
  neigh="net.ipv4.neigh.$iface"
  in_ns sysctl -q -w "$neigh.base_reachable_time_ms=30000" "$neigh.delay_first_probe_time=5" \
    "$neigh.retrans_time_ms=1000" "$neigh.ucast_solicit=3" "$neigh.mcast_solicit=3"
fi
echo "PC neighbour timers: retrans_time_ms $(in_ns sysctl -n "net.ipv4.neigh.$iface.retrans_time_ms")," \
  "mcast_solicit $(in_ns sysctl -n "net.ipv4.neigh.$iface.mcast_solicit")"

# One X server for every Win32 run, and one wine server that stays up between them: both in the
# PC namespace (the wine server answers the programs' pings and neighbour queries in the namespace
# it started in). A prefix's first server keeps a desktop without a display, so it is ended first.
in_ns "$wine" wineboot -i < /dev/null > /dev/null 2>&1 || true
wineserver -k > /dev/null 2>&1 || true
wineserver -w > /dev/null 2>&1 || true
in_ns Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 3> "$bin/display" > /dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do
  [ -s "$bin/display" ] && break
  sleep 0.1
done
[ -s "$bin/display" ] || die "Xvfb did not start"
export DISPLAY=":$(head -n 1 "$bin/display")"
in_ns wineserver -p < /dev/null > /dev/null 2>&1 || true

install -m 755 "$win32" "$bin/current.exe"
[ -n "$baseline" ] && install -m 755 "$baseline" "$bin/baseline.exe"
programs=("qt" "win32")
[ -n "$baseline" ] && programs+=("win32-baseline")

scan() {  # one scan by one program; its line goes to $bin/results
  local name=$1 line
  in_ns ip -4 neigh flush dev "$iface"
  case $name in
    qt) line=$(in_ns "$qt" --first "$first" --last "$last") ;;
    win32) line=$(in_ns "$wine" "$bin/current.exe" --first "$first" --last "$last" < /dev/null) ;;
    win32-baseline) line=$(in_ns "$wine" "$bin/baseline.exe" --first "$first" --last "$last" < /dev/null) ;;
  esac
  line=$(printf '%s\n' "$line" | tr -d '\r' | grep '^desktop_scan ' || true)
  [ -n "$line" ] || die "$name printed no figures"
  echo "$name: ${line#desktop_scan }"
  echo "$name $line" >> "$bin/results"
}

echo "== warm-up"
for name in "${programs[@]}"; do scan "$name" > /dev/null; done
: > "$bin/results"
echo "== $runs scans each of $first-$last, $devices devices"
for ((i = 1; i <= runs; ++i)); do
  for name in "${programs[@]}"; do scan "$name"; done
done

python3 - "$bin/results" "$devices" << 'PY'
import re, statistics, sys
rows = {}
for line in open(sys.argv[1]):
    name = line.split()[0]
    fields = dict(re.findall(r'(\w+)=([^ "]+|"[^"]*")', line))
    rows.setdefault(name, []).append(fields)
devices = int(sys.argv[2])
keys = ["before_walk_ms", "ping_ms", "resolve_ms", "to_ping_ms", "between_ms", "to_walk_ms"]
print()
print("| program | scans | before the walk: median (min-max) | ping sweep | neighbours | rest | listed |")
print("|---|---:|---:|---:|---:|---:|---:|")
medians = {}
for name, runs in rows.items():
    m = {k: statistics.median(float(r[k]) for r in runs) for k in keys}
    medians[name] = m
    before = [float(r["before_walk_ms"]) for r in runs]
    rest = m["to_ping_ms"] + m["between_ms"] + m["to_walk_ms"]
    listed = sorted({r["listed"] for r in runs})
    print(f"| {name} | {len(runs)} | {m['before_walk_ms']/1000:.3f} s ({min(before)/1000:.3f}-{max(before)/1000:.3f}) "
          f"| {m['ping_ms']/1000:.3f} s | {m['resolve_ms']/1000:.3f} s | {rest/1000:.3f} s | {','.join(listed)} of {devices} |")
if "qt" in medians:
    for name in medians:
        if name != "qt":
            print(f"\n{name} / qt (medians before the walk): {medians[name]['before_walk_ms'] / medians['qt']['before_walk_ms']:.2f}x")
PY

if ((calls)); then
  probe="$(dirname "$win32")/kvr_win_calls_probe.exe"
  [ -f "$probe" ] || die "no $probe (cmake --build --preset windows --target kvr_win_calls_probe)"
  echo
  echo "== the Windows calls of a scan, under wine"
  in_ns ip -4 neigh flush dev "$iface"
  in_ns "$wine" "$probe" 10.77.0. 500 < /dev/null | tr -d '\r'
fi
