#!/bin/sh
# Regenerates node-ssdp.jsonl: installs node-ssdp with npm into a temporary folder and runs the
# capture inside a private network namespace whose only link is a veth pair of its own, so nothing
# reaches a real network. Usage: tests/discover/data/capture-node-ssdp.sh
set -eu
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$here/capture-node-ssdp.js" "$work/"
(cd "$work" && npm init -y >/dev/null && npm install --silent node-ssdp@4.0.1 >/dev/null)
unshare -rn sh -c "
    ip link set lo up &&
    ip link add ssdp0 type veth peer name ssdp1 &&
    ip link set ssdp1 up &&
    ip addr add 10.77.0.1/24 dev ssdp0 &&
    ip link set ssdp0 multicast on up &&
    ip route add 224.0.0.0/4 dev ssdp0 &&
    cd '$work' && node capture-node-ssdp.js 10.77.0.1" >"$here/node-ssdp.jsonl"
