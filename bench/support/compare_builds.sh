# Sourced by the benchmark scripts that measure this build and, when given, a
# baseline build (a build of an earlier commit) in the same run, with the
# script's arguments [BUILD_DIR] [BASELINE_BUILD_DIR]. Sets:
#   builds: the build directories, this build's first;
#   runs:   how many times a measure is taken (RUNS, default 3);
#   work:   a scratch directory, removed at exit.
set -euo pipefail
builds=("${1:-"$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/build"}")
if [[ -n ${2:-} ]]; then builds+=("$2"); fi
runs=${RUNS:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The median of RUNS runs of the command "$@", which prints one line starting
# with its measure: that line.
median() {
    local i
    for ((i = 0; i < runs; i++)); do "$@"; done | sort -n | sed -n "$(((runs + 1) / 2))p"
}
