#!/usr/bin/env bash
# A soak of zrm20eip (Release) on a private loopback: mixed traffic from several clients for the
# given time, the daemon's memory and descriptors at start and end, and the requests that went
# unanswered. Not part of ./test. Usage: bench/adapter_soak.sh [seconds, default 600]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
if ! [[ $seconds =~ ^[0-9]+$ ]]; then
  echo "usage: $0 [seconds]" >&2
  exit 2
fi
scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target zrm20eip >/dev/null
exec unshare --net --uts /bin/sh -c \
  "ip link set lo up && exec /usr/bin/python3 bench/adapter_soak.py build/release/adapter/runtime/zrm20eip $seconds"
