#!/usr/bin/env bash
# Fetches cpp-httplib's source package from this machine's own Debian archive and unpacks it
# (Debian's patches applied) into a cache folder, for the Windows cross-build: Debian ships the
# library only built for the build machine (libcpp-httplib-dev), while its source package holds
# upstream's single header, which mingw-w64 builds as it is. The version is the one of the
# installed libcpp-httplib-dev, so that kvrctl and kvrctl.exe serve with the same code.
#
#   scripts/fetch-cpp-httplib.sh [CACHE]   (default: $KVR_HTTPLIB_CACHE, else build/deps/cpp-httplib)
#
# The source entry (deb-src) is made from the machine's own `deb` entries for the Debian archive
# (scripts/debian-source.sh) and kept with apt's lists in the cache folder, so the machine's apt
# configuration is left as it is and no root is needed. Idempotent: once the
# header for the version is there, nothing is fetched again. Prints the folder holding httplib.h.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cache=${1:-${KVR_HTTPLIB_CACHE:-$root/build/deps/cpp-httplib}}
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)

version=$(dpkg-query -W -f='${source:Version}' libcpp-httplib-dev 2>/dev/null || true)
if [ -z "$version" ]; then
  echo "fetch-cpp-httplib: libcpp-httplib-dev is not installed (scripts/install-deps.sh)" >&2
  exit 1
fi
# A folder per version: an upgrade of the Linux package brings the matching header along.
unpacked=$cache/src-$version
if [ -f "$unpacked/.complete" ] && [ -f "$unpacked/httplib.h" ]; then
  echo "$unpacked"
  exit 0
fi

apt_dir=$cache/apt
# shellcheck source=scripts/debian-source.sh
. "$root/scripts/debian-source.sh"
debian_source_apt fetch-cpp-httplib "$apt_dir" cpp-httplib "$version"
work=$cache/work
rm -rf "$work"
mkdir -p "$work"
(cd "$work" && "${apt[@]}" -q source "cpp-httplib=$version" >&2)
header=$(find "$work" -mindepth 2 -maxdepth 2 -name httplib.h -print -quit)
if [ -z "$header" ]; then
  echo "fetch-cpp-httplib: cpp-httplib $version has no httplib.h" >&2
  exit 1
fi
rm -rf "$unpacked"
mv "$(dirname "$header")" "$unpacked"
rm -rf "$work"
touch "$unpacked/.complete"
echo "$unpacked"
