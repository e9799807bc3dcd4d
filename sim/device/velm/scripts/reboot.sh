#!/bin/sh
# Stand-in for the device's reboot script: records the call instead of restarting anything.
root="${DEVICE_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}"
mkdir -p "$root/velm/logs"
echo "reboot $(date -u +%Y-%m-%dT%H:%M:%SZ)" >> "$root/velm/logs/reboot.calls"
