#!/bin/sh
# wasi_bench.sh BUILD_DIR: builds the C test guests and the JavaScript
# component, then runs the WASI and wasi:http benchmarks against them.
set -eu
build=${1:-build/release}
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tests/fixtures/component/build-fixtures" "$build/component-fixtures" >/dev/null
"$root/tests/fixtures/componentize-js/build-fixtures" "$build/js-fixtures" >/dev/null
ZELM_COMPONENT_FIXTURES="$build/component-fixtures" ZELM_JS_FIXTURES="$build/js-fixtures" \
  exec "$build/bench-tools/zelm_wasi_bench"
