#!/usr/bin/env bash
# How long the replay host takes to exit after SIGTERM while the plug-in is
# reading large files or has a large backlog, for this build and, when given,
# a baseline build (a build of an earlier commit) in the same run. Goals:
#   - cache: 12 custom indicators, each loading a large intel cache file at
#     start (16 GiB of empty records, sparse), SIGTERM at 0.5 s: within 2 s,
#     however many reads the stop meets;
#   - sets: one reputation_ip indicator over 12 tags of an 80 MiB ip_list,
#     all read at the first flow's lookup, SIGTERM at 1.5 s: within 2 s;
#   - backlog: 600,000 flows handed in at once, 40 custom indicators matching
#     each, all naming a processor target, SIGTERM as soon as the last flow
#     is queued (the status line after it is out): within 8 s (the drain's
#     5 s bound, the read deadline and the output of what it found);
#   - unread output: 20,000 flows, one custom indicator matching each and
#     naming a processor target, the output a FIFO whose reader never reads,
#     SIGTERM at 3 s: within 8 s (the writes' 2 s bound after the stop, then
#     the stop as usual), with the count of output lines not written; a build
#     that waits for the reader is given a second signal after 30 s;
#   - doh list: one doh_scanner indicator whose positive list file is 16 GiB
#     (sparse), SIGTERM at 0.5 s: within 2 s. With the default capacity the
#     file is over its size bound: only its last 64 MiB are read, which hold
#     no row, and the list is saved over it as usual ("replaced"). With the
#     largest capacity the bound admits it, the stop's deadline cuts the read
#     and the file is left as it was ("kept").
# Each scenario runs RUNS times (default 3); the median is printed with the
# number of reads the stop cut short, or of flows it left unevaluated.
# Usage: bench/stop_latency.sh [BUILD_DIR] [BASELINE_BUILD_DIR]
source "$(dirname "$0")/support/compare_builds.sh"

python3 - "$work" <<'PY'
import json, os, struct, sys
work = sys.argv[1]
tags = ["ip_reputation_t%02d" % i for i in range(1, 13)]

# Caches: the flow-key set of "local_ip" (bit 4), then a sparse run of zero
# bytes, which reads as empty records.
indicators = {}
for i in range(1, 13):
    path = "%s/cache%02d" % (work, i)
    with open(path, "wb") as out:
        out.write(struct.pack("<I", 4))
        out.truncate(16 << 30)
    indicators["c%02d" % i] = {"indicator_driver": "custom", "criteria": {"flow_expr": "other_port == 23"},
                               "proc_targets": ["audit"],
                               "cache": {"flow_keys": ["local_ip"], "max_size": 10, "filename": path}}
json.dump({"indicators": indicators}, open(work + "/cache.json", "w"))

# Sets: one ip_list file of about 80 MiB offered under 12 tags.
with open(work + "/ips.json", "w") as out:
    out.write('{"data_type": "ip_list", "score": 70, "data": [')
    out.write(",".join('"10.%d.%d.%d"' % (i >> 16, (i >> 8) & 255, i & 255) for i in range(6000000)))
    out.write("]}")
json.dump([{"tag": tag, "format": "velbor-dat", "version": 1, "encryption": "none", "path": work + "/ips.json",
            "definition": "d", "stamp": 1} for tag in tags], open(work + "/sigs.json", "w"))
json.dump({"data_feeds": {"velbor_api": {}}, "indicators": {"rep": {
    "indicator_driver": "reputation_ip", "data_feeds": ["velbor_api"], "proc_targets": ["audit"]}}},
    open(work + "/sets.json", "w"))
flow = {"event": "dpi_complete", "flow": {"ip_version": 4, "ip_protocol": 6, "lower_addr": "192.0.2.1",
        "upper_addr": "198.51.100.1", "lower_port": 40000, "upper_port": 443, "digest": "00000000000000a1"}}
open(work + "/flow.jsonl", "w").write(json.dumps(flow) + "\n")
open(work + "/none.jsonl", "w").close()

# Backlog: 40 indicators that each match every flow below, and 600,000
# distinct flows followed by a status line.
json.dump({"indicators": {"m%02d" % i: {"indicator_driver": "custom", "criteria": {"flow_expr": "ip_protocol == 6"},
                                        "proc_targets": ["audit"]} for i in range(40)}},
          open(work + "/backlog.json", "w"))
with open(work + "/backlog.jsonl", "w") as out:
    for i in range(1, 600001):
        flow["flow"]["digest"] = "%016x" % i
        out.write(json.dumps(flow) + "\n")
    out.write('{"status": true}\n')
# Unread output: the first 20,000 flows of the backlog, one indicator.
json.dump({"indicators": {"t": {"indicator_driver": "custom", "criteria": {"flow_expr": "ip_protocol == 6"},
                                "proc_targets": ["audit"]}}}, open(work + "/unread.json", "w"))
with open(work + "/backlog.jsonl") as backlog, open(work + "/unread.jsonl", "w") as out:
    for _ in range(20000):
        out.write(backlog.readline())
# A prober whose positive list is $work/doh-positive.csv (made by each run);
# its negative list is in the state directory, which each run starts without.
for name, capacity in (("doh", None), ("doh-large", 4294967295)):
    doh = {"indicator_driver": "doh_scanner", "proc_targets": ["audit"], "cache_path_positive": work + "/doh-positive.csv"}
    if capacity is not None:
        doh["cache_size_positive"] = capacity
    json.dump({"indicators": {"doh": doh}}, open("%s/%s.json" % (work, name), "w"))
