#!/usr/bin/env bash
# Instructions a byte of the sample packet (775,973 bytes) for each operation
# of xml_packet_speed_bench and its peer, counted by callgrind: a figure that
# does not move with the load of the machine, beside the bench's time ratios.
#
#   bench/xml_packet_instructions.sh [bench binary, default build/opt/bench/xml_packet_speed_bench] [operations]
#
# Operations: load pugi deser pugiwalk write pugisave pugibuild (default: all). Each is
# one of the bench's out-of-line *Once functions, counted over every call of
# two runs of its benchmark of different lengths; the difference of the two
# runs divided by the difference of their calls leaves out what only a first
# call costs (fresh buffers, first growth).
set -euo pipefail
bin=${1:-build/opt/bench/xml_packet_speed_bench}
shift || true
bytes=775973
declare -A filter=([load]='BM_LoadXmlDocument$' [pugi]='BM_PugixmlParse$' [deser]='BM_DeserializePacket$'
  [pugiwalk]='BM_PugixmlParseWalkConvert$' [write]='BM_WritePacket$' [pugisave]='BM_PugixmlSave$'
  [pugibuild]='BM_PugixmlBuildSave$')
declare -A function=([load]=LoadOnce [pugi]=PugixmlParseOnce [deser]=DeserializeOnce
  [pugiwalk]=PugixmlParseWalkConvertOnce [write]=WriteOnce [pugisave]=PugixmlSaveOnce
  [pugibuild]=PugixmlBuildSaveOnce)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

count() { # operation, seconds of benchmark: prints "calls instructions"
  local out=$work/$1.$2
  valgrind --tool=callgrind --compress-strings=no --callgrind-out-file="$out" \
    --toggle-collect="*${function[$1]}(*" "$bin" --benchmark_filter="${filter[$1]}" \
    --benchmark_min_time="$2" >"$out.log" 2>&1
  local instructions
  instructions=$(awk '/Collected :/ {print $4}' "$out.log")
  local calls
  calls=$(awk -v f="${function[$1]}(" '/^cfn=/ {c = index($0, f) > 0; next}
    /^calls=/ {if (c) {split($0, a, "[= ]"); s += a[2]}; c = 0} END {print s}' "$out")
  echo "$calls $instructions"
}

for operation in ${@:-load pugi deser pugiwalk write pugisave pugibuild}; do
  read -r calls1 instructions1 < <(count "$operation" 0.2)
  read -r calls2 instructions2 < <(count "$operation" 1.0)
  printf '%-9s %6.2f instructions a byte (calls %s and %s)\n' "$operation" \
    "$(echo "($instructions2 - $instructions1) / ($calls2 - $calls1) / $bytes" | bc -l)" "$calls1" "$calls2"
done
