# WebAssembly engine: load and instantiation cost. The compute kernels
# (bench/wasm/*.c) are compiled and timed by bench/wasm_bench.sh.
zelm_bench(zelm_wasm_bench
  SOURCES wasm_bench.cpp
  LINKS zelm::wasm_core
)
