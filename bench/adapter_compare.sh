#!/usr/bin/env bash
# The explicit request path of two (or more) zrm20eip builds side by side, alternating, on a
# private loopback: p50 and requests/s of enip_load over 1 and 8 sessions.
# Usage: bench/adapter_compare.sh [--rounds N] BINARY...
#   e.g. git worktree add /tmp/old <rev> && (cd /tmp/old && cmake --preset release &&
#        cmake --build --preset release --target zrm20eip)
#        bench/adapter_compare.sh /tmp/old/build/release/adapter/runtime/zrm20eip \
#                                 build/release/adapter/runtime/zrm20eip
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=5
if [[ ${1:-} == --rounds ]]; then
  rounds=$2
  shift 2
fi
[[ $# -ge 1 ]] || { echo "usage: $0 [--rounds N] BINARY..." >&2; exit 2; }
cmake --preset release >/dev/null
cmake --build --preset release --target enip_load >/dev/null
exec unshare --net --uts /bin/sh -c 'ip link set lo up && exec /usr/bin/python3 "$@"' sh \
  bench/adapter_compare.py build/release/bench/enip_load "$rounds" "$@"
