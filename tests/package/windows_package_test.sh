#!/bin/bash
# The Windows installer and zip of `make windows-package`, under wine: the zip holds the
# programs; the installer installs them for the current user (the default) and for every user,
# the installed kvrctl.exe runs, the Start-menu entry and the uninstall registration exist, and
# the uninstaller removes what the installer put there and nothing else. Both run with the
# caller's rights (asInvoker); /AddToPath puts the folder on the user's PATH and the uninstaller
# takes it out again, leaving the rest; while the desktop app's running mark is held (a helper
# named by KVR_HOLD_RUNNING_MARK holds it as the app does) both refuse, with exit status 2.
#
# windows_package_test.sh <package dir> <version> <wine wrapper> <wine prefix> <programs...>
# Exits 77 (skipped) when the packages were not built, unless KVR_REQUIRE_WINDOWS_PACKAGE=1.
set -euo pipefail
dir=$1 version=$2 wine=$3 prefix=$4
shift 4
programs=("$@")
setup=$dir/kvr-ip-scanner-$version-setup.exe
zip=$dir/kvr-ip-scanner-$version-windows-x64.zip

if [[ ! -f $setup || ! -f $zip ]]; then
  if [[ ${KVR_REQUIRE_WINDOWS_PACKAGE:-0} == 1 ]]; then
    echo "FAIL: $setup or $zip is missing (make windows-package)"
    exit 1
  fi
  echo "SKIP: the Windows packages are not built (make windows-package)"
  exit 77
fi

fail() {
  echo "FAIL: $*"
  exit 1
}

# Waits up to $2 seconds for the command $1 to succeed.
wait_for() {
  local i
  for ((i = 0; i < $2 * 5; ++i)); do
    if eval "$1"; then return 0; fi
    sleep 0.2
  done
  return 1
}

expected=("${programs[@]}" README.txt CHANGELOG.txt LICENSE.txt)

# The zip: one folder named after the version, with the programs and the texts.
listing=$(unzip -Z1 "$zip")
for name in "${expected[@]}"; do
  grep -qx "kvr-ip-scanner-$version/$name" <<<"$listing" || fail "the zip lacks $name"
