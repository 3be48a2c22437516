#!/bin/sh
# wasm_bench.sh BUILD_DIR: times the WebAssembly engine on compute kernels.
#
# Each kernel in bench/wasm/*.c is compiled at bench time for wasm32 with
# clang-14 and for the host; the same .wasm runs in zelm-wasm-run and in
# wabt's wasm-interp. Prints one row per kernel (CPU time of the whole
# process, best of 3 runs; wasm-interp runs once) with the ratios wabt/zelm
# and zelm/native.
set -eu

build=${1:-build/release}
root=$(cd "$(dirname "$0")/.." && pwd)
run=""
for candidate in "$root/build/bin/zelm-wasm-run" "$build/bin/zelm-wasm-run"; do
  if [ -x "$candidate" ]; then run=$candidate; break; fi
done
if [ -z "$run" ]; then
  echo "wasm_bench: zelm-wasm-run not found in build/bin or $build/bin" >&2
  exit 1
fi
for tool in clang-14 wasm-interp; do
  command -v "$tool" >/dev/null || { echo "wasm_bench: $tool is missing (scripts/install-deps)" >&2; exit 1; }
done

work="$build/wasm-bench"
mkdir -p "$work"

# best_ms RUNS CMD...: the least CPU time (user + system) of RUNS runs, in
# milliseconds. CPU time rather than wall time, so a busy machine distorts
# the figures less; without /usr/bin/time (Debian package `time`), wall time.
best_ms() {
  runs=$1
  shift
  best=""
  i=0
  while [ "$i" -lt "$runs" ]; do
    i=$((i + 1))
    if [ -x /usr/bin/time ]; then
      /usr/bin/time -f '%U %S' -o "$work/time.txt" "$@" >/dev/null 2>&1
      ms=$(awk '{ printf "%d", ($1 + $2) * 1000 }' "$work/time.txt")
    else
      start=$(date +%s%N)
      "$@" >/dev/null 2>&1
      ms=$((($(date +%s%N) - start) / 1000000))
    fi
    if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
  done
  echo "$best"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) b = 1; printf "%.1f", a / b }'; }

printf '%-8s %10s %10s %10s %10s %12s\n' kernel native_ms zelm_ms wabt_ms wabt/zelm zelm/native
status=0
for src in "$root"/bench/wasm/*.c; do
  name=$(basename "$src" .c)
  clang-14 --target=wasm32 -nostdlib -O2 -Wl,--no-entry -Wl,--export-all -o "$work/$name.wasm" "$src"
  clang-14 -O2 -o "$work/$name.native" "$src"
  want=$("$work/$name.native")
  got=$("$run" "$work/$name.wasm" run)
  if [ "$got" != "$want" ]; then
    echo "wasm_bench: $name: zelm-wasm-run printed $got, native printed $want" >&2
    status=1
  fi
  native=$(best_ms 3 "$work/$name.native")
  zelm=$(best_ms 3 "$run" "$work/$name.wasm" run)
  wabt=$(best_ms 1 wasm-interp "$work/$name.wasm" --run-all-exports)
  printf '%-8s %10s %10s %10s %10s %12s\n' "$name" "$native" "$zelm" "$wabt" "$(ratio "$wabt" "$zelm")" \
    "$(ratio "$zelm" "$native")"
done
exit $status
