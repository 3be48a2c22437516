#!/bin/sh
# component_bench.sh BUILD_DIR: builds the component test guests and runs
# the component benchmarks against them.
set -eu
build=${1:-build/release}
root=$(cd "$(dirname "$0")/.." && pwd)
fixtures="$build/component-fixtures"
"$root/tests/fixtures/component/build-fixtures" "$fixtures" >/dev/null
ZELM_COMPONENT_FIXTURES="$fixtures" exec "$build/bench-tools/zelm_component_bench"
