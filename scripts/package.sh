#!/usr/bin/env bash
# Builds every Debian package from this tree and checks each with lintian:
#   amd64 (preset deb, this machine) and armhf (preset deb-armhf, the gateway's cross build),
#   into build/packages/. See docs/packaging.md.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh --armhf
# Reproducible: every time that goes into the builds (the agent's BuildTime, the changelog's
# date) and into the packages' files is the last commit's.
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
export SOURCE_DATE_EPOCH
out=build/packages
rm -rf "$out"
mkdir -p "$out"
for preset in deb deb-armhf; do
  echo "package: building the $preset preset" >&2
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$(nproc)"
  rm -rf "build/$preset/packages"
  cpack --config "build/$preset/CPackConfig.cmake" -B "$PWD/build/$preset/packages" >/dev/null
  for deb in "build/$preset/packages/"*.deb; do
    name=$(basename "$deb")
    if [[ -e $out/$name ]]; then
      # The architecture-independent package comes out of both builds, byte for byte the same.
      if ! cmp -s "$deb" "$out/$name"; then
        echo "package: $name differs between the builds" >&2
        exit 1
      fi
    else
      cp "$deb" "$out/"
    fi
  done
done

# Every tag lintian still reports is overridden inside its package, with the reason (and the
# same reason in docs/packaging.md); anything else fails the build.
echo "package: lintian" >&2
status=0
for deb in "$out"/*.deb; do
  lintian --fail-on error,warning,info --display-info "$deb" || status=1
done
if [[ $status -ne 0 ]]; then
  echo "package: lintian reports tags that are not explained (docs/packaging.md)" >&2
  exit 1
fi
ls -l "$out"
