#!/usr/bin/env bash
# I/O production timing of zrm20eip (Release) between two network namespaces over a veth pair.
# Usage: bench/adapter_io_rpi.sh [--fifo] (as root; about a minute and a half)
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release --target zrm20eip >/dev/null
exec unshare --net --uts /bin/sh -c \
  "ip link set lo up && exec /usr/bin/python3 bench/adapter_io_rpi.py build/release/adapter/runtime/zrm20eip $*"
