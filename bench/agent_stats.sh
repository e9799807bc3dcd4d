#!/usr/bin/env bash
# Figures for the statistics answer (Release): building one "StatsNotify" payload from fixed
# sources and from the sandbox device's tools, and "GetStats" requests answered per second over
# TLS on loopback against the cloud simulator. No pass/fail.
# Usage: bench/agent_stats.sh [requests, default 200]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target stats_bench >/dev/null
root=$(mktemp -d /tmp/tarnwick-stats-bench.XXXXXX)
trap 'rm -rf "$root"' EXIT
cp -r sim/device/. "$root"
mkdir -p "$root/velm/bin"
DEVICE_ROOT=$root build/release/bench/stats_bench --benchmark_min_time=2 "${1:-200}"