done
[[ $(grep -c . <<<"$listing") -eq $((${#expected[@]} + 1)) ]] ||
  fail "the zip holds more than the programs and texts: $listing"
unzip -p "$zip" "kvr-ip-scanner-$version/LICENSE.txt" | head -1 | grep -q $'\r$' ||
  fail "LICENSE.txt in the zip lacks Windows line ends"
# The README is the one for Windows users, not the developers' (no make, no build).
readme=$(unzip -p "$zip" "kvr-ip-scanner-$version/README.txt")
head -1 <<<"$readme" | grep -qx $'kVR IP Scanner for Windows\r' ||
  fail "README.txt is not the README for Windows users: $(head -1 <<<"$readme")"
! grep -q 'make test\|cmake' <<<"$readme" || fail "README.txt speaks of the build"

# A folder of the prefix from its Windows path (C:\x\y -> <prefix>/drive_c/x/y).
unix_path() {
  local p=${1#[Cc]:\\}
  echo "$prefix/drive_c/${p//\\//}"
}
reg_query() { "$wine" reg query "$@" 2>/dev/null | tr -d '\r'; }
uninstall_key='Software\Microsoft\Windows\CurrentVersion\Uninstall\kvr-ip-scanner'

# check_install <mode> <HKCU|HKLM> <install dir (unix)> <start menu dir (unix)>
check_install() {
  local mode=$1 hive=$2 target=$3 menu=$4
  for name in "${expected[@]}" uninstall.exe; do
    [[ -f $target/$name ]] || fail "$mode: $name is not installed in $target"
  done
  "$wine" "$target/kvrctl.exe" --version | tr -d '\r' | grep -qx "kvrctl $version" ||
    fail "$mode: the installed kvrctl.exe does not run"
  reg_query "$hive\\$uninstall_key" /v DisplayVersion | grep -q "$version" ||
    fail "$mode: no uninstall registration in $hive"
  reg_query "$hive\\$uninstall_key" /v UninstallString | grep -q "/$mode" ||
    fail "$mode: the uninstall command does not name its mode"
  [[ -f "$menu/Uninstall kVR IP Scanner.lnk" ]] || fail "$mode: no Start-menu uninstall entry"
  if [[ " ${programs[*]} " == *" kvr-ip-scanner.exe "* ]]; then
    [[ -f "$menu/kVR IP Scanner.lnk" ]] || fail "$mode: no Start-menu entry for the app"
  fi
}

# uninstall <mode> <HKCU|HKLM> <install dir (unix)> <start menu dir (unix)>
uninstall() {
  local mode=$1 hive=$2 target=$3 menu=$4
  # The uninstaller copies itself elsewhere and returns at once; wait for its work.
  "$wine" "$target/uninstall.exe" /S "/$mode"
  wait_for "[[ ! -e '$target/uninstall.exe' ]]" 60 || fail "$mode: the uninstaller left $target"
  for name in "${expected[@]}"; do
    [[ ! -e $target/$name ]] || fail "$mode: $name is left after uninstalling"
  done
  [[ -f $target/keep.txt ]] || fail "$mode: the uninstaller removed a file it did not install"
  [[ ! -e $menu ]] || fail "$mode: the Start-menu folder is left"
  if reg_query "$hive\\$uninstall_key" | grep -q DisplayVersion; then
    fail "$mode: the uninstall registration is left"
  fi
}

run_case() {
  local mode=$1 hive=$2 windir=$3 menu=$4
  local target
  target=$(unix_path "$windir")
  rm -rf "$target"
  "$wine" "$setup" /S "/$mode" "/D=$windir"
  check_install "$mode" "$hive" "$target" "$menu"
  echo "user data" >"$target/keep.txt"
  uninstall "$mode" "$hive" "$target" "$menu"
  rm -rf "$target"
  echo "ok: $mode"
}

# Neither the installer nor its uninstaller asks Windows for more rights than the caller has.
for exe in "$setup"; do
  grep -aq 'level="asInvoker"' "$exe" || fail "$(basename "$exe") does not run as invoker"
  ! grep -aq 'level="highestAvailable"\|level="requireAdministrator"' "$exe" ||
    fail "$(basename "$exe") asks for elevation"
done

path_of_user() { reg_query 'HKCU\Environment' /v Path | sed -n 's/^ *Path *REG_[A-Z_]* *//p'; }
# The user's own PATH entry, which nothing of ours may lose.
"$wine" reg add 'HKCU\Environment' /v Path /t REG_EXPAND_SZ /d 'C:\keep\me' /f >/dev/null 2>&1

# The per-user install goes to the user's own programs folder by default, and leaves the PATH
# alone unless asked.
"$wine" "$setup" /S /CurrentUser
user_dir=$(find "$prefix/drive_c/users" -maxdepth 6 -type d -path '*/Programs/kVR IP Scanner' \
  -not -path '*Start Menu*' | head -1)
[[ -n $user_dir ]] || fail "CurrentUser: nothing under the user's programs folder"
user_menu=$(find "$prefix/drive_c/users" -type d -path '*Start Menu/Programs/kVR IP Scanner' | head -1)
[[ -n $user_menu ]] || fail "CurrentUser: no Start-menu folder in the user's profile"
check_install CurrentUser HKCU "$user_dir" "$user_menu"
[[ $(path_of_user) == 'C:\keep\me' ]] || fail "CurrentUser: PATH changed unasked: $(path_of_user)"
grep -aq 'level="asInvoker"' "$user_dir/uninstall.exe" || fail "the uninstaller does not run as invoker"

# While the app runs (its mark held), neither an upgrade nor the uninstaller touches anything.
if [[ -n ${KVR_HOLD_RUNNING_MARK:-} ]]; then
  exec 3> >(exec "$wine" "$KVR_HOLD_RUNNING_MARK" >"$dir/hold.out" 2>&1)
  hold_pid=$!
  wait_for "grep -q held '$dir/hold.out'" 60 || fail "the helper did not take the running mark"
  before=$(stat -c %Y "$user_dir/kvrctl.exe")
  sleep 1
  status=0
  "$wine" "$setup" /S /CurrentUser || status=$?
  [[ $status -eq 2 ]] || fail "the installer ran (status $status) while the app runs"
  [[ $(stat -c %Y "$user_dir/kvrctl.exe") == "$before" ]] ||
    fail "the installer replaced kvrctl.exe while the app runs"
  # The uninstaller copies itself elsewhere and returns at once: its refusal shows as nothing
  # removed once its copy has ended.
  "$wine" "$user_dir/uninstall.exe" /S /CurrentUser
  sleep 5
  for name in "${expected[@]}" uninstall.exe; do
    [[ -f $user_dir/$name ]] || fail "the uninstaller removed $name while the app runs"
  done
  reg_query "HKCU\\$uninstall_key" /v DisplayVersion | grep -q "$version" ||
    fail "the uninstaller removed its registration while the app runs"
  exec 3>&-
  wait_for "! kill -0 $hold_pid 2>/dev/null" 30 || fail "the helper did not end"
  echo "ok: refused while the app runs"
fi

# An upgrade over it that adds the folder to the PATH once; the uninstaller takes it out again.
"$wine" "$setup" /S /CurrentUser /AddToPath
"$wine" "$setup" /S /CurrentUser /AddToPath
user_path=$(path_of_user)
[[ $user_path == 'C:\keep\me;'*'\kVR IP Scanner' ]] || fail "PATH after /AddToPath: $user_path"
[[ $(grep -o 'kVR IP Scanner' <<<"$user_path" | wc -l) -eq 1 ]] || fail "PATH holds the folder twice: $user_path"
reg_query 'HKCU\Environment' /v Path | grep -q REG_EXPAND_SZ || fail "PATH is no longer REG_EXPAND_SZ"
echo "user data" >"$user_dir/keep.txt"
uninstall CurrentUser HKCU "$user_dir" "$user_menu"
[[ $(path_of_user) == 'C:\keep\me' ]] || fail "PATH after uninstalling: $(path_of_user)"
rm -rf "$user_dir"
"$wine" reg delete 'HKCU\Environment' /v Path /f >/dev/null 2>&1 || true
echo "ok: CurrentUser, default folder, PATH"

all_menu="$prefix/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/kVR IP Scanner"
run_case AllUsers HKLM 'C:\kvr-package-test' "$all_menu"
