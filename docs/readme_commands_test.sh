#!/usr/bin/env bash
# The README's examples of the local road, run as the README gives them: the
# block between "<!-- local examples: begin -->" and "<!-- local examples:
# end -->" of README.md runs in a temporary folder that looks like the
# repository root after the quick start (build/opt is this build, examples/
# the repository's), each command succeeding, with the local road's store in
# that folder. The walk through the service is run by readme_service_walk.
#
#   readme_commands_test.sh SOURCE_DIR BINARY_DIR
set -euo pipefail

source_dir=$1
binary_dir=$2

. "$source_dir/docs/readme_blocks.sh"
readme_work_folder "$source_dir" "$binary_dir"
mkdir "$work/store"
block=$(readme_block "local examples" "$source_dir/README.md")
for part in create update delete; do
  if [[ $block != *"DML $part "* ]]; then
    echo "README.md: the local examples between their markers lack a \"$part\":" >&2
    printf '%s\n' "$block" >&2
    exit 1
  fi
done
printf 'set -euo pipefail\nset -x\n%s\n' "$block" >"$work/examples.sh"
(cd "$work" && OBJPATCHER_STORE_DIR="$work/store" bash "$work/examples.sh")
[ -f "$work/store/objects.db" ] || { echo "the examples made no store in OBJPATCHER_STORE_DIR" >&2; exit 1; }
