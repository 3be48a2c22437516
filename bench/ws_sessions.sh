#!/bin/sh
# ws_sessions.sh [BUILD_DIR]: WebSocket stream sessions beside their direct
# counterparts, each pair in one run.
#
# One ws_peer (bench/ws_peer.cpp, on Beast directly) is both the fake model
# upstream (any HTTP request: 200 with a small chat-completion body) and the
# WebSocket echo the hub bridges to. ws_peer also makes the load. Measured:
#   1. the inference session (/v1/stream/chat: every message a model call
#      through the per-message pipeline) beside POST /v1/infer/chat with the
#      same body, and the upstream called directly: answers per second at
#      64 connections, and p50 at 64 and at 1 connection (the added p50 is
#      the hub's p50 less the direct call's);
#   2. the bridge (/v1/stream/echo-up) relaying 64 KiB messages beside a
#      direct WebSocket to the same echo: MB/s, Binary (not UTF-8, relayed
#      as it is) and Text (each message through the bridge's guards);
#   3. 1 MiB and 32 MiB Binary messages through the bridge beside the direct
#      echo: MB/s.
# The vault has two tier-one rules in block mode and the audit chain is
# durable, as in production. Prints a table and the ratios; nothing is
# asserted. Build first:
#   cmake --build build/release --target zelm-hub ws_peer
# Settings: WS_BENCH_SECONDS (each run, default 5), CONNS (default 64);
# AUDIT_DIR=DIR puts the audit store in DIR (on a tmpfs such as /dev/shm its
# disk syncs cost nothing: the bridge awaits one durable append per message,
# which on a busy disk is most of its time).
set -eu

bench=ws_sessions
build=${1:-build/release}
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib.sh"
hub=$(bench_binary "$build" zelm-hub) || bench_fail "zelm-hub not found"
peer="$build/bench-bin/ws_peer"
[ -x "$peer" ] || bench_fail "$peer not found (build ws_peer)"
seconds=${WS_BENCH_SECONDS:-5}
conns=${CONNS:-64}

work=$(mktemp -d)
audit_dir=$work/hub/data
if [ -n "${AUDIT_DIR:-}" ]; then audit_dir=$(mktemp -d "$AUDIT_DIR/zelm-ws-bench.XXXXXX"); fi
hub_pid=""
peer_pid=""
cleanup() {
  [ -n "$hub_pid" ] && kill "$hub_pid" 2>/dev/null && wait "$hub_pid" 2>/dev/null || true
  [ -n "$peer_pid" ] && kill "$peer_pid" 2>/dev/null && wait "$peer_pid" 2>/dev/null || true
  rm -rf "$work"
  [ -n "${AUDIT_DIR:-}" ] && rm -rf "$audit_dir"
  true
}
trap cleanup EXIT INT TERM

"$peer" serve 4 > "$work/peer.out" &
peer_pid=$!
peer_port() { port=$(sed -n 's/^PORT //p' "$work/peer.out"); [ -n "$port" ]; }
bench_until "ws_peer starting" peer_port

key=$(bench_key "$work/hub" bench)
cat > "$work/hub/policy.toml" <<POLICY
[principals."key:bench"]
connectors = ["chat", "echo-up"]
vault_mode = "block"
POLICY
{
  bench_hub_toml "$work/hub" "127.0.0.1:0" "$audit_dir"
  bench_hub_open
  bench_vault_rules
  cat <<CONF
[[proxy_connectors]]
id = "chat"
upstream_url = "http://127.0.0.1:$port/v1/chat/completions"
[[stream_upstreams]]
id = "echo-up"
upstream_url = "ws://127.0.0.1:$port/echo"
CONF
} > "$work/hub/hub.toml"
"$hub" --config "$work/hub/hub.toml" > "$work/hub/out.log" 2>&1 &
hub_pid=$!
bench_hub_addr "$work/hub/out.log"

printf '%s' '{"model":"m1","messages":[{"role":"user","content":"Say hello to the benchmark, briefly."}]}' \
  > "$work/body.json"
direct_http="http://127.0.0.1:$port/v1/chat/completions"
direct_ws="ws://127.0.0.1:$port/echo"
hub_http="http://$hub_addr/v1/infer/chat"
session="ws://$hub_addr/v1/stream/chat?token=$key"
bridge="ws://$hub_addr/v1/stream/echo-up?token=$key"

