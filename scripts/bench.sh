#!/usr/bin/env bash
# Sets up (if needed) and runs the benchmarks side by side.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test
exec .venv/bin/python bench/run.py "$@"
