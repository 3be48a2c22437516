#!/bin/sh
# wasm_bench.sh BUILD_DIR: times the WebAssembly engine on compute kernels.
#
# Each kernel in bench/wasm/*.c is compiled at bench time for wasm32 with
# clang-14 (-O2, bulk memory) and for the host; the same .wasm runs in
# zelm-wasm-run (with its compiled tier, and with the interpreter alone:
# ZELM_WASM_JIT=0), in wabt's wasm-interp and, when node is installed, in
# its baseline compiler alone (node --liftoff --no-wasm-tier-up, the call
# alone: bench/wasm_liftoff.cjs). Prints one row per kernel (CPU time of the
# whole process, best of 3 runs; wasm-interp runs once) with the ratios
# wabt/zelm, interp/native, zelm/native, liftoff/native and zelm/liftoff,
# then the geometric means of interp/native, zelm/native and
# liftoff/native.
#
# Then a large generated module (LARGE_FUNCS functions, default 60000, some
# tens of megabytes): its load time and the peak resident memory of loading
# and running it.
set -eu

bench=wasm_bench
build=${1:-build/release}
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib.sh"
run=$(bench_binary "$build" zelm-wasm-run) || bench_fail "zelm-wasm-run not found in $build/bin or build/bin"
bench_need clang-14 wasm-interp wat2wasm

work="$build/wasm-bench"
mkdir -p "$work"
# The kernels run for seconds; the tool's default deadline is for untrusted files.
zelm="$run --fuel=none --deadline-ms=none --max-memory-mib=4096"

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

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) b = 1; printf "%.2f", a / b }'; }

printf '%-9s %10s %10s %10s %10s %10s %10s %13s %12s %15s %13s\n' kernel native_ms zelm_ms interp_ms wabt_ms \
  liftoff_ms wabt/zelm interp/native zelm/native liftoff/native zelm/liftoff
