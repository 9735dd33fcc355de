#!/usr/bin/env bash
# Sets up (if needed) and runs the demo agent.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
exec .venv/bin/python examples/demo_agent.py "$@"
