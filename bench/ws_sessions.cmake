# The far end and the load generator of bench/ws_sessions.sh: a Beast echo
# and fake model upstream, and WebSocket and HTTP load.
zelm_bench(ws_peer
  SOURCES ws_peer.cpp
  LINKS zelm::net_server
)
