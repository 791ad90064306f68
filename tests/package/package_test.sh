#!/usr/bin/env bash
# The .deb that `make package` builds: its metadata, the files it holds, its programs running
# from a scratch root (dpkg -x), and apt resolving its dependencies, here and on a system with
# nothing installed. Nothing is installed on this machine.
# Usage: package_test.sh PACKAGE_DIR VERSION
# Without the package the test is skipped (exit 77), unless KVR_REQUIRE_PACKAGE=1 (make test).
set -uo pipefail
dir=$(realpath "$1") version=$2
deb=$dir/kvr-ip-scanner_${version}_amd64.deb
tarball=$dir/kvr-ip-scanner-${version}-Linux-x86_64.tar.gz

if [ ! -f "$deb" ]; then
  echo "no package at $deb: build it with 'make package' (the release build)"
  [ "${KVR_REQUIRE_PACKAGE:-0}" = 1 ] && exit 1
  exit 77
fi

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Metadata.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = kvr-ip-scanner ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = amd64 ] || fail "Architecture: $(field Architecture)"
depends=$(field Depends)
for lib in libc6 libstdc++6 libqt6widgets6 libqt6network6 libqt6svg6; do
  [[ ", $depends," == *", $lib "* || ", $depends," == *", $lib,"* ]] || fail "Depends lacks $lib: $depends"
done
# A package built from a sanitizer build would need the sanitizers' runtimes.
grep -qE 'libasan|libubsan' <<<"$depends" && fail "Depends names a sanitizer runtime: $depends"

# Files.
root=$scratch/root
dpkg -x "$deb" "$root" || fail "dpkg -x failed"
expected=(
  usr/bin/kvr-ip-scanner usr/bin/kvrctl usr/bin/kvr-sim
  usr/share/applications/kvr-ip-scanner.desktop
  usr/share/icons/hicolor/scalable/apps/kvr-ip-scanner.svg
  usr/share/man/man1/kvr-ip-scanner.1.gz usr/share/man/man1/kvrctl.1.gz usr/share/man/man1/kvr-sim.1.gz
  usr/share/bash-completion/completions/kvrctl usr/share/zsh/vendor-completions/_kvrctl
  usr/share/doc/kvr-ip-scanner/copyright usr/share/doc/kvr-ip-scanner/CHANGELOG.md
  usr/libexec/kvr-ip-scanner/kvr-arp-sweep
)
for f in "${expected[@]}"; do
  [ -f "$root/$f" ] || fail "missing /$f"
done
for p in kvr-ip-scanner kvrctl kvr-sim; do
  [ -x "$root/usr/bin/$p" ] || fail "/usr/bin/$p is not executable"
  # Nothing points back into the build tree, and every library is found on this system.
  readelf -d "$root/usr/bin/$p" | grep -qiE 'rpath|runpath' && fail "$p carries an RPATH/RUNPATH"
  ldd "$root/usr/bin/$p" | grep -q 'not found' && fail "$p: $(ldd "$root/usr/bin/$p" | grep 'not found')"
done
# The raw ARP helper: where the programs look for it (../libexec/kvr-ip-scanner from bin/), no
# RPATH, and refusing what it is not for. The postinst gives it cap_net_raw and never fails the
# installation: run here with the helper absent, and with setcap failing.
helper=$root/usr/libexec/kvr-ip-scanner/kvr-arp-sweep
readelf -d "$helper" | grep -qiE 'rpath|runpath' && fail "kvr-arp-sweep carries an RPATH/RUNPATH"
out=$("$helper" kvr-no-such-if 10.0.0.0/24 2>&1) && fail "kvr-arp-sweep took a missing interface"
grep -q 'kvr-arp-sweep: no interface kvr-no-such-if' <<<"$out" || fail "kvr-arp-sweep: '$out'"
mkdir -p "$scratch/control"
dpkg-deb -e "$deb" "$scratch/control" || fail "no control files"
postinst=$scratch/control/postinst
if [ ! -x "$postinst" ]; then
  fail "no executable postinst"
