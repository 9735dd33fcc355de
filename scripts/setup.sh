#!/usr/bin/env bash
# Prepares a fresh machine: finds Python 3.13, makes .venv, installs what is
# missing (Debian packages with apt-get when root, PyPI packages into .venv)
# and builds the module. A second run with nothing changed does nothing.
# Usage: scripts/setup.sh [test]   ("test" also installs the test dependencies)
set -euo pipefail
cd "$(dirname "$0")/.."

DEBIAN_PACKAGES=(g++ cmake pkg-config nlohmann-json3-dev libpcre2-dev)
# The session tests start a throwaway PostgreSQL server of their own, and the
# terminal agent's tests drive it in a real terminal under tmux; without them
# (and not root) those tests are skipped, except in CI.
TEST_DEBIAN_PACKAGES=(postgresql tmux)

find_python() {
    if command -v python3.13 >/dev/null 2>&1 && python3.13 -c 'import venv' 2>/dev/null; then
        command -v python3.13
        return
    fi
    local root
    root=$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")
    local found
    found=$(ls -d "$root"/versions/3.13*/bin/python3.13 2>/dev/null | sort -V | tail -n 1 || true)
    if [ -n "$found" ]; then
        echo "$found"
        return
    fi
    echo "tallwick needs Python 3.13: install it (for example 'pyenv install 3.13') and run again" >&2
    exit 1
}

system_packages_missing() {
    local missing=()
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
    done
    echo "${missing[@]:-}"
}

# Usage: install_system_packages required|optional PACKAGE...
install_system_packages() {
    local need=$1
    shift
    local missing
    missing=$(system_packages_missing "$@")
    [ -z "$missing" ] && return
    if [ "$(id -u)" = 0 ]; then
        echo "installing Debian packages: $missing"
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing >/dev/null
    elif [ "$need" = required ]; then
        echo "missing Debian packages; install them with: sudo apt-get install $missing" >&2
        exit 1
    else
        echo "note: tests that need $missing are skipped; install with: sudo apt-get install $missing" >&2
    fi
}

# Runs "$@" only when the hash of the named files differs from the stamp.
stamp_differs() {
    local stamp=$1
    shift
    local digest
    digest=$(cat "$@" 2>/dev/null | sha256sum | cut -d' ' -f1)
    [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$digest" ] && return 1
    echo "$digest" >"$stamp.new"
    return 0
}

install_system_packages required "${DEBIAN_PACKAGES[@]}"
if [ "${1:-}" = test ]; then
    install_system_packages optional "${TEST_DEBIAN_PACKAGES[@]}"
fi
PYTHON=$(find_python)
[ -x .venv/bin/python ] || "$PYTHON" -m venv .venv
VENV_PY=.venv/bin/python

if stamp_differs .venv/.build-deps pyproject.toml scripts/setup.sh; then
    $VENV_PY -m pip install -q --upgrade pip
    $VENV_PY -m pip install -q "scikit-build-core>=0.10" "pybind11>=3.0" ninja
    mv .venv/.build-deps.new .venv/.build-deps
fi

# The demo starts a published MCP server from PyPI; the terminal agent draws its
# screen with rich and reads its prompt with prompt_toolkit (the module itself is
# installed without dependencies below, so they come from here).
if stamp_differs .venv/.demo-deps pyproject.toml scripts/setup.sh; then
    $VENV_PY -m pip install -q mcp-server-time "rich>=13" "prompt_toolkit>=3.0.36"
    mv .venv/.demo-deps.new .venv/.demo-deps
fi

# The module's own dependencies: function tools' arguments, rich schemas and typed
# answers go through pydantic, and docstrings through docstring_parser.
if stamp_differs .venv/.module-deps pyproject.toml scripts/setup.sh; then
    $VENV_PY -m pip install -q "pydantic>=2.7" "docstring_parser>=0.16"
    mv .venv/.module-deps.new .venv/.module-deps
fi

if [ "${1:-}" = test ] && stamp_differs .venv/.test-deps pyproject.toml scripts/setup.sh; then
    $VENV_PY -m pip install -q pytest hypothesis mcp mcp-server-time anthropic openai mypy "psycopg[binary]" \
        pydantic "authlib>=1.6"
    # Tracing tests: the OpenTelemetry SDK's in-memory exporter, its OTLP/HTTP
    # exporter, and the protobuf messages a test receiver decodes.
    $VENV_PY -m pip install -q opentelemetry-api opentelemetry-sdk opentelemetry-exporter-otlp-proto-http opentelemetry-proto
    mv .venv/.test-deps.new .venv/.test-deps
fi

# The TypeScript SDK's MCP servers are test peers too, and the MCP conformance
# suite tests the client: Node.js and npm from Debian when missing, the SDK and
# the suite from npm into .venv/node.
install_node_peers() {
    if ! command -v npm >/dev/null 2>&1; then
        if [ "$(id -u)" != 0 ]; then
            echo "missing Node.js and npm for the TypeScript SDK test peers; install them with: sudo apt-get install nodejs npm" >&2
            return 1
        fi
        echo "installing Debian packages: nodejs npm"
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq nodejs npm >/dev/null
    fi
    mkdir -p .venv/node
    # The MCP conformance suite needs a newer Node than Debian's: the one from
    # npm's "node" package runs it (.venv/node/node_modules/.bin/node).
    npm install --prefix .venv/node --no-audit --no-fund --silent "@modelcontextprotocol/sdk@^1.32" \
        "@modelcontextprotocol/conformance@0.1.16" "node@22"
}

if [ "${1:-}" = test ] && stamp_differs .venv/.node-deps scripts/setup.sh; then
    if install_node_peers; then mv .venv/.node-deps.new .venv/.node-deps; fi
fi

# Rebuild only when a source changed; the CMake build folder is kept, so a
# rebuild compiles only what changed.
mapfile -t sources < <(find src cmake tests/native python stubs CMakeLists.txt pyproject.toml -type f | sort)
if stamp_differs .venv/.module-build "${sources[@]}"; then
    echo "building tallwick..."
    $VENV_PY -m pip install -q --no-build-isolation --no-deps .
    mv .venv/.module-build.new .venv/.module-build
fi