# field LINE NAME: the value of NAME=... in a ws_peer line
field() { printf '%s\n' "$1" | tr ' ' '\n' | sed -n "s/^$2=//p"; }
row() { # LABEL LINE
  printf '%-44s %10s %9s %9s %9s %s\n' "$1" "$(field "$2" rate)" "$(field "$2" mbps)" "$(field "$2" p50_us)" \
    "$(field "$2" p99_us)" "errors=$(field "$2" errors) load=$(bench_load)"
}
run() { "$peer" "$@" || true; }

# One warm-up call of each path (connections, the audit chain's first append).
run http "$hub_http" "$work/body.json" 4 1 "Authorization: Bearer $key" > /dev/null
run ws "$session" 0 4 1 "file:$work/body.json" > /dev/null
run ws "$bridge" 65536 4 1 > /dev/null

echo "load before: $(bench_load)"
printf '%-44s %10s %9s %9s %9s\n' "run" "per s" "MB/s" "p50 us" "p99 us"
d64=$(run http "$direct_http" "$work/body.json" "$conns" "$seconds"); row "upstream direct, HTTP, $conns conns" "$d64"
h64=$(run http "$hub_http" "$work/body.json" "$conns" "$seconds" "Authorization: Bearer $key")
row "POST /v1/infer, $conns conns" "$h64"
s64=$(run ws "$session" 0 "$conns" "$seconds" "file:$work/body.json"); row "inference session, $conns conns" "$s64"
d1=$(run http "$direct_http" "$work/body.json" 1 "$seconds"); row "upstream direct, HTTP, 1 conn" "$d1"
h1=$(run http "$hub_http" "$work/body.json" 1 "$seconds" "Authorization: Bearer $key"); row "POST /v1/infer, 1 conn" "$h1"
s1=$(run ws "$session" 0 1 "$seconds" "file:$work/body.json"); row "inference session, 1 conn" "$s1"

bd=$(run ws "$direct_ws" 65536 16 "$seconds" binary); row "direct echo, 64 KiB Binary, 16 conns" "$bd"
bb=$(run ws "$bridge" 65536 16 "$seconds" binary); row "bridge, 64 KiB Binary, 16 conns" "$bb"
td=$(run ws "$direct_ws" 65536 16 "$seconds" text); row "direct echo, 64 KiB Text, 16 conns" "$td"
tb=$(run ws "$bridge" 65536 16 "$seconds" text); row "bridge (guarded), 64 KiB Text, 16 conns" "$tb"
md=$(run ws "$direct_ws" 1048576 8 "$seconds" binary); row "direct echo, 1 MiB, 8 conns" "$md"
mb=$(run ws "$bridge" 1048576 8 "$seconds" binary); row "bridge, 1 MiB, 8 conns" "$mb"
ld=$(run ws "$direct_ws" 33554432 2 "$seconds" binary); row "direct echo, 32 MiB, 2 conns" "$ld"
lb=$(run ws "$bridge" 33554432 2 "$seconds" binary); row "bridge, 32 MiB, 2 conns" "$lb"
echo "load after: $(bench_load)"

added() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%d", a - b }'; }
echo "session/infer answers per s at $conns conns: $(bench_ratio "$(field "$s64" rate)" "$(field "$h64" rate)") (target >= 1)"
echo "added p50 at $conns conns: session $(added "$(field "$s64" p50_us)" "$(field "$d64" p50_us)") us," \
  "infer $(added "$(field "$h64" p50_us)" "$(field "$d64" p50_us)") us"
echo "added p50 at 1 conn: session $(added "$(field "$s1" p50_us)" "$(field "$d1" p50_us)") us," \
  "infer $(added "$(field "$h1" p50_us)" "$(field "$d1" p50_us)") us (target: session <= infer)"
echo "bridge/direct MB/s, 64 KiB: Binary $(bench_ratio "$(field "$bb" mbps)" "$(field "$bd" mbps)")," \
  "Text $(bench_ratio "$(field "$tb" mbps)" "$(field "$td" mbps)") (target >= 0.8)"
echo "bridge/direct MB/s: 1 MiB $(bench_ratio "$(field "$mb" mbps)" "$(field "$md" mbps)")," \
  "32 MiB $(bench_ratio "$(field "$lb" mbps)" "$(field "$ld" mbps)") (target >= 0.5)"
