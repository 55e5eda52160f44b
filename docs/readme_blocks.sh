# Shared by the tests that run the README's commands as it gives them
# (docs/readme_commands_test.sh, readme_service_walk_test.sh); sourced.

# Sets `work` to a new temporary folder, removed when the shell exits, that
# looks like the repository root after the quick start: build/opt is the
# build BINARY_DIR, examples/ the one of SOURCE_DIR.
#   readme_work_folder SOURCE_DIR BINARY_DIR
readme_work_folder() {
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/build"
  ln -s "$2" "$work/build/opt"
  ln -s "$1/examples" "$work/examples"
}

# Prints the commands of the block between "<!-- NAME: begin -->" and
# "<!-- NAME: end -->" of README_FILE, without its code fence.
#   readme_block NAME README_FILE
readme_block() {
  awk -v begin="<!-- $1: begin -->" -v end="<!-- $1: end -->" '
    index($0, begin) { inside = 1; next }
    index($0, end) { inside = 0 }
    inside && !/^```/ { print }
  ' "$2"
}
