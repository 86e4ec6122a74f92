#!/bin/sh
# Checks that no include runs up the layers, builds the library and runs the whole suite inside
# a private network namespace, so no test can reach a real network.
# Usage: tools/run-tests.sh [build-dir] [extra cmake args...]
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
[ $# -gt 0 ] && shift
sh "$top/tools/check-layers.sh" "$top"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$build" -j"$(nproc)"
jobs=$(nproc)
run="ip link set lo up && ctest --test-dir '$build' --output-on-failure --no-tests=error -j$jobs"
if [ "$(id -u)" = 0 ]; then
    exec unshare -n sh -c "$run"
else
    exec unshare -rn sh -c "$run"
fi
