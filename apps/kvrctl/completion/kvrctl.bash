# bash completion for kvrctl.
#
# The subcommands and their options are read from the program's own --help when TAB is pressed,
# so the completion follows the kvrctl being completed as commands and options are added; only
# the values of a few options are listed here.

# kvrctl's help, of the program or of one subcommand ($2).
_kvrctl_help() {
  if [[ -n ${2:-} ]]; then
    "$1" "$2" --help 2>/dev/null
  else
    "$1" --help 2>/dev/null
  fi
}

# The names under "Subcommands:" of a help text on standard input.
_kvrctl_subcommands() {
  awk '/^[^ ].*:$/ { section = $0; next } section ~ /^[Ss]ubcommands:$/ && /^  [a-z]/ { print $1 }'
}

# One line per option of a help text on standard input: its names (comma-separated), then
# "value" when it takes one. CLI11 writes an option's names, its type when it takes a value,
# then after two or more spaces (or on the next line) its description.
_kvrctl_options() {
  awk '/^  -/ {
    entry = substr($0, 3); if (match(entry, /  +/)) entry = substr(entry, 1, RSTART - 1)
    split(entry, part, " ")
    kind = (part[2] != "" && part[2] != "Excludes:" && part[2] != "Needs:") ? "value" : "flag"
    print part[1], kind }'
}

# The entries under "Positionals:" of a help text on standard input.
_kvrctl_positionals() {
  awk '/^[^ ].*:$/ { section = $0; next } section == "Positionals:" { print }'
}

_kvrctl() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  local prog=${COMP_WORDS[0]} sub="" i word
  COMPREPLY=()
  [[ $prog == */* ]] || prog=$(type -P "$prog") || return 0

  # The subcommand is the first word that is not an option.
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if [[ $word != -* ]]; then
      sub=$word
      break
    fi
  done

  local help options names kind takes_value=""
  help=$(_kvrctl_help "$prog" "$sub")
  options=$(_kvrctl_options <<<"$help")
  while read -r names kind; do
    [[ $kind == value && ",$names," == *",$prev,"* ]] && takes_value=1
  done <<<"$options"

  if [[ -n $takes_value ]]; then
    case $prev in
      *-file | --from-csv | --retry-failed | --log)
        # Secrets come from a file or "-" (standard input).
        COMPREPLY=($(compgen -f -- "$cur"))
        [[ $prev == *-file && - == "$cur"* ]] && COMPREPLY+=(-)
        compopt -o filenames 2>/dev/null
        ;;
      --interface) COMPREPLY=($(compgen -W "$(ls /sys/class/net 2>/dev/null)" -- "$cur")) ;;
      --mode) COMPREPLY=($(compgen -W "ap station" -- "$cur")) ;;
      --sta-key-type) COMPREPLY=($(compgen -W "open wep wpa" -- "$cur")) ;;
    esac
    return 0
  fi

  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$(cut -d' ' -f1 <<<"$options" | tr ',' ' ')" -- "$cur"))
    return 0
  fi

  if [[ -z $sub ]]; then
    COMPREPLY=($(compgen -W "$(_kvrctl_subcommands <<<"$help")" -- "$cur"))
    return 0
  fi

  # Positionals: "all" where targets are taken, file names where an image or file is.
  local positionals
  positionals=$(_kvrctl_positionals <<<"$help")
  [[ $positionals == *TARGET* ]] && COMPREPLY=($(compgen -W all -- "$cur"))
  if [[ $positionals == *.bin* || $positionals == *FILE* ]]; then
    COMPREPLY+=($(compgen -f -- "$cur"))
    compopt -o filenames 2>/dev/null
  fi
  return 0
}

complete -F _kvrctl kvrctl
