#!/usr/bin/env bash
# Sets everything up and runs every test: the C++ tests (with the MLS and SFrame vectors)
# and the Python tests against the installed module.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build-cpp.sh release
ctest --test-dir build/release --output-on-failure -j "$(nproc)"
.venv/bin/python -m pip install -q .
cd tests/python && ../../.venv/bin/python -m pytest -q
