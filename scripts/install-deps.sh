#!/usr/bin/env bash
# Installs the Debian packages the project needs to build, test, package and run, then fetches the
# source packages the Windows build needs (cpp-httplib, scripts/fetch-cpp-httplib.sh; SQLite,
# scripts/fetch-sqlite3.sh). Idempotent: only missing packages are installed, and the package
# lists are refreshed at most once. When everything is present it installs and fetches nothing and
# needs no root.
#
# Every name below must be a real package that dpkg reports as installed, never a virtual one
# (dpkg never reports a virtual name, so it would be installed again on every run); the check
# after installing enforces that.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config git
  clang clang-14 libclang-rt-14-dev clang-format
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev libgl-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libcli11-dev nlohmann-json3-dev libcpp-httplib-dev libsqlite3-dev
  # SQLite's single-file source for the Windows build is made with Tcl
  tcl8.6
  # packages: icons, shared-library dependencies, archives
  librsvg2-bin dpkg-dev desktop-file-utils zip unzip
  # Windows build and its installer, tried under wine
  g++-mingw-w64-x86-64-posix wine wine64 nsis
  # tests, lab and benchmarks
  iproute2 iputils-ping procps libcap2-bin xdg-utils xvfb xauth zsh
  python3-selenium chromium chromium-driver arp-scan nmap hyperfine
  # the windows' fonts
  fonts-wine fonts-crosextra-carlito fonts-crosextra-caladea fonts-dejavu-core
)

# Installed means unpacked and configured; a package only waiting for a trigger counts too. One
# dpkg-query for the whole list (names it does not know at all are simply absent from its answer).
missing_packages() {
  local -A status=()
  local name state
  while read -r name state; do
    status[$name]=$state
  done < <(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${packages[@]}" 2>/dev/null || true)
  missing=()
  for p in "${packages[@]}"; do
    case "${status[$p]:-}" in
      installed | triggers-pending | triggers-awaited) ;;
      *) missing+=("$p") ;;
    esac
  done
}

# The Windows kvrctl.exe serves the dashboard with the header from cpp-httplib's source package,
# and keeps its sites with SQLite made from its source package.
fetch_sources() {
  bash "$(dirname "$0")/fetch-cpp-httplib.sh" >/dev/null
  bash "$(dirname "$0")/fetch-sqlite3.sh" >/dev/null
}

missing_packages
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  fetch_sources
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
# Other apt runs (unattended upgrades, a parallel build) may hold the lock: wait for them.
apt=("${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=600)

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
if ! "${apt[@]}" install -y --no-install-recommends "${missing[@]}"; then
  "${apt[@]}" update
  "${apt[@]}" install -y --no-install-recommends "${missing[@]}"
fi

missing_packages
if [ ${#missing[@]} -ne 0 ]; then
  echo "install-deps: dpkg does not report ${missing[*]} as installed (a virtual package name?" \
    "list the real package instead)" >&2
  exit 1
fi
fetch_sources
