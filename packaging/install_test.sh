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
service=
trap 'if [ -n "$service" ]; then kill -TERM "$service" 2>/dev/null || true; fi; rm -rf "$prefix"' EXIT
cmake --install "$binary_dir" --prefix "$prefix" >/dev/null

expected=(
  bin/objpatcher
  sbin/objpatcher-service
  share/man/man1/objpatcher.1.gz
  share/man/man8/objpatcher-service.8.gz
  lib/systemd/system/objpatcher-service.service
  share/doc/objpatcher/examples/users.txt.example
  share/doc/objpatcher/examples/printer.por
  share/doc/objpatcher/README.md
  share/doc/objpatcher/docs/service.md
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

# The service as the unit runs it, where this test runs as root: as an
# account of its own (nobody here), without privileges, on the unit's command
# line with its folders under a root of this test's, made as the package and
# systemd make them (the users file's folder and StateDirectory=: the
# account's, mode 0700, in folders of root's, mode 0755). The service's rules
# accept them, a state folder that its group may write is still refused, and
# SIGTERM stops it cleanly.
if [ "$(id -u)" -ne 0 ] || ! command -v setpriv >/dev/null || ! getent passwd nobody >/dev/null; then
  echo "--- not root (or no setpriv, no account nobody): the unit's command line is not run as an account"
  exit 0
fi
echo "--- the unit's command line, as the account nobody"
root="$prefix/root"
chmod 0755 "$prefix"
install -d -m 0755 "$root" "$root/var" "$root/var/lib" "$root/etc"
install -d -o nobody -g nogroup -m 0700 "$root/var/lib/objpatcher" "$root/etc/objpatcher" "$root/run"
command_line=$(sed -n 's/^ExecStart=//p' "$prefix/lib/systemd/system/objpatcher-service.service" |
  sed "s|/var/lib/objpatcher/|$root/var/lib/objpatcher/|g; s|/etc/objpatcher/|$root/etc/objpatcher/|g")
read -ra command <<<"$command_line"
users_file=${command[-1]}
if [ "$users_file" != "$root/etc/objpatcher/users.txt" ] || [[ $command_line != *"--store $root/var/lib/objpatcher/"* ]]; then
  echo "the unit's command line does not serve a store in /var/lib/objpatcher to the users of /etc/objpatcher/users.txt:" >&2
  echo "$command_line" >&2
  exit 1
fi
as_account=(setpriv --reuid=nobody --regid=nogroup --clear-groups --no-new-privs --bounding-set=-all)
printf '%s\n' 'choose a passphrase' | "${as_account[@]}" "$prefix/sbin/objpatcher-service" adduser "$users_file" alice

start() {
  rm -f "$root/run/port"
  (umask 0077; exec "${as_account[@]}" "${command[@]}" --port 0 --port-file "$root/run/port" 2>"$root/run/err") &
  service=$!
  while [ ! -s "$root/run/port" ] && kill -0 "$service" 2>/dev/null; do sleep 0.1; done
}

chmod 0770 "$root/var/lib/objpatcher"
start
status=0
wait "$service" || status=$?
service=
if [ "$status" -ne 1 ] || ! grep -q "may be written by group or others" "$root/run/err"; then
  echo "a state folder of mode 0770 should be refused (exit status 1); exit status $status:" >&2
  cat "$root/run/err" >&2
  exit 1
fi
chmod 0700 "$root/var/lib/objpatcher"

start
# The key the service made at its first start, read as the account reads it: the tool trusts that one only
# (and writes no known services file of this test's account).
store=
for ((i = 0; i + 1 < ${#command[@]}; ++i)); do [ "${command[i]}" != --store ] || store=${command[i + 1]}; done
fingerprint=$("${as_account[@]}" "$prefix/sbin/objpatcher-service" fingerprint --store "$store")
OBJPATCHER_SERVICE_FINGERPRINT=$fingerprint "$prefix/bin/objpatcher" "127.0.0.1:$(cat "$root/run/port")" alice \
  'choose a passphrase' HUB create "$prefix/share/doc/objpatcher/examples/printer.por"
kill -TERM "$service"
status=0
wait "$service" || status=$?
service=
cat "$root/run/err"
if [ "$status" -ne 0 ]; then
  echo "SIGTERM should stop the service with exit status 0, not $status" >&2
  exit 1
fi
if [ "$(stat -c '%U %a' "$root/var/lib/objpatcher/objects.db")" != "nobody 600" ]; then
  echo "the store should be the account's, mode 0600:" >&2
  ls -l "$root/var/lib/objpatcher" >&2
  exit 1
fi
# The key and its certificate lie in the state folder (the one the unit's sandbox lets the service write),
# the account's, mode 0600, and the start line named that key.
for file in service-key.pem service-certificate.pem; do
  if [ "$(stat -c '%U %a' "$root/var/lib/objpatcher/$file" 2>/dev/null)" != "nobody 600" ]; then
    echo "the state folder should hold $file, the account's, mode 0600:" >&2
    ls -l "$root/var/lib/objpatcher" >&2
    exit 1
  fi
done
if ! grep -q "key $fingerprint\$" "$root/run/err"; then
  echo "the start line should name the key $fingerprint" >&2
  exit 1
fi
