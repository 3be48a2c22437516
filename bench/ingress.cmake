# Transport compression cost per MB (net/codec, the ingress encoder).
zelm_bench(ingress_bench
  SOURCES ingress_bench.cpp
  LINKS zelm::net_codec
)
