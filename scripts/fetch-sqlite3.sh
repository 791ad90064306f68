#!/usr/bin/env bash
# Fetches SQLite's source package from this machine's own Debian archive, unpacks it (Debian's
# patches applied) and makes its single-file source (the amalgamation: sqlite3.c, sqlite3.h) for
# the Windows cross-build: Debian ships the library only built for the build machine
# (libsqlite3-dev), while its source package makes the one file that mingw-w64 compiles as it is.
# `configure --disable-tcl && make sqlite3.c` needs a tclsh (Debian's tcl8.6, from install-deps.sh).
# The version is the one of the installed libsqlite3-dev, so that kvrctl and kvrctl.exe keep their
# sites with the same code.
#
#   scripts/fetch-sqlite3.sh [CACHE]   (default: $KVR_SQLITE_CACHE, else build/deps/sqlite3)
#
# Idempotent: once the amalgamation for the version is there, nothing is fetched or made again.
# Prints the folder holding sqlite3.c and sqlite3.h.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cache=${1:-${KVR_SQLITE_CACHE:-$root/build/deps/sqlite3}}
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)

version=$(dpkg-query -W -f='${source:Version}' libsqlite3-dev 2>/dev/null || true)
if [ -z "$version" ]; then
  echo "fetch-sqlite3: libsqlite3-dev is not installed (scripts/install-deps.sh)" >&2
  exit 1
fi
if ! command -v tclsh >/dev/null; then
  echo "fetch-sqlite3: tclsh is missing (tcl8.6, scripts/install-deps.sh)" >&2
  exit 1
fi
# A folder per version: an upgrade of the Linux package brings the matching source along.
made=$cache/src-$version
if [ -f "$made/.complete" ] && [ -f "$made/sqlite3.c" ] && [ -f "$made/sqlite3.h" ]; then
  echo "$made"
  exit 0
fi

apt_dir=$cache/apt
# shellcheck source=scripts/debian-source.sh
. "$root/scripts/debian-source.sh"
debian_source_apt fetch-sqlite3 "$apt_dir" sqlite3 "$version"
work=$cache/work
rm -rf "$work"
mkdir -p "$work"
(cd "$work" && "${apt[@]}" -q source "sqlite3=$version" >&2)
tree=$(find "$work" -mindepth 2 -maxdepth 2 -name configure -printf '%h\n' -quit)
if [ -z "$tree" ]; then
  echo "fetch-sqlite3: sqlite3 $version has no configure script" >&2
  exit 1
fi
# Out of tree, so that the unpacked source stays as Debian made it.
mkdir -p "$work/build"
(cd "$work/build" && "$tree/configure" --disable-tcl >&2 && make sqlite3.c >&2)
rm -rf "$made"
mkdir -p "$made"
cp "$work/build/sqlite3.c" "$work/build/sqlite3.h" "$made/"
[ -f "$work/build/sqlite3ext.h" ] && cp "$work/build/sqlite3ext.h" "$made/"
cp "$tree/debian/copyright" "$made/copyright" 2>/dev/null || true
rm -rf "$work"
touch "$made/.complete"
echo "$made"
