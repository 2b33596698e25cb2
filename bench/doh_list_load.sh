#!/usr/bin/env bash
# How long the plug-in takes to get ready when a doh_scanner indicator loads
# a damaged positive list, for this build and, when given, a baseline build
# (a build of an earlier commit) in the same run. Two lists of 64 MiB, within
# the size bound of the default capacity (1000 servers, the last ones kept):
#   - good: rows as the prober saves them, some 1.05 million servers;
#   - bad: the header, then one-byte lines that are no row ("x"), some 33.5
#     million.
# Timed from the replay host's start to the plug-in's line "intel ready to
# process"; the log's lines are counted, all of them and those about the
# list (the plug-in's own start, ready and stop lines are the rest). Goal:
# the bad list ready within 2x the time of the good one, with at most a
# dozen lines about the list.
# Each list loads RUNS times (default 3); the median time is printed with
# its run's line counts.
# Usage: bench/doh_list_load.sh [BUILD_DIR] [BASELINE_BUILD_DIR]
source "$(dirname "$0")/support/compare_builds.sh"

python3 - "$work" <<'PY'
import json, sys
work = sys.argv[1]
size = 64 << 20
header = b'"digest","address","port","url"\n'

with open(work + "/good.csv", "wb") as out:
    out.write(header)
    written, index = len(header), 1
    while True:
        address = "10.%d.%d.%d" % (index >> 16, (index >> 8) & 255, index & 255)
        row = ("%016x,%s,443,https://%s/dns-query\n" % (index, address, address)).encode()
        if written + len(row) > size:
            break
        out.write(row)
        written += len(row)
        index += 1

with open(work + "/bad.csv", "wb") as out:
    out.write(header)
    out.write(b"x\n" * ((size - len(header)) // 2))

# The positive list is $work/doh-positive.csv, a fresh copy each run (the
# stop saves the list over it); the negative one is in the state directory,
# which each run starts without.
doh = {"indicator_driver": "doh_scanner", "proc_targets": ["audit"], "cache_path_positive": work + "/doh-positive.csv"}
json.dump({"indicators": {"doh": doh}}, open(work + "/doh.json", "w"))
open(work + "/none.jsonl", "w").close()
PY

# Runs the replay of build $1 with list $2 until the plug-in is ready, then
# stops it; prints "seconds-from-start-to-ready log-lines lines-about-the-list".
run() {
    local build=$1 list=$2
    rm -rf "$work/state" "$work/log"
    cp "$list" "$work/doh-positive.csv"
    local started ready pid
    started=$(date +%s.%N)
    "$build/tools/velbord-replay" --plugin "$build/src/libvelbor-proc-intel.so" --conf "$work/doh.json" \
        --state "$work/state" --linger 600 --output /dev/null --log "$work/log" --legacy-intel "$work/missing.json" \
        "$work/none.jsonl" 2>>"$work/stderr" &
    pid=$!
    # The log's tail only: a baseline writes gigabytes before the line.
    until tail -c 65536 "$work/log" 2>/dev/null | grep -q 'intel ready to process'; do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.01
    done
    ready=$(date +%s.%N)
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" || true
    echo "$(echo "$ready - $started" | bc -l) $(wc -l <"$work/log") $(grep -c 'DoH server cache' "$work/log" || true)"
}

echo "64 MiB positive lists: good $(($(wc -l <"$work/good.csv") - 1)) rows, bad $(($(wc -l <"$work/bad.csv") - 1))" \
    "one-byte lines; $runs run(s) each, median shown"
for build in "${builds[@]}"; do
    echo "== $build"
    read -r good_s good_lines good_list < <(median run "$build" "$work/good.csv")
    read -r bad_s bad_lines bad_list < <(median run "$build" "$work/bad.csv")
    printf 'good rows: ready after %.2f s, %d log line(s), %d about the list\n' "$good_s" "$good_lines" "$good_list"
    printf 'bad rows: ready after %.2f s, %d log line(s), %d about the list\n' "$bad_s" "$bad_lines" "$bad_list"
    printf 'bad / good: %.2fx; goal <= 2x, with <= 12 lines about the list\n' "$(echo "$bad_s / $good_s" | bc -l)"
done
