#!/usr/bin/env bash
# Installs every system and Python dependency of the build, the tests and the benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(build-essential g++ cmake ninja-build pkg-config python3-dev
  libssl-dev libopus-dev libopenh264-dev libasio-dev libfmt-dev
  libgtest-dev libbenchmark-dev nlohmann-json3-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}"
fi

if [ ! -x .venv/bin/python ]; then
  python3 -m venv .venv
fi
.venv/bin/python -m pip install -q --upgrade pip
.venv/bin/python -m pip install -q scikit-build-core pytest numpy
