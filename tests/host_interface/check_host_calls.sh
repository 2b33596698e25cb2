#!/usr/bin/env bash
# Fails when the plug-in takes a call of the host library by strong
# reference (so that it cannot load in a host without it) that is not in the
# list of the interface every host offers. Weak references, found at load,
# may name anything.
# Usage: check_host_calls.sh PLUGIN HOST_LIBRARY LIST
set -euo pipefail
export LC_ALL=C
plugin=$1 host=$2 list=$3

defined=$(nm -D --defined-only "$host" | awk '{print $3}' | sort -u)
strong=$(nm -D --undefined-only "$plugin" | awk '$1 == "U" {print $2}' | sort -u)
taken=$(comm -12 <(echo "$defined") <(echo "$strong") | c++filt | sort -u)
# The list: one demangled name a line, as c++filt writes it; # comments.
allowed=$(grep -v -e '^#' -e '^$' "$list" | sort -u)

extra=$(comm -23 <(echo "$taken") <(echo "$allowed"))
if [ -n "$extra" ]; then
    echo "The plug-in requires host calls outside the common interface ($list);" >&2
    echo "take them by weak reference and use them only where the host has them:" >&2
    echo "$extra" >&2
    exit 1
fi
echo "$(echo "$taken" | wc -l) required host calls, all in the list"
