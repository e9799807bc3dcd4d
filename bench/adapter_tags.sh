#!/usr/bin/env bash
# Tag reads per second of zrm20eip (Release) on a private loopback: one client polling 1, 10 and
# 50 tags, one Read Tag per tag against the reads packed in Multiple Service Packets, unconnected
# and over class 3 connections of 1416 and 500 bytes; then the longest packets the adapter
# takes, and what each holds its loop. Usage: bench/adapter_tags.sh [--rounds N, default 5]
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=5
if [[ ${1:-} == --rounds && ${2:-} =~ ^[1-9][0-9]*$ ]]; then
  rounds=$2
elif [[ $# -ne 0 ]]; then
  echo "usage: $0 [--rounds N]" >&2
  exit 2
fi
scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target zrm20eip enip_load >/dev/null
exec unshare --net --uts /bin/sh -c \
  "ip link set lo up && exec /usr/bin/python3 bench/adapter_tags.py build/release/adapter/runtime/zrm20eip build/release/bench/enip_load $rounds"