else
  grep -q 'setcap cap_net_raw+ep "$helper"' "$postinst" || fail "postinst does not setcap the helper"
  grep -qx 'helper=/usr/libexec/kvr-ip-scanner/kvr-arp-sweep' "$postinst" ||
    fail "postinst names another helper: $(grep '^helper=' "$postinst")"
  # Where setcap fails (no file capabilities): a message, and success.
  sed "s|^helper=.*|helper=$scratch/fake-helper|" "$postinst" >"$scratch/postinst-test"
  : >"$scratch/fake-helper"
  mkdir -p "$scratch/fakebin"
  printf '#!/bin/sh\nexit 1\n' >"$scratch/fakebin/setcap"
  chmod +x "$scratch/fakebin/setcap"
  out=$(PATH="$scratch/fakebin:$PATH" sh "$scratch/postinst-test" configure 2>&1) ||
    fail "postinst failed where setcap fails: $out"
  grep -q "could not give .* the capability cap_net_raw" <<<"$out" || fail "postinst said: '$out'"
fi

# Each hicolor icon is a PNG of its size (width and height from the IHDR chunk).
for size in 16 22 24 32 48 64 128 256; do
  png=$root/usr/share/icons/hicolor/${size}x${size}/apps/kvr-ip-scanner.png
  if [ ! -f "$png" ]; then
    fail "missing ${size}x${size} icon"
    continue
  fi
  head=$(od -An -tx1 -N24 "$png" | tr -d ' \n')
  want=$(printf '89504e470d0a1a0a0000000d49484452%08x%08x' "$size" "$size")
  [ "$head" = "$want" ] || fail "${size}x${size} icon is not a ${size}x${size} PNG: $head"
done
grep -q 'Permission is hereby granted' "$root/usr/share/doc/kvr-ip-scanner/copyright" &&
  grep -qx 'License: Expat' "$root/usr/share/doc/kvr-ip-scanner/copyright" ||
  fail "copyright file does not carry the MIT (Expat) license"
for page in kvr-ip-scanner kvrctl kvr-sim; do
  warnings=$(zcat "$root/usr/share/man/man1/$page.1.gz" | groff -man -Tutf8 -ww -z 2>&1)
  [ -z "$warnings" ] || fail "$page.1: $warnings"
done

# The programs run from the scratch root and report this version; the desktop app needs no
# display for it.
export ASAN_OPTIONS=detect_leaks=0
for p in kvrctl kvr-sim kvr-ip-scanner; do
  out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$root/usr/bin/$p" --version 2>&1)
  [ "$out" = "$p $version" ] || fail "$p --version from the package: '$out'"
done
# The installed completion completes the installed kvrctl.
out=$(PATH="$root/usr/bin:$PATH" bash -c 'source "$1"; COMP_WORDS=(kvrctl ""); COMP_CWORD=1
  _kvrctl; echo "${COMPREPLY[*]}"' _ "$root/usr/share/bash-completion/completions/kvrctl")
for c in scan info set firmware; do
  grep -qw "$c" <<<"$out" || fail "installed bash completion does not offer $c: '$out'"
done

# The archive holds the same programs.
tar -tzf "$tarball" >"$scratch/tar.txt" 2>/dev/null || fail "no readable $tarball"
for p in kvr-ip-scanner kvrctl kvr-sim; do
  grep -qx "kvr-ip-scanner-$version-Linux-x86_64/bin/$p" "$scratch/tar.txt" || fail "$p not in the archive"
done
grep -qx "kvr-ip-scanner-$version-Linux-x86_64/libexec/kvr-ip-scanner/kvr-arp-sweep" "$scratch/tar.txt" ||
  fail "kvr-arp-sweep not in the archive"


# apt resolves the package's dependencies, on this machine and on one with nothing installed
# (an empty dpkg status: everything must come from the configured archive). Neither locks nor
# installs anything.
apt_simulate() {
  apt-get -o Debug::NoLocking=1 "$@" install --simulate "$deb" >"$scratch/apt.txt" 2>&1 &&
    grep -q '^Inst kvr-ip-scanner ' "$scratch/apt.txt"
}
apt_simulate || fail "apt-get install --simulate: $(tail -n 5 "$scratch/apt.txt")"
if compgen -G '/var/lib/apt/lists/*_Packages*' >/dev/null; then
  : >"$scratch/empty-status"
  apt_simulate -o Dir::State::status="$scratch/empty-status" ||
    fail "apt-get install --simulate on an empty system: $(grep -E '^(E|W):|Depends' "$scratch/apt.txt" | head -n 10)"
  grep -q '^Inst libqt6widgets6 ' "$scratch/apt.txt" ||
    fail "an empty system's simulated install does not pull libqt6widgets6"
else
  echo "NOTE: no apt package lists (apt-get update): the empty-system resolution was not checked"
fi

if [ $failures != 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "package $deb: all checks pass"
