#!/usr/bin/env bash
# Sets everything up and runs a short session of the engine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
.venv/bin/python -m pip install -q .
.venv/bin/python tests/python/main_job.py
