# WebAssembly components: canonical ABI lift and lower costs and the
# instantiate-and-call time of a connector-shaped component. The guests are
# built at bench time, so the binary is run by bench/component_bench.sh
# (not from bench-bin).
zelm_bench(zelm_component_bench
  SOURCES component_bench.cpp
  LINKS zelm::wasm_component
)
if(TARGET zelm_component_bench)
  set_target_properties(zelm_component_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench-tools")
endif()
