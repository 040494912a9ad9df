#!/bin/sh
# Prints the Debian archive this machine installs from, as its own APT
# sources name it: the first URI that serves the release's own suite
# (CODENAME, default: this machine's) with the main component, read from
# /etc/apt/sources.list, *.list and deb822 *.sources files. A user's machine
# may use a mirror or a caching proxy of its own, so no host is assumed.
#
#   scripts/debian-mirror.sh [CODENAME]
#
# APT_SOURCES_DIR (default /etc/apt) lets tests point it at other files.
set -eu
etc=${APT_SOURCES_DIR:-/etc/apt}
codename=${1:-$(. /etc/os-release && echo "${VERSION_CODENAME:-}")}

files=""
for f in "$etc/sources.list" "$etc"/sources.list.d/*.list "$etc"/sources.list.d/*.sources; do
  [ -f "$f" ] && files="$files $f"
done
[ -n "$files" ] || { echo "debian-mirror: no APT sources under $etc" >&2; exit 1; }

# One line per source, "URI SUITES... | COMPONENTS...", from either format;
# then the first whose suites hold the codename and whose components hold main.
# shellcheck disable=SC2086
mirror=$(awk -v codename="$codename" '
  function flush() {
    if (uris != "" && enabled && types ~ /(^| )deb( |$)/) {
      n = split(uris, u, " ")
      for (i = 1; i <= n; i++) print u[i], suites, "|", comps
    }
    uris = ""; suites = ""; comps = ""; types = ""; enabled = 1
  }
  function unquote_options(line) {  # drops "[ ... ]" of a one-line entry
    sub(/\[[^]]*\]/, "", line); return line
  }
  FNR == 1 { flush() }
  FILENAME ~ /\.sources$/ {
    if ($0 ~ /^[ \t]*$/) { flush(); next }
    if ($0 ~ /^[ \t]*#/) next
    key = tolower($1); sub(/:$/, "", key); $1 = ""; sub(/^ +/, "")
    if (key == "types") types = $0
    else if (key == "uris") uris = $0
    else if (key == "suites") suites = $0
    else if (key == "components") comps = $0
    else if (key == "enabled") enabled = (tolower($0) != "no")
    next
  }
  {
    line = $0; sub(/#.*/, "", line); line = unquote_options(line)
    n = split(line, w, " ")
    if (n < 4 || w[1] != "deb") next
    rest = ""
    for (i = 4; i <= n; i++) rest = rest " " w[i]
    print w[2], w[3], "|" rest
  }
  END { flush() }
' $files | awk -v codename="$codename" '
  {
    in_suites = 0; has_main = 0; after_bar = 0
    for (i = 2; i <= NF; i++) {
      if ($i == "|") { after_bar = 1; continue }
      if (!after_bar && $i == codename) in_suites = 1
      if (after_bar && $i == "main") has_main = 1
    }
    if (in_suites && has_main) { sub(/\/+$/, "", $1); print $1; exit }
  }')

if [ -z "$mirror" ]; then
  echo "debian-mirror: no APT source serves \"$codename\" main (looked in:$files)" >&2
  exit 1
fi
echo "$mirror"
