#!/usr/bin/env bash
# The replay host on single wide lines that it refuses, and a stop while such
# a line is parsed:
#  - a flow of 160,000 members it does not know ("k0":0,"k1":0,...; 1.8 MB);
#  - a flow whose "tags" list holds 5 million numbers (10 MB), refused at
#    its element 0;
#  - a flow map of 5 million numbers (10 MB), refused at its element 0;
#  - SIGTERM half a second into the parse of 60 MB lines of each kind
#    (unknown members, a tags list, a flow map): the time from the signal to
#    the exit.
# Each refusal is timed RUNS times and the best is kept; each stop once, cut
# at STOP_LIMIT seconds. Given a baseline build (another commit built
# elsewhere), every case also runs there, and the ratios this build /
# baseline are printed (below 1: this build is faster). Goal: each line
# refused within 2x the time of a build that read a line as a whole document
# (f570a83), and the replay out within 2 s of SIGTERM.
# Usage: bench/replay_wide_lines.sh [BUILD_DIR] [BASELINE_BUILD_DIR]
#        (RUNS defaults to 3, STOP_LIMIT to 60)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build"}
baseline=${2:-}
runs=${RUNS:-3}
stop_limit=${STOP_LIMIT:-60}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$work" <<'PY'
import sys
work = sys.argv[1]

def write(name, head, count, element, tail):
    with open(work + "/" + name, "w") as out:
        out.write(head + ",".join(element(index) for index in range(count)) + tail + "\n")

def unknown(index):
    return '"k%d":0' % index

def zero(index):
    return "0"

flow_head, flow_tail = '{"event":"flow_new","flow":{', "}}"
write("unknown.jsonl", flow_head, 160000, unknown, flow_tail)
write("tags.jsonl", flow_head + '"tags":[', 5000000, zero, "]" + flow_tail)
write("flowmap.jsonl", '{"event":"flow_new","flowmap":[', 5000000, zero, "]}")
# About 60 MB each, for the stops.
write("unknown_60.jsonl", flow_head, 4800000, unknown, flow_tail)
write("tags_60.jsonl", flow_head + '"tags":[', 30000000, zero, "]" + flow_tail)
write("flowmap_60.jsonl", '{"event":"flow_new","flowmap":[', 30000000, zero, "]}")
PY

plugin="bench/libnull-plugin.so"
echo "{}" > "$work/conf.json"

# The replay's command line for build $1 and input $2.
replay_command() {
    command_line=("$1/tools/velbord-replay" --plugin "$1/$plugin" --conf "$work/conf.json" --state "$work/state"
                  --linger 0 --output "$work/out.jsonl" --log "$work/log.txt" "$2")
}

replay() {
    replay_command "$1" "$2"
    "${command_line[@]}"
}

# The best time of $runs refusals of input $2 by build $1, in seconds; fails
# unless the line is refused with message $3.
refusal() {
    local best="" start end took status
    for _ in $(seq "$runs"); do
        rm -rf "$work/state"
        start=$(date +%s.%N)
        status=0
        replay "$1" "$2" 2> "$work/err.txt" || status=$?
        end=$(date +%s.%N)
        if [ "$status" != 2 ] || ! grep -qF "line 1: $3" "$work/err.txt"; then
            echo "unexpected end (status $status): $(head -c 300 "$work/err.txt")" >&2
            exit 1
        fi
        took=$(echo "$end - $start" | bc -l)
        if [ -z "$best" ] || [ "$(echo "$took < $best" | bc -l)" = 1 ]; then best=$took; fi
    done
    echo "$best"
}

# Seconds from SIGTERM, sent half a second into the replay of input $2 by
# build $1, to its exit, and the exit status; a replay still running
# $stop_limit seconds after the signal is killed (">LIMIT").
stop() {
    local pid start end status
    rm -rf "$work/state"
    # The program itself in the background, not a shell around it.
    replay_command "$1" "$2"
    "${command_line[@]}" 2> "$work/err.txt" &
    pid=$!
    sleep 0.5
    start=$(date +%s.%N)
    kill -TERM "$pid"
    for _ in $(seq $((stop_limit * 20))); do
        kill -0 "$pid" 2> /dev/null || break
        sleep 0.05
    done
    if kill -0 "$pid" 2> /dev/null; then
        kill -KILL "$pid"
        wait "$pid" 2> /dev/null || true
        echo ">$stop_limit killed"
        return
    fi
    status=0
    wait "$pid" || status=$?
    end=$(date +%s.%N)
    printf '%.2f %s\n' "$(echo "$end - $start" | bc -l)" "$status"
}

refusals=("160,000 unknown members, 1.8 MB|$work/unknown.jsonl|flow.k0: unknown member"
          "tags refused at element 0, 10 MB|$work/tags.jsonl|flow.tags[0]: expected a string, got number"
          "flow map refused at element 0, 10 MB|$work/flowmap.jsonl|flowmap[0]: expected an object, got number")
stops=("SIGTERM in 60 MB of unknown members|$work/unknown_60.jsonl"
       "SIGTERM in a 60 MB tags list|$work/tags_60.jsonl"
       "SIGTERM in a 60 MB flow map|$work/flowmap_60.jsonl")

echo "refusals: best of $runs runs, seconds"
for entry in "${refusals[@]}"; do
    IFS='|' read -r name input message <<< "$entry"
    took=$(refusal "$build" "$input" "$message")
    printf '%-40s %8.2f s\n' "$name" "$took"
    if [ -n "$baseline" ]; then
        base=$(refusal "$baseline" "$input" "$message")
        printf '%-40s %8.2f s   this build / baseline: %.2f\n' "  baseline" "$base" "$(echo "$took / $base" | bc -l)"
    fi
done
echo "stops: seconds from SIGTERM to the exit (exit status)"
for entry in "${stops[@]}"; do
    IFS='|' read -r name input <<< "$entry"
    read -r took status <<< "$(stop "$build" "$input")"
    printf '%-40s %8s s (%s)\n' "$name" "$took" "$status"
    if [ -n "$baseline" ]; then
        read -r took status <<< "$(stop "$baseline" "$input")"
        printf '%-40s %8s s (%s)\n' "  baseline" "$took" "$status"
    fi
done
