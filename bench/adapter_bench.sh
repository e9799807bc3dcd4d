#!/usr/bin/env bash
# Figures for zrm20eip (Release) on a private loopback: latency and request rate (Python client
# and the C++ load client enip_load), idle memory, idle CPU and wakeups.
# Usage: bench/adapter_bench.sh [idle-seconds, default 30]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target zrm20eip enip_load >/dev/null
exec unshare --net --uts /bin/sh -c \
  "ip link set lo up && exec /usr/bin/python3 bench/adapter_bench.py build/release/adapter/runtime/zrm20eip build/release/bench/enip_load ${1:-30}"
