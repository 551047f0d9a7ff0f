#!/usr/bin/env bash
# Checks the layers of src/ by their quoted includes (seconds, before any build):
#   src/support/   includes only support/                      (below everything)
#   src/archive/   includes only archive/ and support/          (the archive engine)
#   host.hpp, app_state.hpp  include only each other and support/ (below the modules)
#   src/*.cpp|hpp  (the core's modules) never include shell/ or bin/, and only lib.cpp includes lib.hpp
#   nothing includes by a relative path ("../"), and the modules' includes form no circle, in the
#   core and inside the archive engine alike (a module is a .hpp with its .cpp of the same stem).
# Fails with one line per breach.
set -euo pipefail
cd "$(dirname "$0")/.."

status=0
breach() {
  echo "$1" >&2
  status=1
}

# "file<TAB>included" for every quoted include of src/.
includes=$(find src \( -name '*.cpp' -o -name '*.hpp' \) -print0 | sort -z |
  xargs -0 grep -H -o '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]*"' |
  sed 's/^\([^:]*\):.*"\([^"]*\)"$/\1\t\2/')

while IFS=$'\t' read -r file included; do
  [ -n "$file" ] || continue
  case "$included" in
    */../* | ../* | ./*) breach "$file: includes \"$included\" by a relative path"; continue ;;
  esac
  case "$file" in
    src/support/*)
      case "$included" in
        support/* | json_impl.hpp) ;;
        *) breach "$file: src/support/ is below everything but includes \"$included\"" ;;
      esac
      ;;
    src/archive/*)
      case "$included" in
        archive/* | support/*) ;;
        *) breach "$file: the archive engine includes only archive/ and support/, not \"$included\"" ;;
      esac
      ;;
    src/host.hpp | src/app_state.hpp)
      case "$included" in
        host.hpp | support/*) ;;
        *) breach "$file: the application's state is below the modules but includes \"$included\"" ;;
      esac
      ;;
    src/shell/* | src/bin/*) ;;
    src/*)
      case "$included" in
        shell/* | bin/*) breach "$file: a module of the core includes the program's \"$included\"" ;;
        lib.hpp) [ "$file" = src/lib.cpp ] || breach "$file: only the start-up (lib.cpp) and the programs include lib.hpp" ;;
      esac
      ;;
  esac
done <<<"$includes"

# Circles between modules: an edge from each file's module to each module it includes (src/
# relative, without the extension); tsort names any loop. Generated and configuration headers
# (outside src/) are leaves and left out. The archive engine's modules count one by one, so a
# circle between its own files fails like any other.
module_edges() {
  while IFS=$'\t' read -r file included; do
    [ -n "$file" ] || continue
    case "$file" in src/shell/* | src/bin/*) continue ;; esac
    from=${file#src/}
    from=${from%.*}
    case "$included" in
      json_impl.hpp) to=support/json_impl ;;
      *) to=${included%.*} ;;
    esac
    [ -e "src/$included" ] || [ "$included" = json_impl.hpp ] || continue
    [ "$from" = "$to" ] || echo "$from $to"
  done <<<"$includes"
}
loop=$(module_edges | tsort 2>&1 >/dev/null | sed -n 's/^tsort: -: //p; s/^tsort: //p' || true)
if [ -n "$loop" ]; then
  breach "The modules include each other in a circle:"
  echo "$loop" >&2
fi

if [ "$status" -ne 0 ]; then
  echo "The layers of src/ are broken (see scripts/check-layers.sh for the rules)." >&2
fi
exit "$status"
