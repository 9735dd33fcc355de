#!/usr/bin/env bash
# Builds the module a second time with AddressSanitizer and UndefinedBehaviorSanitizer
# into build-asan/ and runs the test suite against that build; any report fails the run.
# The normal build in build/ and the module installed in .venv are left untouched.
# Usage: scripts/sanitize.sh [pytest arguments]
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh test
VENV_PY=$PWD/.venv/bin/python
BUILD_DIR=$PWD/build-asan
REPORT_DIR=$BUILD_DIR/reports

# Configuring is cheap and ninja compiles only what changed since the last run.
# -O1 keeps compilation quick and stacks readable; LTO would only slow the link.
cmake -S . -B "$BUILD_DIR" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
    -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF \
    -DTALLWICK_SANITIZE=ON \
    -DPython_EXECUTABLE="$VENV_PY" \
    -Dpybind11_DIR="$("$VENV_PY" -m pybind11 --cmakedir)" >/dev/null
cmake --build "$BUILD_DIR" --parallel 2

# The interpreter is not instrumented, so the runtimes must be loaded before it
# starts; the module then finds them already present.
ASAN_RUNTIME=$(g++ -print-file-name=libasan.so)
UBSAN_RUNTIME=$(g++ -print-file-name=libubsan.so)
for runtime in "$ASAN_RUNTIME" "$UBSAN_RUNTIME"; do
    [ -f "$runtime" ] || { echo "sanitizer runtime not found: $runtime" >&2; exit 1; }
done

rm -rf "$REPORT_DIR"
mkdir -p "$REPORT_DIR"

# AddressSanitizer reports go to files (one per process), so they never mix with
# what a tool captures from a child's standard error, and are judged after the run:
# the interpreter's own leftovers at exit are not counted, the module's leaks are.
# The UndefinedBehaviorSanitizer runtime ignores log_path when the AddressSanitizer
# runtime is loaded first (the two share the report-path entry point), so its
# reports are taken from the test process's standard error instead.
FRAME_FORMAT="'    #%n %p %F %S <%m>'"
export LD_PRELOAD="$ASAN_RUNTIME:$UBSAN_RUNTIME"
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:exitcode=86:check_initialization_order=1:strict_init_order=1:log_path=$REPORT_DIR/asan:stack_trace_format=$FRAME_FORMAT"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
# Python objects come from malloc too, so a stale reference to one is caught.
export PYTHONMALLOC=malloc
export PYTHONPATH="$BUILD_DIR${PYTHONPATH:+:$PYTHONPATH}"
export TALLWICK_SANITIZED=1

started=$SECONDS
{ "$VENV_PY" scripts/sanitized_pytest.py "$BUILD_DIR" "$REPORT_DIR" "$@" 2>&1 1>&3 3>&- |
    tee "$REPORT_DIR/stderr.log" >&2 3>&-; } 3>&1 || true
unset LD_PRELOAD ASAN_OPTIONS UBSAN_OPTIONS PYTHONMALLOC
echo "sanitized test run took $((SECONDS - started)) s"

status=0
"$VENV_PY" scripts/sanitizer_reports.py "$REPORT_DIR" || status=1
if [ ! -f "$REPORT_DIR/pytest.rc" ]; then
    echo "sanitized test run ended before pytest finished" >&2
    status=1
elif [ "$(cat "$REPORT_DIR/pytest.rc")" != 0 ]; then
    echo "sanitized test run failed (pytest status $(cat "$REPORT_DIR/pytest.rc"))" >&2
    status=1
fi
exit $status
