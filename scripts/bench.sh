#!/usr/bin/env bash
# Sets up (if needed) and runs the benchmarks side by side.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test
# The search benchmarks compare against ripgrep and use git for the project tree;
# the sandbox's against bubblewrap.
missing=()
command -v rg >/dev/null 2>&1 || missing+=(ripgrep)
command -v git >/dev/null 2>&1 || missing+=(git)
command -v bwrap >/dev/null 2>&1 || missing+=(bubblewrap)
if [ "${#missing[@]}" -gt 0 ]; then
    if [ "$(id -u)" = 0 ]; then
        echo "installing Debian packages: ${missing[*]}"
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
    else
        echo "the search and sandbox benchmarks need: sudo apt-get install ${missing[*]}" >&2
    fi
fi
exec .venv/bin/python bench/run.py "$@"
