#!/usr/bin/env bash
# Fails when a source file includes one that its folder may not use, naming
# the file and line; every C++ source of the tree is read, and one in a folder
# the table below does not rank fails too. This reads the include lines
# themselves: CMake's link stops an upward dependency only where an
# out-of-line function is called, never one through a header alone (a type,
# an inline function, a template). Needs no build.
# Usage: tools/check-layers.sh [TREE]   (default: the tree this script is in)
set -euo pipefail
if [ $# -gt 1 ]; then
  echo "usage: $0 [TREE]" >&2
  exit 2
fi
cd "${1:-$(dirname "$0")/..}"

# Each folder's place, lowest first; the longest prefix names a file's folder.
# A file may include from its own folder and from any folder of a lower
# rank. Folders of one rank stand side by side and never include each other:
# the pager link and the handset link share device_shared/ but not each
# other's code, nor do two programs, nor the harness pieces of tools/, bench/,
# fuzz/ and tests/support/. The test groups in tests/ come last, so nothing
# outside tests/ includes from tests/; they may share each other's fakes.
layers='
platform/                 0
loggfunc/                 1
ccEncryption/             2
common/                   3
queue_threads/            4
device_shared/            4
zml_data/                 4
SysActLog/                4
zlb_util/                 5
pager_handler/            5
handset_handler/          5
ccSocket/                 6
nxHostAtt/                7
ccZlbkit/                 7
service_discovery/        8
ccZyntraFramework/        9
pager_handler/app/        10
handset_handler/app/      10
pager_handler/main/       11
handset_handler/main/     11
sim/                      11
tools/                    12
bench/                    12
fuzz/                     12
tests/support/            12
tests/                    13
'

# Every C++ source below the tree, leaving out hidden folders and build
# folders: those named build* and any other that holds a CMake cache.
skip=(-path './build*' -o -path './.*')
while IFS= read -r -d '' cache; do
  skip+=(-o -path "${cache%/CMakeCache.txt}")
done < <(find . -maxdepth 3 -path './.*' -prune -o -name CMakeCache.txt -print0)
if ! find . \( "${skip[@]}" \) -prune -o -type f \
    \( -name '*.h' -o -name '*.hh' -o -name '*.hpp' -o -name '*.inc' -o -name '*.ipp' \
       -o -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.cxx' \) -print0 |
  sed -z 's|^\./||' | sort -z | xargs -0 -r awk -v table="$layers" '
    BEGIN {
      n = split(table, rows, "\n")
      for (i = 1; i <= n; i++) {
        if (split(rows[i], f, " ") < 2) continue
        prefix[++np] = f[1]; rank[np] = f[2] + 0
      }
      # Also an empty file, which has no first line to be seen at.
      for (i = 1; i < ARGC; i++)
        if (!folder_of(ARGV[i])) {
          printf "%s: is in no folder of the layer table\n", ARGV[i]
          bad = 1
        }
    }
    # Index of the longest table prefix of path p, or 0 for a path outside them.
    function folder_of(p,   i, best, len) {
      best = 0; len = 0
      for (i = 1; i <= np; i++)
        if (index(p, prefix[i]) == 1 && length(prefix[i]) > len) { best = i; len = length(prefix[i]) }
      return best
    }
    # The path with its "." and ".." steps taken; "" when it leaves the tree.
    function normal(p,   parts, n, i, out, k) {
      n = split(p, parts, "/"); k = 0
      for (i = 1; i <= n; i++) {
        if (parts[i] == "" || parts[i] == ".") continue
        if (parts[i] == "..") { if (k == 0) return ""; k--; continue }
        out[++k] = parts[i]
      }
      p = ""
      for (i = 1; i <= k; i++) p = p (i > 1 ? "/" : "") out[i]
      return p
    }
    function exists(p,   line, r) {
      r = (getline line < p); if (r >= 0) close(p)
      return r >= 0
    }
    FNR == 1 {
      self = folder_of(FILENAME)
      dir = FILENAME; sub(/[^\/]*$/, "", dir)
    }
    /^[ \t]*#[ \t]*include[ \t]*["<]/ {
      inc = $0
      quoted = inc ~ /include[ \t]*"/
      sub(/^[^"<]*["<]/, "", inc); sub(/[">].*$/, "", inc)
      # A quoted name is looked for next to the includer first, as the
      # compiler does; the tree writes paths from its top, and a bare name
      # or one with "." steps always stands next to the includer.
      path = inc
      if (quoted && (index(inc, "/") == 0 || inc ~ /^\.\.?\// || exists(dir inc))) path = dir inc
      path = normal(path)
      target = folder_of(path)
      if (!self || !target || target == self) next
      if (rank[target] > rank[self]) {
        printf "%s:%d: includes \"%s\" from %s, which is above %s\n", FILENAME, FNR, inc,
               prefix[target], prefix[self]
        bad = 1
      } else if (rank[target] == rank[self]) {
        printf "%s:%d: includes \"%s\" from %s, which stands beside %s\n", FILENAME, FNR, inc,
               prefix[target], prefix[self]
        bad = 1
      }
    }
    END { exit bad }'
then
  echo "check-layers: an include crosses the layers (or a folder has no place in them)" >&2
  exit 1
fi
