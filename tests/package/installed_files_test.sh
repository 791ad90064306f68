#!/usr/bin/env bash
# What the packages install, checked against the programs of this build: --version without a
# display, the manual pages (they render cleanly and name every option the programs list), the
# bash completion of kvrctl, the desktop entry.
# Usage: installed_files_test.sh SOURCE_DIR KVR_IP_SCANNER KVRCTL KVR_SIM KVRCTL_MAN_PAGE VERSION
set -uo pipefail
src=$(realpath "$1") scanner=$(realpath "$2") kvrctl=$(realpath "$3") sim=$(realpath "$4")
kvrctl_page=$(realpath "$5") version=$6
export ASAN_OPTIONS=detect_leaks=0
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# The long options a program's --help lists (CLI11 and Qt layouts).
long_options() {
  "$@" --help 2>/dev/null | grep -oE '(^|[ ,])--[a-z][a-z0-9-]*' | sed 's/^[ ,]//' | sort -u
}

# A manual page renders without a warning and names each of the given options.
check_page() {
  local page=$1
  shift
  local warnings
  warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
  [ -z "$warnings" ] || fail "$page: groff warnings: $warnings"
  local text
  text=$(groff -man -Tutf8 -P-c "$page" 2>/dev/null | sed 's/\x1b\[[0-9;]*m//g; s/.\x08//g')
  for option in "$@"; do
    grep -qe "$option" <<<"$text" || fail "$page does not mention $option (listed by --help)"
  done
}

# --version: exactly "NAME VERSION"; the desktop app answers without any display.
out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$scanner" --version 2>&1)
[ "$out" = "kvr-ip-scanner $version" ] || fail "kvr-ip-scanner --version without a display: '$out'"

# Manual pages.
check_page "$src/apps/kvr-ip-scanner/kvr-ip-scanner.1" $(long_options "$scanner" -platform offscreen)
check_page "$src/apps/kvr-sim/kvr-sim.1" $(long_options "$sim")
subcommands=$("$kvrctl" --help | awk '/^[^ ].*:$/ { s = $0; next } s ~ /^[Ss]ubcommands:$/ && /^  [a-z]/ { print $1 }')
[ -n "$subcommands" ] || fail "kvrctl --help lists no subcommands"
all_options=$(long_options "$kvrctl"; for c in $subcommands; do long_options "$kvrctl" "$c"; done)
check_page "$kvrctl_page" $(sort -u <<<"$all_options")
grep -q "kvrctl $version" "$kvrctl_page" || fail "$kvrctl_page does not carry the version"
for c in $subcommands; do
  grep -qx "\.SS kvrctl ${c//-/\\\\-}" "$kvrctl_page" || fail "$kvrctl_page has no section for $c"
done

# bash completion, against this kvrctl.
source "$src/apps/kvrctl/completion/kvrctl.bash"
complete_line() {
  COMP_WORDS=("$kvrctl" "$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _kvrctl
  [ ${#COMPREPLY[@]} = 0 ] || printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' '
}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
touch "$scratch/fleet.csv" "$scratch/mcuimg.bin"
cd "$scratch"
# words after the program | expected completions (sorted)
while IFS='|' read -r words expected; do
  read -ra w <<<"$words"
  [[ $words == *' ' || -z $words ]] && w+=("")
  got=$(complete_line "${w[@]}")
  [ "$got" = "$expected" ] || fail "completion of 'kvrctl $words': got '$got', want '$expected'"
done <<EOT
|$(sort <<<"$subcommands" | tr '\n' ' ')
re|reboot reset-defaults restore 
set --lo|--location 
scan --cs|--csv 
set --mode |ap station 
set --sta-key-type w|wep wpa 
set --from-csv fl|fleet.csv 
set --web-key-file |- fleet.csv mcuimg.bin 
set --location |
info |all 
firmware all mc|mcuimg.bin 
reboot -y --js|--json 
reboot --json |all 
locate --help |all 
EOT

# The desktop entry: an application in the Network menu, naming the installed program and icon.
entry=$src/apps/kvr-ip-scanner/kvr-ip-scanner.desktop
grep -qx 'Type=Application' "$entry" || fail "desktop entry: Type"
grep -qE '^Categories=(.*;)?Network;' "$entry" || fail "desktop entry: not in Network"
grep -qx 'Exec=kvr-ip-scanner' "$entry" || fail "desktop entry: Exec"
grep -qx 'Icon=kvr-ip-scanner' "$entry" || fail "desktop entry: Icon"
desktop-file-validate "$entry" || fail "desktop-file-validate $entry"

if [ $failures != 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "installed files: all checks pass"
