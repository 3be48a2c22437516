#!/bin/sh
# plugin_routes_bench.sh [BUILD_DIR]: WebAssembly connectors and plug-in
# routes over the listener, beside the proxy connector, in one run of one
# hub.
#
# One fake upstream (../shared/bench/fake-upstream.c) and one hub in front of
# it; wrk (../shared/bench/wrk-post.lua, the harness's chat body) measures,
# one after the other:
#   direct   the fake upstream's /v1/chat/completions itself
#   proxy    /v1/infer/bench: a proxy connector to that upstream
#   wasm     /v1/infer/wasm-bench: a WebAssembly connector (the test guest
#            fetch-connector, built here) that makes the same call over
#            wasi:http
#   plugin   /plug/echo: the echo plug-in's route (the test guest
#            echo-plugin), which calls no upstream
# Every hub call runs the whole request path (authentication, the grant,
# QoS, the tier-one vault rules, two durable audit appends). Each target:
# the p50 and p99 of one connection back to back, and requests per second
# at CONNS connections (default 64). Prints a table with the ratios to the
# proxy call. Nothing is asserted.
#
# Settings: DURATION (seconds per measurement, default 5), CONNS, THREADS
# (wrk threads at CONNS, default 4), HUB (the zelm-hub binary, default
# BUILD_DIR/bin/zelm-hub; the test guests are built in BUILD_DIR either way).
set -eu

build=${1:-build/release}
root=$(cd "$(dirname "$0")/.." && pwd)
shared="$root/../shared/bench"
hub=${HUB:-$build/bin/zelm-hub}
[ -x "$hub" ] || { echo "plugin routes bench: $hub not found (build zelm-hub first)" >&2; exit 1; }
hub=$(cd "$(dirname "$hub")" && pwd)/zelm-hub
command -v wrk >/dev/null || { echo "plugin routes bench: wrk is missing" >&2; exit 1; }
duration=${DURATION:-5}
conns=${CONNS:-64}
threads=${THREADS:-4}

work=$(mktemp -d)
pids=""
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
mkdir -p "$work/data" "$work/connectors" "$work/plugins"

"$root/tests/fixtures/component/build-fixtures" "$build/component-fixtures" >/dev/null
"$root/tests/fixtures/plugins/build-fixtures" "$build/hub/plugins/fixtures" "$build/component-fixtures" >/dev/null
cp "$build/hub/plugins/fixtures/fetch-connector.wasm" "$work/connectors/wasm-bench.wasm"
cp "$build/hub/plugins/fixtures/echo-plugin.wasm" "$work/plugins/echo.wasm"
cat > "$work/plugins/echo.toml" <<PLUGIN
name = "echo"
version = "1"
author = "bench"
[[routes]]
method = "post"
path = "/plug/echo"
PLUGIN

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_for() { # URL: until it answers
  tries=0
  until curl -s -o /dev/null --max-time 1 "$1"; do
    tries=$((tries + 1))
    [ $tries -lt 300 ] || { echo "plugin routes bench: $1 did not answer" >&2; exit 1; }
    sleep 0.1
  done
}

cc -O2 -pthread -o "$work/fake-upstream" "$shared/fake-upstream.c"
up_port=$(free_port)
"$work/fake-upstream" -l 127.0.0.1 -p "$up_port" -t 2 2>/dev/null &
pids="$pids $!"
upstream="http://127.0.0.1:$up_port"
wait_for "$upstream/health"

