#!/usr/bin/env bash
# The unit objpatcher-service.service, made from its template as the install
# makes it, for the service this build made: `systemd-analyze verify` finds
# nothing to say, and `systemd-analyze security`, run on the unit file itself
# (--offline, so that no running systemd is needed: a container will do),
# rates its exposure at 2.0 or lower. Skipped (exit status 77) where
# systemd-analyze is missing.
#
#   unit_test.sh SOURCE_DIR SERVICE_PROGRAM
set -euo pipefail

source_dir=$1
program=$2

if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze is missing (Debian package systemd): the unit is not checked"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unit="$work/objpatcher-service.service"
sed "s|@SBINDIR@/objpatcher-service|$program|" "$source_dir/packaging/objpatcher-service.service.in" >"$unit"
if grep -q '@[A-Z_]*@' "$unit"; then
  echo "the template holds a placeholder the install does not fill:" >&2
  grep '@[A-Z_]*@' "$unit" >&2
  exit 1
fi

# verify also opens the manual pages of Documentation=, which the build
# makes but man does not know from here: --man=no.
output=$(systemd-analyze verify --man=no "$unit" 2>&1) || { echo "$output" >&2; exit 1; }
if [ -n "$output" ]; then
  echo "systemd-analyze verify:" >&2
  echo "$output" >&2
  exit 1
fi
echo "systemd-analyze verify: nothing to say"
# The threshold is the exposure times ten.
if security=$(systemd-analyze security --offline=yes --threshold=20 --no-pager "$unit" 2>&1); then
  printf '%s\n' "$security" | tail -n 1
else
  printf '%s\n' "$security" | grep -v '✓' >&2 || true
  echo "systemd-analyze security: the exposure is above 2.0, or the unit could not be rated" >&2
  exit 1
fi
