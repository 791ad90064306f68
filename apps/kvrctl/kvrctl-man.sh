#!/usr/bin/env bash
# Writes kvrctl's manual page: the prose of kvrctl.1.in with its COMMANDS section generated from
# the program's own --help, so every subcommand and option added to kvrctl appears in the page
# without editing it.
# Usage: kvrctl-man.sh KVRCTL TEMPLATE VERSION OUTPUT
set -euo pipefail
kvrctl=$1 template=$2 version=$3 output=$4

# The names under "Subcommands:" in the help of the program or of the subcommand given (words).
subcommands_of() {
  "$kvrctl" "$@" --help | awk '/^[^ ].*:$/ { section = $0; next }
    section ~ /^[Ss]ubcommands:$/ && /^  [a-z]/ { print $1 }'
}
subcommands=$(subcommands_of)
if [ -z "$subcommands" ]; then
  echo "kvrctl-man.sh: $kvrctl --help lists no subcommands" >&2
  exit 1
fi

# The help of the program (no argument) or of one subcommand (its words) as man text: a subsection
# with the usage and description, then each section's entries as tagged paragraphs. CLI11 prints an
# entry's name in a 30-column field and its description after two or more spaces or, when the
# name is longer, on the next line; the footer (unindented text after the sections) is left to
# the prose. Text is escaped for roff (backslashes, dashes, a leading dot or quote); the only
# requests and font changes are the ones made here, marked with \001 until escaping is done.
command_section() {
  local help
  help=$("$kvrctl" "$@" --help)
  awk -v cmd="kvrctl${*:+ $*}" '
    function req(r) { print "\001" r }
    NR == 1 { description = $0; next }
    /^Usage:/ { sub(/^Usage: [^ ]*/, "kvrctl"); req("SS " cmd); req("B"); print $0; req("PP")
                print description; next }
    /^$/ || footer { next }
    /^[^ ].*:$/ { sub(/:$/, ""); if ($0 ~ /^[Ss]ubcommands$/) { skip = 1; next }
                  skip = 0; req("PP"); req("I"); print $0; in_entries = 1; next }
    /^[^ ]/ { if (in_entries) footer = 1; next }
    skip { next }
    in_entries && /^  [^ ]/ {
      line = substr($0, 3); desc = ""
      if (match(line, /  +/)) { desc = substr(line, RSTART + RLENGTH); line = substr(line, 1, RSTART - 1) }
      req("TP"); req("B"); print line; if (desc != "") print desc; next }
    in_entries && /^   +[^ ]/ { sub(/^ +/, ""); print; next }' <<<"$help" |
    sed -e 's/\\/\\e/g' -e 's/-/\\-/g' -e "s/^[.']/\\\\\\&&/" -e 's/^\x01/./'
}

# A subcommand with subcommands of its own (kvrctl site add, ...) gets a section for each of them.
walk() {
  command_section "$@"
  local c
  for c in $(subcommands_of "$@"); do walk "$@" "$c"; done
}
commands=$(walk)

tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
COMMANDS=$commands VERSION=$version awk '
  /^\.\\" @COMMANDS@$/ { print ENVIRON["COMMANDS"]; next }
  { gsub(/@VERSION@/, ENVIRON["VERSION"]); print }' "$template" >"$tmp"
mv "$tmp" "$output"
trap - EXIT
