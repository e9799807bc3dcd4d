#!/usr/bin/env bash
# Reports the agent's footprint as figures (no pass/fail):
#   - stripped size of Tarnwick, Release and -Os (MinSizeRel), native and for armhf when the
#     cross toolchain is installed (./test --armhf installs it);
#   - the time of a full build of everything from a clean tree (ccache off);
#   - idle memory after start-up, before any cloud connection: VmRSS, Pss and RssAnon.
# Usage: bench/agent_footprint.sh [--no-clean-build]
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d /tmp/tarnwick-bench.XXXXXX)
agent_pid=""
cleanup() {
  [[ -n "$agent_pid" ]] && kill "$agent_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

scripts/deps.sh

size_of() {  # build dir, strip program
  local bin=$1/agent/main/Tarnwick
  "$2" -o "$work/stripped" "$bin"
  stat -c %s "$work/stripped"
}

echo "== stripped size of Tarnwick (bytes)"
for preset in release minsize; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" --target Tarnwick >/dev/null
  printf '  %-8s x86_64 %9d\n' "$preset" "$(size_of "build/$preset" strip)"
done
if command -v arm-linux-gnueabihf-g++ >/dev/null; then
  for type in Release MinSizeRel; do
    dir=build/bench-armhf-$type
    cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake \
      -DCMAKE_BUILD_TYPE=$type -DZRM_TESTS=OFF >/dev/null
    cmake --build "$dir" --target Tarnwick >/dev/null
    printf '  %-10s armhf %9d\n' "$type" "$(size_of "$dir" arm-linux-gnueabihf-strip)"
  done
fi

if [[ "${1:-}" != "--no-clean-build" ]]; then
  echo "== full build from a clean tree, Release, everything, ccache off, $(nproc) cores"
  start=$(date +%s.%N)
  CCACHE_DISABLE=1 cmake -S . -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  CCACHE_DISABLE=1 cmake --build "$work/build" >/dev/null
  end=$(date +%s.%N)
  awk -v s="$start" -v e="$end" 'BEGIN { printf "  %.0f s\n", e - s }'
fi

echo "== idle memory after start-up (Release, no cloud connection)"
root=$work/device
cp -r sim/device "$root"
mkdir -p "$root/var/run" "$root/velm/bin" "$root/etc"
: >"$root/etc/ca.pem"
DEVICE_ROOT=$root build/release/agent/main/Tarnwick --logstdout --sn BENCH-1 \
  --db "$root/velm/etc/config.cfg" --url wss://127.0.0.1:9/ws --cert "$root/etc/ca.pem" \
  >"$work/agent.out" 2>&1 &
agent_pid=$!
for _ in $(seq 50); do
  [[ -S "$root/var/run/agent.sock" ]] && break
  sleep 0.1
done
curl -s --unix-socket "$root/var/run/agent.sock" http://localhost/status >/dev/null
sleep 2
grep -E '^(VmRSS|RssAnon|RssFile|Threads):' "/proc/$agent_pid/status" | sed 's/^/  /'
grep -E '^Pss:' "/proc/$agent_pid/smaps_rollup" | sed 's/^/  /'
