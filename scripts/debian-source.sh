# Sourced by the scripts that fetch a Debian source package for the Windows cross-build
# (fetch-cpp-httplib.sh, fetch-sqlite3.sh): the source entries (deb-src) are made from the
# machine's own `deb` entries for the Debian archive (same hosts, suites, components and keyring)
# and kept with apt's lists in a folder of the caller's, so the machine's apt configuration is
# left as it is and no root is needed. Nothing but the Debian archive is asked.
#
#   debian_source_apt NAME APT_DIR PACKAGE VERSION
#
# sets the array `apt` to an apt-get that uses only those entries, with an index that knows
# PACKAGE=VERSION (refreshed only when it does not yet). NAME prefixes the messages.

debian_source_apt() {
  local name=$1 apt_dir=$2 package=$3 version=$4
  # The machine's Debian archive entries, turned into source entries. Both formats: deb822
  # (.sources) and one-line (.list). Only hosts of the Debian archive itself are taken.
  mkdir -p "$apt_dir/sources" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  local sources=$apt_dir/sources/debian-src.sources
  : >"$sources.new"
  local debian_uri='^(https?|mirror\+https?)://([a-z0-9.-]+\.)?debian\.org/debian/?$'
  shopt -s nullglob
  local file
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
    echo "$name: no Debian archive among this machine's apt sources" >&2
    return 1
  fi

  apt=(apt-get -o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$apt_dir/sources"
    -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o Debug::NoLocking=1
    -o APT::Sandbox::User=root -o Acquire::Retries=3)
  # The index is refreshed only when it does not know this version yet.
  if ! "${apt[@]}" source --print-uris "$package=$version" >/dev/null 2>&1; then
    "${apt[@]}" -q update >&2
  fi
}