status=0
logs=0
ilogs=0
llogs=0
count=0
for src in "$root"/bench/wasm/*.c; do
  name=$(basename "$src" .c)
  if [ -n "${KERNELS:-}" ] && ! echo " $KERNELS " | grep -q " $name "; then continue; fi
  clang-14 --target=wasm32 -nostdlib -O2 -mbulk-memory -Wl,--no-entry -Wl,--export-all -o "$work/$name.wasm" "$src"
  clang-14 -O2 -o "$work/$name.native" "$src" -lm
  want=$("$work/$name.native")
  got=$($zelm "$work/$name.wasm" run)
  if [ "$got" != "$want" ]; then
    echo "wasm_bench: $name: zelm-wasm-run printed $got, native printed $want" >&2
    status=1
  fi
  native=$(best_ms 3 "$work/$name.native")
  zelm_ms=$(best_ms 3 $zelm "$work/$name.wasm" run)
  interp_ms=$(best_ms 3 env ZELM_WASM_JIT=0 $zelm "$work/$name.wasm" run)
  if [ -n "${NO_WABT:-}" ]; then wabt=0; else wabt=$(best_ms 1 wasm-interp "$work/$name.wasm" --run-all-exports); fi
  liftoff=0
  if command -v node >/dev/null 2>&1; then
    node --liftoff --no-wasm-tier-up "$root/bench/wasm_liftoff.cjs" "$work/$name.wasm" 3 > "$work/liftoff.txt"
    if [ "$(head -n 1 "$work/liftoff.txt")" != "$want" ]; then
      echo "wasm_bench: $name: node printed $(head -n 1 "$work/liftoff.txt"), native printed $want" >&2
      status=1
    fi
    liftoff=$(tail -n 1 "$work/liftoff.txt")
  fi
  r=$(ratio "$zelm_ms" "$native")
  ir=$(ratio "$interp_ms" "$native")
  lr=$(ratio "$liftoff" "$native")
  printf '%-9s %10s %10s %10s %10s %10s %10s %13s %12s %15s %13s\n' "$name" "$native" "$zelm_ms" "$interp_ms" "$wabt" \
    "$liftoff" "$(ratio "$wabt" "$zelm_ms")" "$ir" "$r" "$lr" "$(ratio "$zelm_ms" "$liftoff")"
  # How the kernel's functions run: every one should be compiled.
  echo "          $($zelm --tiers "$work/$name.wasm" none 2>&1 | head -n 1)"
  logs=$(awk -v s="$logs" -v r="$r" 'BEGIN { printf "%.6f", s + log(r) }')
  ilogs=$(awk -v s="$ilogs" -v r="$ir" 'BEGIN { printf "%.6f", s + log(r) }')
  if [ "$liftoff" -gt 0 ]; then llogs=$(awk -v s="$llogs" -v r="$lr" 'BEGIN { printf "%.6f", s + log(r) }'); fi
  count=$((count + 1))
done
if [ "$count" -gt 0 ]; then
  printf '%-9s %79s %12s %15s\n' geomean "$(awk -v s="$ilogs" -v n="$count" 'BEGIN { printf "%.2f", exp(s / n) }')" \
    "$(awk -v s="$logs" -v n="$count" 'BEGIN { printf "%.2f", exp(s / n) }')" \
    "$(awk -v s="$llogs" -v n="$count" 'BEGIN { printf "%.2f", exp(s / n) }')"
fi

# The large module: LARGE_FUNCS functions, each with a loop, a branch
# table, memory traffic and a call to its neighbour, plus a 4 MiB data
# segment; `run` calls every 97th.
funcs=${LARGE_FUNCS:-60000}
large="$work/large-$funcs"
if [ ! -f "$large.wasm" ]; then
  awk -v n="$funcs" 'BEGIN {
    print "(module (memory 128)";
    for (i = 0; i < n; i++) {
      printf "(func $f%d (param i32 i32) (result i32) (local i32 i32)\n", i;
      printf "  (local.set 2 (i32.add (i32.mul (local.get 0) (i32.const %d)) (local.get 1)))\n", 2 * i + 1;
      printf "  (local.set 3 (i32.xor (local.get 1) (i32.shr_u (local.get 0) (i32.const %d))))\n", i % 13 + 1;
      printf "  (block (loop (br_if 1 (i32.ge_u (local.get 3) (i32.and (local.get 0) (i32.const 7))))\n";
      printf "    (local.set 2 (i32.add (i32.mul (local.get 2) (i32.const 31)) (local.get 3)))\n";
      printf "    (i32.store (i32.and (local.get 2) (i32.const 65532)) (local.get 3))\n";
      printf "    (local.set 3 (i32.add (local.get 3) (i32.const 1))) (br 0)))\n";
      printf "  (block (block (block (br_table 0 1 2 (i32.and (local.get 2) (i32.const 3))))\n";
      printf "    (local.set 2 (i32.add (local.get 2) (i32.const %d))))\n", i;
      printf "    (local.set 3 (i32.load (i32.and (local.get 3) (i32.const 65532)))))\n";
      if (i > 0) printf "  (if (i32.eq (i32.and (local.get 2) (i32.const 255)) (i32.const %d)) (then (local.set 2 (call $f%d (local.get 3) (local.get 2)))))\n", i % 256, i - 1;
      print "  (i32.xor (local.get 2) (local.get 3)))";
    }
    print "(func (export \"run\") (result i32) (local i32)";
    for (i = 0; i < n; i += 97) printf "  (local.set 0 (i32.add (local.get 0) (call $f%d (local.get 0) (i32.const %d))))\n", i, i;
    print "  (local.get 0))";
    printf "(data (i32.const 65536) \"";
    for (i = 0; i < 4096; i++) { for (j = 0; j < 64; j++) printf "\\%02x", (i * 64 + j) * 37 % 256; }
    print "\"))";
  }' > "$large.wat"
  wat2wasm "$large.wat" -o "$large.wasm"
  rm -f "$large.wat"
fi
bytes=$(wc -c < "$large.wasm")
if [ -x /usr/bin/time ]; then
  for tier in compiled interpreted; do
    jit=1
    if [ "$tier" = interpreted ]; then jit=0; fi
    ZELM_WASM_JIT=$jit /usr/bin/time -f '%e %M' -o "$work/time.txt" $zelm "$large.wasm" run >/dev/null
    read -r secs kib < "$work/time.txt"
    printf 'large module (%s): %d functions, %d bytes; load and run %s s, peak resident %d KiB (%.1f x the module)\n' \
      "$tier" "$funcs" "$bytes" "$secs" "$kib" "$(awk -v k="$kib" -v b="$bytes" 'BEGIN { printf "%.1f", k * 1024 / b }')"
  done
fi

# The two shapes built to make compiling slow, about 10 MB each: a
# thousand values left on the operand stack, then two-byte blocks (or
# local.tee) repeated to the end of one function. Load time (zelm-wasm-run
# loads, then finds no export `none`) and peak resident memory per tier;
# the compiled tier must stay near the interpreter (it gives such bodies up
# after a bounded amount of work).
for shape in blocks tees; do
  hostile="$work/hostile-$shape.wasm"
  if [ ! -f "$hostile" ]; then
    python3 - "$shape" "$hostile" <<'EOT'
import sys
shape, out = sys.argv[1], sys.argv[2]
def leb(n):
    b = bytearray()
    while True:
        c = n & 0x7f
        n >>= 7
        b.append(c | (0x80 if n else 0))
        if not n:
            return bytes(b)
run = 3_300_000 if shape == "blocks" else 5_000_000
body = b"\x00" + b"\x41\x01" * 1020
if shape == "blocks":
    body += b"\x02\x40\x0b" * run + b"\x1a" * 1020
else:
    body += b"\x41\x07" + b"\x22\x00" * run + b"\x1a" * 1021
body = b"\x01\x01\x7f" + body[1:] + b"\x0b"  # one i32 local
def section(i, content):
    return bytes([i]) + leb(len(content)) + content
mod = b"\x00asm\x01\x00\x00\x00"
mod += section(1, b"\x01\x60\x00\x00")
mod += section(3, b"\x01\x00")
mod += section(10, b"\x01" + leb(len(body)) + body)
open(out, "wb").write(mod)
EOT
  fi
  bytes=$(wc -c < "$hostile")
  if [ -x /usr/bin/time ]; then
    for tier in compiled interpreted; do
      jit=1
      if [ "$tier" = interpreted ]; then jit=0; fi
      ZELM_WASM_JIT=$jit /usr/bin/time -f '%U %S %M' -o "$work/time.txt" $zelm "$hostile" none >/dev/null 2>&1 || true
      # The last line: the tool's exit status comes first.
      read -r user sys kib <<EOT
$(tail -n 1 "$work/time.txt")
EOT
      printf 'hostile %s (%s): %d bytes; load %.2f s CPU, peak resident %d KiB\n' \
        "$shape" "$tier" "$bytes" "$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')" "$kib"
    done
  fi
done
exit $status
