#!/usr/bin/env bash
# Wall time of objpatcher's "create" on the remote road, a fresh tool process
# each time, against objpatcher-service on an ephemeral loopback port:
#   small: examples/printer.por, created again and again (after the first run,
#          which checks the password, the service's login cache answers; the
#          object is then stored already, and each create finds it equal and
#          commits nothing);
#   large: one composite holding a key and one long String of SIZE MB
#          (objpatcher_create_memory.sh's "string" shape), each run into a
#          fresh store;
#   clients: the small create CREATES times by one tool after another, then
#          by 8 tools at once (each CREATES times, one after another): creates
#          a second, and the 8 tools' over the one's; then the CPU time of a
#          create in each (the tools' with their shells', and the service's)
#          with the share of the cores the 8 tools' creates took (the rest
#          idle or another program's), and the most 8 at once can reach on the
#          cores the script is pinned to, the creates of all their CPU time
#          over a create's.
# Each row gives the median and the spread of its runs. Give the build folders
# of two commits to compare them, run the same way (pin the whole script to
# cores with taskset for steady figures; the clients row shares them with the
# service):
#
#   taskset -c 4 bench/objpatcher_remote_create.sh [build folder, default build/opt] [small runs, default 41]
#                                                  [large runs, default 5] [SIZE in MB, default 10]
#                                                  [CREATES of each client, default 0: no clients row]
#
# A service that has the "fingerprint" command has its key pinned for the tool
# (OBJPATCHER_SERVICE_FINGERPRINT); nothing is remembered outside the
# temporary folder.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/opt}
small_runs=${2:-41}
large_runs=${3:-5}
size_mb=${4:-10}
client_creates=${5:-0}
tool=$(realpath "$build/enterprise/common/dml/tools/objpatcher/objpatcher")
service=$(realpath "$build/service/objpatcher-service")
work=$(mktemp -d)
service_pid=
stop_service() {
  if [ -n "$service_pid" ]; then
    kill -TERM "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  service_pid=
}
trap 'stop_service; rm -rf "$work"' EXIT
export OBJPATCHER_KNOWN_SERVICES=$work/known_services
password=bench-password
echo "$password" | "$service" adduser "$work/users" bench

# Starts the service on a fresh store in $work/store; sets $port.
start_service() {
  stop_service
  rm -rf "$work/store" && mkdir -m 700 "$work/store"
  rm -f "$work/port"
  "$service" --listen 127.0.0.1 --port 0 --port-file "$work/port" --store "$work/store/objects.db" "$work/users" \
    2>>"$work/service.log" &
  service_pid=$!
  while [ ! -s "$work/port" ] && kill -0 "$service_pid" 2>/dev/null; do sleep 0.05; done
  port=$(cat "$work/port")
  if fingerprint=$("$service" fingerprint --store "$work/store/objects.db" 2>/dev/null); then
    export OBJPATCHER_SERVICE_FINGERPRINT=$fingerprint
  fi
}

# Milliseconds of one create of $1 (the tool's whole run).
create_ms() {
  local start end
  start=$(date +%s%N)
  "$tool" "127.0.0.1:$port" bench "$password" HUB create "$1" >/dev/null
  end=$(date +%s%N)
  echo "scale=3; ($end - $start) / 1000000" | bc
}

# Clock ticks of CPU time (user and system) the service has taken so far.
service_ticks() {
  awk '{print $14 + $15}' "/proc/$service_pid/stat"
}

# "RATE TOOLS_MS SERVICE_MS": creates a second of $1 tools at once, each creating
# examples/printer.por $2 times, one after another; and the CPU milliseconds of
# a create in the tools (with the shells that start them) and in the service.
# Run in a subshell of its own: its children's times are then these tools'.
clients_rate() {
  local start end pids=() pid service_start children
  service_start=$(service_ticks)
  start=$(date +%s%N)
  for _ in $(seq "$1"); do
    (for _ in $(seq "$2"); do "$tool" "127.0.0.1:$port" bench "$password" HUB create examples/printer.por >/dev/null || exit 1; done) &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || return 1; done # a client that failed ends the script
  end=$(date +%s%N)
  # The second line of `times`: the children's user and system time, "XmY.ZZZs" each. Written by this shell
  # itself: a subshell (a pipe's or a command substitution's) has no children's times of its own.
  times >"$work/clients.times"
  children=$(awk 'NR == 2 {for (i = 1; i <= 2; i++) {split($i, t, "m"); sum += t[1] * 60 + t[2]} print sum}' "$work/clients.times")
  echo "$(echo "scale=1; $1 * $2 * 1000000000 / ($end - $start)" | bc)" \
    "$(echo "scale=1; ($children) * 1000 / ($1 * $2)" | bc)" \
    "$(echo "scale=1; ($(service_ticks) - $service_start) * 1000 / $(getconf CLK_TCK) / ($1 * $2)" | bc)"
}

# "median M ms (min A, max B, N runs)" of the numbers on standard input.
summary() {
  sort -n | awk '{v[NR] = $1} END {printf "median %.2f ms (min %.2f, max %.2f, %d runs)", v[int((NR + 1) / 2)], v[1], v[NR], NR}'
}

start_service
create_ms examples/printer.por >/dev/null # the password's check, once
# The runs in this shell, not in a pipeline's: the service started here is this shell's to stop.
: >"$work/small.ms"
for _ in $(seq "$small_runs"); do create_ms examples/printer.por >>"$work/small.ms"; done
echo "small create (examples/printer.por): $(summary <"$work/small.ms")"
if [ "$client_creates" -gt 0 ]; then
  one=$(clients_rate 1 "$client_creates")
  eight=$(clients_rate 8 "$client_creates")
  read -r one one_tools one_service <<<"$one"
  read -r eight eight_tools eight_service <<<"$eight"
  echo "clients: 1 tool $one creates/s, 8 tools at once $eight creates/s ($(echo "scale=2; $eight / $one" | bc) x one)"
  cores=$(taskset -pc $$ | sed 's/.*: //')
  cpus=$(nproc)
  ceiling=$(echo "scale=2; $cpus * 1000 / ($eight_tools + $eight_service) / $one" | bc)
  busy=$(echo "scale=0; $eight * ($eight_tools + $eight_service) / ($cpus * 10)" | bc)
  echo "clients' CPU a create: 1 tool ${one_tools} ms + service ${one_service} ms," \
    "8 tools ${eight_tools} ms + service ${eight_service} ms (${busy} % of the cores);" \
    "on $cpus cores ($cores) 8 tools can reach at most $ceiling x one"
fi

python3 - "$((size_mb * 1000 * 1000))" "$work/large.por" <<'PY'
import sys
size, path = int(sys.argv[1]), sys.argv[2]
head = '.Composite()\n  .Property("ID").String("large-string").Trait("PrimaryKey").Nil().End().End()\n  .Property("Data").String("'
tail = '").End()\n.End()'
piece = "The quick brown fox jumps over the lazy dog 0123456789. "
n = size - len(head) - len(tail)
with open(path, "w") as out:
    out.write(head + (piece * (n // len(piece) + 1))[:n] + tail)
PY
rm -f "$work/large.ms"
for _ in $(seq "$large_runs"); do
  start_service
  create_ms examples/printer.por >/dev/null # the login cached, as for the small rows
  create_ms "$work/large.por" >>"$work/large.ms"
done
echo "large create ($size_mb MB string, fresh store each run): $(summary <"$work/large.ms")"
