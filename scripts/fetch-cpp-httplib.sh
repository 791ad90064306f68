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
# (same hosts, suites, components and keyring) and kept with apt's lists in the cache folder, so
# the machine's apt configuration is left as it is and no root is needed. Idempotent: once the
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

# The machine's Debian archive entries, turned into source entries. Both formats: deb822
# (.sources) and one-line (.list). Only hosts of the Debian archive itself are taken.
apt_dir=$cache/apt
mkdir -p "$apt_dir/sources" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
sources=$apt_dir/sources/debian-src.sources
: >"$sources.new"
debian_uri='^(https?|mirror\+https?)://([a-z0-9.-]+\.)?debian\.org/debian/?$'
shopt -s nullglob
for file in /etc/apt/sources.list.d/*.sources; do
  awk -v pattern="$debian_uri" '
    function flush() {
      if (types ~ /(^| )deb( |$)/ && uris != "" && suites != "") {
        n = split(uris, list, " ")
        keep = ""
        for (i = 1; i <= n; i++) if (list[i] ~ pattern) keep = keep (keep == "" ? "" : " ") list[i]
        if (keep != "") {
          printf "Types: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\n", keep, suites, components
          if (signed != "") printf "Signed-By: %s\n", signed
          printf "\n"
        }
      }
      types = uris = suites = components = signed = ""
    }
    /^[ \t]*$/ { flush(); next }
    /^#/ { next }
    /^Types:/ { sub(/^Types:[ \t]*/, ""); types = $0; next }
    /^URIs:/ { sub(/^URIs:[ \t]*/, ""); uris = $0; next }
    /^Suites:/ { sub(/^Suites:[ \t]*/, ""); suites = $0; next }
    /^Components:/ { sub(/^Components:[ \t]*/, ""); components = $0; next }
    /^Signed-By:/ { sub(/^Signed-By:[ \t]*/, ""); signed = $0; next }
    END { flush() }
  ' "$file" >>"$sources.new"
done
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$file" ] || continue
  # deb [options] URI SUITE COMPONENT...
  awk -v pattern="$debian_uri" '
    $1 == "deb" {
      i = 2; options = ""
      if ($2 ~ /^\[/) { while (i <= NF && $i !~ /\]$/) { options = options " " $i; i++ }
                        options = options " " $i; i++ }
      if ($i !~ pattern) next
      line = "deb-src" options " " $i
      for (j = i + 1; j <= NF; j++) line = line " " $j
      print line
    }
  ' "$file" >>"$apt_dir/sources/debian-src.list.new"
done
if [ -f "$apt_dir/sources/debian-src.list.new" ]; then
  mv "$apt_dir/sources/debian-src.list.new" "$apt_dir/sources/debian-src.list"
fi
mv "$sources.new" "$sources"
if [ ! -s "$sources" ] && [ ! -s "$apt_dir/sources/debian-src.list" ]; then
  echo "fetch-cpp-httplib: no Debian archive among this machine's apt sources" >&2
  exit 1
fi

apt=(apt-get -o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$apt_dir/sources"
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o Debug::NoLocking=1
  -o APT::Sandbox::User=root -o Acquire::Retries=3)
# The index is refreshed only when it does not know this version yet.
if ! "${apt[@]}" source --print-uris "cpp-httplib=$version" >/dev/null 2>&1; then
  "${apt[@]}" -q update >&2
fi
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
