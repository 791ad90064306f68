#!/usr/bin/env bash
# scripts/install-deps.sh: what it asks of apt and sudo, against a fake dpkg database, and that on
# this machine (set up by it) a second run installs nothing and needs no root. With it the fetch of
# cpp-httplib's and SQLite's source packages (scripts/fetch-cpp-httplib.sh, fetch-sqlite3.sh):
# nothing once they are cached, else apt-get on the scripts' own lists, never sudo.
# Usage: install_deps_test.sh path/to/install-deps.sh
set -euo pipefail

script=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Fake commands: apt-get and sudo record their arguments; apt-get "installs" by marking the
# packages in the fake database; dpkg-query answers from it; id gives the uid asked for.
make_fakes() {
  local bin=$1
  mkdir -p "$bin"
  cat >"$bin/apt-get" <<'FAKE'
#!/usr/bin/env bash
echo "apt-get $*" >>"$FAKE_LOG"
# FAKE_STALE_LISTS=1: installing fails until the lists have been updated.
if [ "${FAKE_STALE_LISTS:-0}" = 1 ] && ! grep -q ' update$' "$FAKE_LOG"; then
  [ "${*: -1}" = update ] || exit 100
fi
[ "${FAKE_APT_INSTALLS:-1}" = 1 ] || exit 0
# "source cpp-httplib=V" unpacks a folder holding the header, as the real one does.
if [[ " $* " == *" source cpp-httplib="* ]]; then
  mkdir -p cpp-httplib-9.9 && echo '// header' >cpp-httplib-9.9/httplib.h
  exit 0
fi
# "source sqlite3=V": a tree whose configure makes a Makefile that makes the single-file source.
if [[ " $* " == *" source sqlite3="* ]]; then
  mkdir -p sqlite3-9.9
  printf '#!/bin/sh\necho "configure $*" >>"%s"\nprintf "sqlite3.c:\\n\\techo c >sqlite3.c; echo h >sqlite3.h\\n" >Makefile\n' \
    "$FAKE_LOG" >sqlite3-9.9/configure
  chmod +x sqlite3-9.9/configure
  exit 0
fi
[[ " $* " == *" source --print-uris "* ]] && exit 100
installing=0
for a in "$@"; do
  case "$a" in
    install) installing=1 ;;
    -*) ;;
    *) [ $installing = 1 ] && [ "$a" != DPkg::Lock::Timeout=600 ] && echo "$a installed" >>"$FAKE_DB" ;;
  esac
done
exit 0
FAKE
  cat >"$bin/sudo" <<'FAKE'
#!/usr/bin/env bash
echo "sudo $*" >>"$FAKE_LOG"
exec "$@"
FAKE
  cat >"$bin/id" <<'FAKE'
#!/usr/bin/env bash
echo "${FAKE_UID:-1000}"
FAKE
  cat >"$bin/dpkg-query" <<'FAKE'
#!/usr/bin/env bash
# dpkg-query -W -f=FORMAT NAME...: one "name status" line per known name, like the real one; the
# source version of libcpp-httplib-dev is 9.9-1.
case "$2" in *source:Version*) echo -n 9.9-1; exit 0 ;; esac
shift 2
awk -v names="$*" 'BEGIN { n = split(names, list, " "); for (i = 1; i <= n; i++) asked[list[i]] = 1 }
  $1 in asked { last[$1] = $0 } END { for (k in last) print last[k]; exit !length(last) }' "$FAKE_DB"
FAKE
  chmod +x "$bin"/*
}

# The package names the script asks for, one per line.
names=$(sed -n '/^packages=(/,/^)/p' "$script" | sed -e '1d' -e '$d' -e 's/#.*//' | tr -s ' ' '\n' | sed '/^$/d')

# run_fake CASE DB_CONTENT [VAR=value...]: runs the script with the fakes; sets out, status, log.
run_fake() {
  local case_dir=$scratch/$1
  shift
  make_fakes "$case_dir/bin"
  printf '%s' "$1" >"$case_dir/db"
  shift
  : >"$case_dir/log"
  status=0
  out=$(env PATH="$case_dir/bin:$PATH" FAKE_DB="$case_dir/db" FAKE_LOG="$case_dir/log" \
    KVR_HTTPLIB_CACHE="$httplib_cache" KVR_SQLITE_CACHE="$sqlite_cache" "$@" bash "$script" 2>&1) || status=$?
  log=$(cat "$case_dir/log")
}

all_installed=$(for n in $names; do echo "$n installed"; done)

# The header of the fake version, already fetched.
httplib_cache=$scratch/httplib
mkdir -p "$httplib_cache/src-9.9-1"
touch "$httplib_cache/src-9.9-1/httplib.h" "$httplib_cache/src-9.9-1/.complete"
sqlite_cache=$scratch/sqlite
mkdir -p "$sqlite_cache/src-9.9-1"
touch "$sqlite_cache/src-9.9-1/sqlite3.c" "$sqlite_cache/src-9.9-1/sqlite3.h" \
  "$sqlite_cache/src-9.9-1/.complete"

# Everything present: nothing asked of apt or sudo, even for a normal user.
run_fake present "$all_installed"$'\n'
[ $status = 0 ] || fail "all present: exit $status: $out"
[ -z "$log" ] || fail "all present: apt-get or sudo called: $log"

