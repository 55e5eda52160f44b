#!/usr/bin/env bash
# `cmake --install` into a temporary prefix: the tree holds what a package
# ships (the programs, their manual pages, the unit naming the installed
# service, the examples), and the README's walk through the service runs
# from the installed programs, the build's taken out of its reach.
#
#   install_test.sh SOURCE_DIR BINARY_DIR PYTHON
set -euo pipefail

source_dir=$1
binary_dir=$2
python=$3

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$binary_dir" --prefix "$prefix" >/dev/null

expected=(
  bin/objpatcher
  sbin/objpatcher-service
  share/man/man1/objpatcher.1.gz
  share/man/man8/objpatcher-service.8.gz
  lib/systemd/system/objpatcher-service.service
  share/doc/objpatcher/examples/users.txt.example
  share/doc/objpatcher/examples/printer.por
)
status=0
for file in "${expected[@]}"; do
  if [ ! -f "$prefix/$file" ]; then
    echo "not installed: $file" >&2
    status=1
  fi
done
for program in bin/objpatcher sbin/objpatcher-service; do
  [ -x "$prefix/$program" ] || { echo "not executable: $program" >&2; status=1; }
done
# The unit starts the service installed beside it, not the build's.
if ! grep -qx "ExecStart=$prefix/sbin/objpatcher-service .*" "$prefix/lib/systemd/system/objpatcher-service.service"; then
  echo "the installed unit does not start $prefix/sbin/objpatcher-service:" >&2
  grep '^ExecStart=' "$prefix/lib/systemd/system/objpatcher-service.service" >&2 || true
  status=1
fi
# The manual pages are whole gzip streams of the repository's sources.
for page in man1/objpatcher.1 man8/objpatcher-service.8; do
  if ! gzip -dc "$prefix/share/man/$page.gz" | cmp -s - "$source_dir/docs/man/${page#*/}"; then
    echo "share/man/$page.gz is not docs/man/${page#*/}" >&2
    status=1
  fi
done
[ "$status" -eq 0 ] || exit 1
echo "--- installed under $prefix"
(cd "$prefix" && find . -type f | sort)

bash "$source_dir/enterprise/common/dml/tools/objpatcher/readme_service_walk_test.sh" "$source_dir" "$binary_dir" \
  "$python" "$prefix"
