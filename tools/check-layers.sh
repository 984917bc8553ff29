#!/usr/bin/env bash
# Fails when a product header or source includes one from a higher layer, naming
# the file and line. CMake only catches an upward dependency when it fails to
# link; a header-only include upward would slip through, so this reads the
# include lines themselves. Needs no build.
# Usage: tools/check-layers.sh
set -euo pipefail
cd "$(dirname "$0")/.."

# Folder (longest prefix wins) and its layer, lowest first. A file may include
# from its own layer and any below it.
layers='
platform/                    0 platform
loggfunc/                    1 common-runtime
ccEncryption/                1 common-runtime
common/                      1 common-runtime
queue_threads/               2 pager-link
device_shared/               2 pager-link
pager_handler/               2 pager-link
handset_handler/             2 pager-link
zml_data/                    3 message-codecs
zlb_util/                    3 message-codecs
SysActLog/                   3 message-codecs
ccSocket/                    4 messaging-framework
ccZlbkit/                    4 messaging-framework
nxHostAtt/                   4 messaging-framework
service_discovery/           4 messaging-framework
ccZyntraFramework/           4 messaging-framework
pager_handler/app/           5 programs
pager_handler/main/          5 programs
handset_handler/app/         5 programs
handset_handler/main/        5 programs
'

dirs=$(awk 'NF { sub("/.*", "", $1); print $1 }' <<<"$layers" | sort -u)
# shellcheck disable=SC2086
if ! find $dirs -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.cc' \) -print0 |
  sort -z | xargs -0 awk -v table="$layers" '
    BEGIN {
      n = split(table, rows, "\n")
      for (i = 1; i <= n; i++) {
        if (split(rows[i], f, " ") < 3) continue
        prefix[++np] = f[1]; rank[np] = f[2]; name[np] = f[3]
      }
    }
    # Index of the longest table prefix of path p, or 0 for a file outside it.
    function layer_of(p,   i, best, len) {
      best = 0; len = 0
      for (i = 1; i <= np; i++)
        if (index(p, prefix[i]) == 1 && length(prefix[i]) > len) { best = i; len = length(prefix[i]) }
      return best
    }
    FNR == 1 { self = layer_of(FILENAME) }
    /^[ \t]*#[ \t]*include[ \t]*"/ {
      inc = $0
      sub(/^[^"]*"/, "", inc); sub(/".*$/, "", inc)
      # Includes name a path from the top of the tree; a bare file name is one
      # next to the includer.
      if (index(inc, "/") == 0) { dir = FILENAME; sub(/[^\/]*$/, "", dir); inc = dir inc }
      target = layer_of(inc)
      if (self && target && rank[target] > rank[self]) {
        printf "%s:%d: includes \"%s\" from a higher layer (%s above %s)\n", FILENAME, FNR, inc, name[target], name[self]
        bad = 1
      }
    }
    END { exit bad }'
then
  echo "check-layers: a file includes one from a higher layer" >&2
  exit 1
fi
