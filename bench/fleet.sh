#!/usr/bin/env bash
# A fleet of N agents (Release) against the cloud simulator, whose service goes away (every
# link reset, connections refused) and comes back on the same port. Reports how long until
# every agent has registered again, the connection attempts per second after the return (peak
# and median), the fleet's total RSS and threads, and any agent that did not come back, with
# the retry spread off ([Connection] RetrySpread = 0) and at its default; draws the attempts
# per second of both runs in bench/out/fleet-N.png. Everything runs in a network namespace of
# its own, on loopback. See bench/fleet.py.
# Usage: bench/fleet.sh [N (200)] [seconds the service is away (25)]
set -euo pipefail
cd "$(dirname "$0")/.."
n=${1:-200}
down=${2:-25}

scripts/deps.sh --bench
cmake --preset release >/dev/null
cmake --build --preset release -j2 --target Tarnwick >/dev/null

# Each agent holds a few descriptors, the simulator one per agent and per control client.
ulimit -n "$(ulimit -Hn)"
exec unshare --net /bin/sh -c "ip link set lo up && exec /usr/bin/python3 bench/fleet.py \
  --binary build/release/agent/main/Tarnwick -n $n --down $down --out bench/out"
