#!/usr/bin/env zsh
# The zsh completion of kvrctl, against a kvrctl binary: what it hands to zsh's completion
# helpers (_describe for subcommands, _arguments for options and positionals), with those helpers
# replaced by recorders.
# Usage: zsh_completion_test.zsh COMPLETION_FILE KVRCTL
emulate -L zsh
setopt err_return no_unset
completion=$1 kvrctl=$2
export ASAN_OPTIONS=detect_leaks=0
integer failures=0
fail() { print -r -- "FAIL: $*"; (( failures++ )) || true }

typeset -ga recorded
_describe() { recorded=("${(@P)${@[-1]}}") }   # the array named last
typeset -g seen_words seen_current
_arguments() { shift; recorded=("$@"); seen_words="${words[*]}"; seen_current=$CURRENT }  # after -s
# The file ends by calling _kvrctl; load only the functions.
source <(sed '$d' "$completion")

# complete WORD...: the completion of the last word after "kvrctl WORD...".
complete() {
  recorded=()
  local -a words
  words=("$kvrctl" "$@")
  integer CURRENT=${#words}
  _kvrctl
}

complete ""
for c in scan info set locate reboot reset-defaults firmware; do
  (( ${recorded[(I)$c:*]} )) || fail "subcommands: no $c in ${(j:, :)recorded}"
done
[[ ${recorded[(r)scan:*]} == 'scan:find the devices on IPv4 ranges or the adapter'"'"'s subnet' ]] ||
  fail "subcommand description: ${recorded[(r)scan:*]}"

complete set --lo
# _arguments completes the subcommand's own words: "set" is its command word.
[[ $seen_words == "set --lo" && $seen_current == 2 ]] ||
  fail "set: _arguments sees words '$seen_words', current $seen_current"
(( ${recorded[(Ie)--location[location text (1-31 bytes)]:value: ]} )) ||
  fail "set: --location entry missing: ${(j:, :)recorded}"
(( ${recorded[(I)--web-key-file\[*\]:file:_files]} )) || fail "set: --web-key-file entry: ${(j:, :)recorded}"
(( ${recorded[(Ie)--mode[Wi-Fi mode  ap or station (the device reboots)]:mode:(ap station)]} )) || fail "set: --mode entry: ${(j:, :)recorded}"
(( ${recorded[(Ie)-y[do not ask for confirmation]]} )) || fail "set: -y entry: ${(j:, :)recorded}"
(( ${recorded[(Ie)--json[JSON records on standard output]]} )) || fail "set: --json is a flag: ${(j:, :)recorded}"
(( ${recorded[(Ie)--help[Print this help message and exit]]} )) || fail "set: --help is a flag: ${(j:, :)recorded}"
(( ${recorded[(I)--reboot\[*\]]} )) || fail "set: --reboot entry: ${(j:, :)recorded}"
(( ${recorded[(I)\*:target:\(all\)]} )) || fail "set: target entry: ${(j:, :)recorded}"
# A description CLI11 puts on the next line is kept; brackets and colons are not passed on.
(( ${recorded[(I)--timeout-ms\[scans*listened to in each stage\]:value: ]} )) ||
  fail "set: --timeout-ms entry: ${(j:, :)recorded}"
[[ -z ${(M)recorded:#*\[*\[*} ]] || fail "a description holds a bracket: ${(M)recorded:#*\[*\[*}"

complete firmware all ""
(( ${recorded[(I)\*:target or file:*_files*]} )) || fail "firmware: no file positional: ${(j:, :)recorded}"

if (( failures )); then
  print "$failures failure(s)"
  exit 1
fi
print "zsh completion: all checks pass"
