#!/bin/bash
# Many small files as a user sends them: two nearfield-host processes (listen and send-file) on
# loopback against `tar | socat` of the same files, alternated run by run, files on tmpfs. Each
# run is timed from the sender's start to the end of the receiving side (for tar, until the
# receiving tar has exited), process start-up included on both sides.
#
#   bench/host-small-files.sh [HOST_BINARY] [--count N] [--size BYTES] [--runs R] [--plain]
#
# Needs socat. Runs itself inside a private network namespace (unshare -rn), so that nothing
# it sends can leave the machine.
set -euo pipefail

if [ "${NEARFIELD_BENCH_NETNS:-}" != 1 ]; then
    exec env NEARFIELD_BENCH_NETNS=1 unshare -rn "$0" "$@"
fi
ip link set lo up

host=./build/examples/nearfield-host
count=1000
size=4096
runs=5
plain=
while [ $# -gt 0 ]; do
    case "$1" in
    --count) count=$2; shift 2 ;;
    --size) size=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --plain) plain=--plain; shift ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) host=$1; shift ;;
    esac
done
command -v socat >/dev/null || { echo "needs socat" >&2; exit 2; }
[ -x "$host" ] || { echo "no host binary at $host" >&2; exit 2; }

work=$(mktemp -d /dev/shm/nearfield-host-bench.XXXXXX)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/src" "$work/dl" "$work/tar"
for i in $(seq -w 1 "$count"); do
    head -c "$size" /dev/urandom > "$work/src/f$i"
done
"$host" make-settings > "$work/settings.ini"
"$host" listen --port 45000 --download-dir "$work/dl" --settings "$work/settings.ini" $plain > /dev/null 2>&1 &
sleep 0.3

now() { date +%s%N; }
ms() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", (b - a) / 1000000 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
lib=()
raw=()
for run in $(seq 1 "$runs"); do
    rm -rf "$work/tar"/* "$work/dl"/f*
    socat -u TCP-LISTEN:46000,reuseaddr - | tar x -C "$work/tar" &
    receiver=$!
    sleep 0.2
    start=$(now)
    tar c -C "$work/src" . | socat -u - TCP:127.0.0.1:46000
    wait $receiver
    raw+=("$(ms "$start" "$(now)")")

    start=$(now)
    "$host" send-file --to 127.0.0.1:45000 --settings "$work/settings.ini" $plain "$work/src"/* > /dev/null
    lib+=("$(ms "$start" "$(now)")")
    got=$(find "$work/dl" -maxdepth 1 -name 'f*' | wc -l)
    [ "$got" -eq "$count" ] || { echo "run $run: $got of $count files arrived" >&2; exit 1; }
    echo "run $run: nearfield-host ${lib[-1]} ms, tar | socat ${raw[-1]} ms, ratio $(ratio "${lib[-1]}" "${raw[-1]}")"
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
mlib=$(median "${lib[@]}")
mraw=$(median "${raw[@]}")
echo "$count files of $size B${plain:+ in clear}: nearfield-host $mlib ms, tar | socat $mraw ms (medians of $runs), ratio $(ratio "$mlib" "$mraw")"
