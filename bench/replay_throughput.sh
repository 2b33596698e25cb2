#!/usr/bin/env bash
# End-to-end throughput of the replay host, on two inputs:
#  - N flow lines shaped like examples/flows.jsonl (each with a digest of its
#    own), through the intel plug-in with examples/intel.json, then through
#    the plug-in that does nothing (the host's reading alone);
#  - the same flows in flow-map lines of 10,000 ("flow_new"), through the
#    intel plug-in with 50 custom indicators that match nothing, then
#    through the plug-in that does nothing: the parse ahead of large lines.
# Each run is timed RUNS times and the best is kept. Given a baseline build
# (another commit built elsewhere), every case also runs there, side by side,
# and the ratios baseline / this build are printed (above 1: this build is
# faster). Goals: flow maps with the indicators at least 1.5x a build that
# bounded its read-ahead by text alone (031d6fd), no slower than it with the
# plug-in that does nothing, single flow lines no slower than before.
# Usage: bench/replay_throughput.sh [N] [BUILD_DIR] [BASELINE_BUILD_DIR]
#        (N defaults to 1000000; RUNS defaults to 3)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
count=${1:-1000000}
build=${2:-"$root/build"}
baseline=${3:-}
runs=${RUNS:-3}
map_flows=10000
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$root/examples/flows.jsonl" "$count" "$map_flows" "$work" <<'PY'
import re, sys
# Flow lines only: the example also sleeps and asks for a status.
shapes = [line for line in open(sys.argv[1]) if line.startswith('{"event"')]
count, map_flows, work = int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
digest = re.compile(r'"digest":"[0-9a-fA-F]{16}"')
flow_of_line = re.compile(r'^\{"event":"[a-z_]+","flow":(.*)\}\s*$')

def flow(index):
    return digest.sub('"digest":"%016x"' % (index + 1), shapes[index % len(shapes)], count=1)

with open(work + "/flows.jsonl", "w") as out:
    for index in range(count):
        out.write(flow(index))
with open(work + "/maps.jsonl", "w") as out:
    for first in range(0, count, map_flows):
        members = [flow_of_line.match(flow(index)).group(1) for index in range(first, min(count, first + map_flows))]
        out.write('{"event":"flow_new","buckets":4096,"flowmap":[' + ",".join(members) + ']}\n')
# 50 indicators that match none of the flows, each looked at for every flow.
with open(work + "/maps.json", "w") as out:
    indicators = ",".join(
        '"port_%d": {"indicator_driver": "custom", "event_filter": ["flow_new"], "criteria": {"min_bytes": 0, '
        '"flow_expr": "other_port == %d && ip_protocol == 6"}}' % (port, port) for port in range(60001, 60051))
    out.write('{"indicators": {' + indicators + '}}\n')
PY

# The best time of $runs runs of the replay of build $1 with plug-in $2,
# configuration $3, over input $4, in seconds.
run() {
    local best="" start end took
    for _ in $(seq "$runs"); do
        rm -rf "$work/state"
        start=$(date +%s.%N)
        "$1/tools/velbord-replay" --plugin "$1/$2" --conf "$3" --state "$work/state" --linger 0 \
            --output "$work/out.jsonl" --log "$work/log.txt" "$4"
        end=$(date +%s.%N)
        took=$(echo "$end - $start" | bc -l)
        if [ -z "$best" ] || [ "$(echo "$took < $best" | bc -l)" = 1 ]; then best=$took; fi
    done
    echo "$best"
}

report() {
    printf '%-34s %8.2f s %12.0f flows/s\n' "$1" "$2" "$(echo "$count / $2" | bc -l)"
}

intel="src/libvelbor-proc-intel.so"
null="bench/libnull-plugin.so"
cases=("single lines, intel plug-in|$intel|$root/examples/intel.json|$work/flows.jsonl"
       "single lines, reading alone|$null|$root/examples/intel.json|$work/flows.jsonl"
       "flow maps, 50 indicators|$intel|$work/maps.json|$work/maps.jsonl"
       "flow maps, reading alone|$null|$work/maps.json|$work/maps.jsonl")

echo "$count flows: $(du -m "$work/flows.jsonl" | cut -f1) MB of single lines," \
     "$(du -m "$work/maps.jsonl" | cut -f1) MB in lines of $map_flows; best of $runs runs"
declare -A took
for entry in "${cases[@]}"; do
    IFS='|' read -r name plugin conf input <<< "$entry"
    took[$name]=$(run "$build" "$plugin" "$conf" "$input")
    report "$name" "${took[$name]}"
    if [ -n "$baseline" ]; then
        base=$(run "$baseline" "$plugin" "$conf" "$input")
        report "  baseline" "$base"
        printf '  baseline / this build: %.2f\n' "$(echo "$base / ${took[$name]}" | bc -l)"
    fi
done
printf 'single lines, intel / reading alone: %.2f of the time\n' \
    "$(echo "${took[single lines, intel plug-in]} / ${took[single lines, reading alone]}" | bc -l)"