key=$("$hub" keys --keystore "$work/data/keystore.redb" create --principal bench 2>/dev/null)
cat > "$work/policy.toml" <<POLICY
[principals."key:bench"]
connectors = ["bench", "wasm-bench", "echo"]
POLICY
port=$(free_port)
cat > "$work/hub.toml" <<CONF
[server]
bind = "127.0.0.1:$port"
[paths]
data_dir = "$work/data"
connectors_dir = "$work/connectors"
plugins_dir = "$work/plugins"
log_file = "$work/hub.log"
[logging]
level = "warn"
format = "json"
[auth]
keystore = "$work/data/keystore.redb"
[audit]
redb_path = "$work/data/audit.redb"
[policy]
global_file = "$work/policy.toml"
[rate_limit]
burst = 100000000
refill_per_sec = 100000000.0
[egress]
allow_hosts = ["127.0.0.1"]
[vault]
mode = "block"
[[vault.rules]]
id = "ssn"
pattern = '\\\\b\\\\d{3}-\\\\d{2}-\\\\d{4}\\\\b'
validator = "ssn"
[[proxy_connectors]]
id = "bench"
upstream_url = "$upstream/v1/chat/completions"
[[connector_env]]
connector = "wasm-bench"
env = { UPSTREAM = "127.0.0.1:$up_port", UPSTREAM_PATH = "/v1/chat/completions" }
CONF
"$hub" --config "$work/hub.toml" >"$work/hub.out" 2>&1 &
pids="$pids $!"
wait_for "http://127.0.0.1:$port/healthz"

body='{"model":"fake-model","messages":[{"role":"user","content":"Say hello."}],"max_tokens":16}'
check() { # NAME URL: one good answer
  out=$(curl -sS --max-time 5 -H 'Content-Type: application/json' -H "Authorization: Bearer $key" -d "$body" "$2")
  case $1 in
    plugin) [ "$out" = "$body" ] ;;
    *) case $out in *"fixed reply from the fake upstream"*) true ;; *) false ;; esac ;;
  esac || { echo "plugin routes bench: $1 answered: $out" >&2; exit 1; }
}
# wrk's latency figure in microseconds: "50.00%  1.23ms" and the like.
micros() { awk -v p="$1" '$1 == p { v = $2; u = v; gsub(/[0-9.]/, "", u); sub(/[a-z]+$/, "", v);
  f = (u == "us") ? 1 : (u == "ms") ? 1000 : (u == "s") ? 1000000 : 0; printf "%.0f", v * f }'; }
measure() { # NAME URL: "p50_us p99_us rps"
  WRK_HEADERS="Authorization: Bearer $key" wrk -t1 -c1 -d2s -s "$shared/wrk-post.lua" "$2" >/dev/null
  one=$(WRK_HEADERS="Authorization: Bearer $key" wrk -t1 -c1 -d"${duration}s" --latency -s "$shared/wrk-post.lua" "$2")
  many=$(WRK_HEADERS="Authorization: Bearer $key" wrk -t"$threads" -c"$conns" -d"${duration}s" -s "$shared/wrk-post.lua" "$2")
  non2xx=$(printf '%s\n' "$one" "$many" | awk '/Non-2xx/ { n += $NF } END { print n + 0 }')
  [ "$non2xx" = 0 ] || { echo "plugin routes bench: $1 had $non2xx answers that were not 2xx" >&2; exit 1; }
  p50=$(printf '%s\n' "$one" | micros 50%)
  p99=$(printf '%s\n' "$one" | micros 99%)
  rps=$(printf '%s\n' "$many" | awk '/^Requests\/sec/ { printf "%.0f", $2 }')
  echo "$p50 $p99 $rps"
}

set -- direct "$upstream/v1/chat/completions" proxy "http://127.0.0.1:$port/v1/infer/bench" \
  wasm "http://127.0.0.1:$port/v1/infer/wasm-bench" plugin "http://127.0.0.1:$port/plug/echo"
results=""
while [ $# -gt 0 ]; do
  check "$1" "$2"
  results="$results$1 $(measure "$1" "$2")
"
  shift 2
done
echo "load average: $(cat /proc/loadavg)"
printf '%s' "$results" | awk -v conns="$conns" '
  { name[NR] = $1; p50[NR] = $2; p99[NR] = $3; rps[NR] = $4; if ($1 == "proxy") ref = NR }
  END {
    printf "| target | p50, 1 connection | p99 | p50 / proxy | requests/s at %d | rps / proxy |\n", conns
    printf "|---|---|---|---|---|---|\n"
    for (i = 1; i <= NR; i++)
      printf "| %s | %d us | %d us | %.2fx | %d | %.2fx |\n", name[i], p50[i], p99[i], p50[i] / p50[ref], rps[i], rps[i] / rps[ref]
  }'