PY
doh_list=$work/doh-positive.csv
doh_list_size=$((16 << 30))

# Runs the replay of build $1 with configuration $2, signal delay $3 and
# options $4...; prints "seconds-from-SIGTERM-to-exit reads-cut-short".
run() {
    local build=$1 conf=$2 delay=$3
    shift 3
    rm -rf "$work/state" "$work/log" "$doh_list"
    truncate -s "$doh_list_size" "$doh_list"
    "$build/tools/velbord-replay" --plugin "$build/src/libvelbor-proc-intel.so" --conf "$conf" \
        --state "$work/state" --linger 60 --output /dev/null --log "$work/log" --legacy-intel "$work/missing.json" \
        "$@" 2>>"$work/stderr" &
    local pid=$! signalled exited
    sleep "$delay"
    signalled=$(date +%s.%N)
    kill -TERM "$pid"
    wait "$pid" || true
    exited=$(date +%s.%N)
    echo "$(echo "$exited - $signalled" | bc -l) $(grep -c 'cut short by the stop' "$work/log" || true)" \
        "$([[ $(stat -c %s "$doh_list") == "$doh_list_size" ]] && echo kept || echo replaced)"
}

# Runs the replay of build $1 over the backlog and signals it once the status
# line after the last flow is out (the plug-in then holds every flow); prints
# "seconds-from-SIGTERM-to-exit flows-not-evaluated".
run_backlog() {
    local build=$1
    rm -rf "$work/state" "$work/log"
    : >"$work/queued"
    "$build/tools/velbord-replay" --plugin "$build/src/libvelbor-proc-intel.so" --conf "$work/backlog.json" \
        --state "$work/state" --linger 120 --output >(grep --line-buffered '^{"status"' >"$work/queued") \
        --log "$work/log" --legacy-intel "$work/missing.json" "$work/backlog.jsonl" 2>>"$work/stderr" &
    local pid=$! signalled exited
    while [[ ! -s $work/queued ]] && kill -0 "$pid" 2>/dev/null; do sleep 0.01; done
    signalled=$(date +%s.%N)
    kill -TERM "$pid"
    wait "$pid" || true
    exited=$(date +%s.%N)
    echo "$(echo "$exited - $signalled" | bc -l)" \
        "$(sed -n 's/.*stop: \([0-9]*\) queued flow(s) not evaluated/\1/p' "$work/log")"
}

# Runs the replay of build $1 with its output to a FIFO that this script
# holds open and never reads, signals it at 3 s, and once more at 30 s should
# it still run; prints "seconds-from-SIGTERM-to-exit lines-not-written".
run_unread() {
    local build=$1 hold pid signalled exited i
    rm -rf "$work/state" "$work/log" "$work/unread.fifo" "$work/unread.err"
    mkfifo "$work/unread.fifo"
    exec {hold}<>"$work/unread.fifo"
    "$build/tools/velbord-replay" --plugin "$build/src/libvelbor-proc-intel.so" --conf "$work/unread.json" \
        --state "$work/state" --linger 60 --output "$work/unread.fifo" --log "$work/log" \
        --legacy-intel "$work/missing.json" "$work/unread.jsonl" 2>"$work/unread.err" &
    pid=$!
    sleep 3
    signalled=$(date +%s.%N)
    kill -TERM "$pid"
    for ((i = 0; i < 300; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" || true
    exited=$(date +%s.%N)
    exec {hold}<&-
    echo "$(echo "$exited - $signalled" | bc -l)" \
        "$(sed -n 's/.*after the stop: \([0-9]*\) line(s) not written/\1/p' "$work/unread.err")"
}

echo "ip_list file: $(($(stat -c %s "$work/ips.json") >> 20)) MiB; $runs run(s) each, median shown"
for build in "${builds[@]}"; do
    echo "== $build"
    read -r cache_s cache_cut _ < <(median run "$build" "$work/cache.json" 0.5 "$work/none.jsonl")
    read -r sets_s sets_cut _ < <(median run "$build" "$work/sets.json" 1.5 --signatures "$work/sigs.json" "$work/flow.jsonl")
    printf '12 cache files, SIGTERM at 0.5 s: exit %.2f s after it (%d load(s) cut short); goal <= 2 s\n' \
        "$cache_s" "$cache_cut"
    printf '12 tags of an ip_list, SIGTERM at 1.5 s: exit %.2f s after it (%d load(s) cut short); goal <= 2 s\n' \
        "$sets_s" "$sets_cut"
    read -r backlog_s backlog_left < <(median run_backlog "$build")
    printf '600,000 queued flows, 40 indicators matching each, SIGTERM once queued: exit %.2f s after it' "$backlog_s"
    printf ' (%d flow(s) not evaluated); goal <= 8 s\n' "${backlog_left:-0}"
    read -r unread_s unread_dropped < <(median run_unread "$build")
    printf '20,000 flows, output to a FIFO never read, SIGTERM at 3 s: exit %.2f s after it (%d line(s) not written)' \
        "$unread_s" "${unread_dropped:-0}"
    printf '; goal <= 8 s\n'
    for conf in doh doh-large; do
        read -r doh_s doh_cut doh_file < <(median run "$build" "$work/$conf.json" 0.5 "$work/none.jsonl")
        printf '16 GiB DoH list (%s), SIGTERM at 0.5 s: exit %.2f s after it (%d load(s) cut short, file %s); goal <= 2 s\n' \
            "$([[ $conf == doh ]] && echo default capacity || echo largest capacity)" "$doh_s" "$doh_cut" "$doh_file"
    done
done