# A package only waiting for a trigger is present too.
run_fake triggers "$(echo "$all_installed" | sed 's/^cmake installed$/cmake triggers-pending/')"$'\n'
[ $status = 0 ] && [ -z "$log" ] || fail "triggers-pending: exit $status, calls: $log"

# Two missing (one never installed, one only unpacked), normal user: exactly those two, through
# sudo, waiting for the dpkg lock.
run_fake two_missing "$(echo "$all_installed" | grep -v -e '^nmap ' -e '^zip ')"$'\n'"zip unpacked"$'\n'
[ $status = 0 ] || fail "two missing: exit $status: $out"
grep -qx 'sudo apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends zip nmap' \
  <<<"$log" || fail "two missing: expected one sudo apt-get install of zip nmap, got: $log"
[ "$(grep -c '^apt-get' <<<"$log")" = 1 ] || fail "two missing: apt-get called more than once: $log"

# As root: no sudo.
run_fake root "$(echo "$all_installed" | grep -v '^nmap ')"$'\n' FAKE_UID=0
[ $status = 0 ] || fail "root: exit $status: $out"
[ "$log" = 'apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends nmap' ] ||
  fail "root: unexpected calls: $log"

# A first install that fails (stale lists): one update, one more install, both waiting for the lock.
run_fake stale "$(echo "$all_installed" | grep -v '^nmap ')"$'\n' FAKE_UID=0 FAKE_STALE_LISTS=1
[ $status = 0 ] || fail "stale lists: exit $status: $out"
[ "$log" = "apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends nmap
apt-get -o DPkg::Lock::Timeout=600 update
apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends nmap" ] ||
  fail "stale lists: unexpected calls: $log"

# A name apt accepts but dpkg never reports (a virtual package): a clear error, not silence.
run_fake virtual "$(echo "$all_installed" | grep -v '^nmap ')"$'\n' FAKE_UID=0 FAKE_APT_INSTALLS=0
[ $status != 0 ] || fail "never reported: exit 0"
grep -q 'does not report nmap as installed' <<<"$out" || fail "never reported: message: $out"

# No header yet: the source package of that version from the machine's Debian archive, through
# apt's lists of the cache folder (no sudo, the machine's own apt setup untouched); then cached.
httplib_cache=$scratch/httplib-empty
sqlite_cache=$scratch/sqlite-empty
run_fake fetch "$all_installed"$'\n'
[ $status = 0 ] || fail "fetch: exit $status: $out"
apt_options="-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts=$httplib_cache/apt/sources"
[ "$(grep -c "^apt-get $apt_options .* update\$" <<<"$log")" = 1 ] &&
  [ "$(grep -c "^apt-get $apt_options .* source cpp-httplib=9.9-1\$" <<<"$log")" = 1 ] &&
  ! grep -q '^sudo' <<<"$log" || fail "fetch: unexpected calls: $log"
[ -f "$httplib_cache/src-9.9-1/httplib.h" ] || fail "fetch: no header in the cache"
# SQLite the same way, its single-file source made by its own configure without Tcl bindings.
apt_options="-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts=$sqlite_cache/apt/sources"
[ "$(grep -c "^apt-get $apt_options .* update\$" <<<"$log")" = 1 ] &&
  [ "$(grep -c "^apt-get $apt_options .* source sqlite3=9.9-1\$" <<<"$log")" = 1 ] &&
  grep -qx 'configure --disable-tcl' <<<"$log" || fail "fetch sqlite3: unexpected calls: $log"
[ -s "$sqlite_cache/src-9.9-1/sqlite3.c" ] && [ -s "$sqlite_cache/src-9.9-1/sqlite3.h" ] &&
  [ ! -e "$sqlite_cache/work" ] || fail "fetch sqlite3: no single-file source in the cache"
if grep -hv '^#' "$httplib_cache"/apt/sources/* | grep -q '^Types: deb$\|^deb '; then
  fail "fetch: binary entries in its sources: $(cat "$httplib_cache"/apt/sources/*)"
fi
run_fake fetched "$all_installed"$'\n'
[ $status = 0 ] && [ -z "$log" ] || fail "fetched: exit $status, calls: $log"

# This machine, set up by the script: the real dpkg reports every name, so a second run calls
# neither apt-get nor sudo (both fail here if called).
mkdir -p "$scratch/real/bin"
printf '#!/bin/sh\necho "$0 $*" >>"%s"\nexit 1\n' "$scratch/real/log" >"$scratch/real/bin/apt-get"
cp "$scratch/real/bin/apt-get" "$scratch/real/bin/sudo"
chmod +x "$scratch/real/bin"/*
status=0
out=$(PATH="$scratch/real/bin:$PATH" bash "$script" 2>&1) || status=$?
if [ $status != 0 ] || [ -e "$scratch/real/log" ]; then
  fail "second run on this machine: exit $status, output: $out; calls: $(cat "$scratch/real/log" 2>/dev/null)"
  echo "(run scripts/install-deps.sh once first; every name must be a real, installed package)"
fi

if [ $failures != 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "install-deps: all cases pass"
