#!/usr/bin/env bash
# The one list of system packages the project needs. Idempotent: installs only what is
# missing, so ./run and ./test call it every time.
#   scripts/deps.sh          packages for the native build, the tests and the tools
#   scripts/deps.sh --armhf  also the cross compiler, qemu and the armhf libraries
#   scripts/deps.sh --bench  also what only the benchmark scripts use (their plots)
set -euo pipefail

armhf=false
bench=false
for arg in "$@"; do
  case "$arg" in
  --armhf) armhf=true ;;
  --bench) bench=true ;;
  *) echo "deps: unknown option $arg" >&2; exit 2 ;;
  esac
done

native=(
  build-essential cmake ninja-build pkg-config ccache git
  clang-format clang-tidy clang libclang-rt-14-dev
  libboost1.81-dev libboost-url1.81-dev libssl-dev nlohmann-json3-dev
  libre2-dev libinih-dev libcli11-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 curl iproute2 util-linux procps openssl
  tshark iputils-ping wget
  python3-websockets
  softether-vpnbridge softether-vpncmd softether-vpnserver
  systemd dpkg-dev file lintian
)

# Libraries the cross build links against, through Debian multiarch.
armhf_libs=(
  libboost1.81-dev libboost-url1.81-dev libssl-dev libre2-dev libinih-dev
  libgtest-dev libgmock-dev
)
# pkgconf:armhf brings arm-linux-gnueabihf-pkg-config.
armhf_tools=(g++-arm-linux-gnueabihf qemu-user pkgconf:armhf)

# Only for the benchmarks: bench/fleet.sh draws its figures with matplotlib. python3-munkres
# meets a dependency of matplotlib's font tools that apt would otherwise meet with SciPy, whose
# compiler wants the Boost headers of another version than ours (they conflict).
bench_only=(python3-matplotlib python3-munkres)

want=("${native[@]}")
# The npm test peers need Node.js and npm. A machine that already has them (from another
# source) keeps its own: Debian's npm would pull Debian's nodejs over it.
command -v node >/dev/null || want+=(nodejs)
command -v npm >/dev/null || want+=(npm)
if $bench; then
  want+=("${bench_only[@]}")
fi
if $armhf; then
  want+=("${armhf_tools[@]}")
  for p in "${armhf_libs[@]}"; do
    want+=("$p:armhf" "$p:amd64")
  done
fi

sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo"

native_arch=$(dpkg --print-architecture)
installed() {
  # A bare name means the native package once armhf copies exist; arch-all packages have
  # no qualified name.
  local p=$1
  [[ "$p" == *:* ]] || p="$p:$native_arch"
  [[ $(dpkg-query -W -f='${Status}' "$p" 2>/dev/null) == "install ok installed" ]] ||
    [[ $(dpkg-query -W -f='${Status}' "$1" 2>/dev/null) == "install ok installed" ]]
}
missing=()
for p in "${want[@]}"; do
  installed "$p" || missing+=("$p")
done

# Test peers from the npm registry, pinned by the committed package-lock.
peers() {
  local dir
  dir="$(dirname "$0")/../tests/peers"
  if [[ ! -d "$dir/node_modules" || "$dir/package-lock.json" -nt "$dir/node_modules" ]]; then
    echo "deps: installing the npm test peers" >&2
    npm ci --prefix "$dir" --no-audit --no-fund >/dev/null
    touch "$dir/node_modules"
  fi
}

if [[ ${#missing[@]} -eq 0 ]]; then
  peers
  exit 0
fi

if $armhf && ! dpkg --print-foreign-architectures | grep -qx armhf; then
  $sudo dpkg --add-architecture armhf
fi
echo "deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
# Multi-Arch "same" packages must carry one version on both architectures, so both are
# named and upgraded together.
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
peers
