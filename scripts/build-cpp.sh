#!/usr/bin/env bash
# Configures and builds the C++ libraries, tests and benchmarks into build/<name>.
# Usage: scripts/build-cpp.sh [release|asan]
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}
case "$kind" in
  release) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DZANDREL_BUILD_BENCH=ON) ;;
  asan) flags=(-DCMAKE_BUILD_TYPE=Debug -DZANDREL_SANITIZE=ON) ;;
  *) echo "unknown build kind: $kind" >&2; exit 2 ;;
esac
cmake -S . -B "build/$kind" -G Ninja -DZANDREL_WERROR=ON \
  -DPython3_EXECUTABLE="$PWD/.venv/bin/python" "${flags[@]}" >/dev/null
cmake --build "build/$kind"
