#!/usr/bin/env bash
# Runs a demonstration to its end, keeping its folder, and checks that what it
# wrote stayed there: its web-status file (whose default folder is the
# machine's /tmp) is in the demonstration folder. Removes the folder after.
# Usage: tests/support/run-demo.sh DEMO_SCRIPT STATUS_FILE_NAME
set -euo pipefail
demo=$1
status_file=$2
TMPDIR=$(mktemp -d)
export TMPDIR
trap 'rm -rf "$TMPDIR"' EXIT
unset QVN_WEBSTATUS_DIR
"$demo" --keep
folder=$(find "$TMPDIR" -mindepth 1 -maxdepth 1 -type d -name 'qvn-demo*')
if [ ! -f "$folder/$status_file" ]; then
  echo "run-demo: the web-status file $status_file is not in the demonstration folder $folder" >&2
  exit 1
fi
echo "run-demo: the web-status file is $folder/$status_file"
