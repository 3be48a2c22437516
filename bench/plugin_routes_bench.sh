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

bench="plugin routes bench"
build=${1:-build/release}
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib.sh"
shared="$root/../shared/bench"
hub=${HUB:-}
[ -n "$hub" ] || hub=$(bench_binary "$build" zelm-hub) || bench_fail "zelm-hub not found (build zelm-hub first)"
[ -x "$hub" ] || bench_fail "$hub not found (build zelm-hub first)"
hub=$(cd "$(dirname "$hub")" && pwd)/$(basename "$hub")
bench_need wrk curl cc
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

cc -O2 -pthread -o "$work/fake-upstream" "$shared/fake-upstream.c"
set -- $(bench_free_ports 2); up_port=$1; port=$2
"$work/fake-upstream" -l 127.0.0.1 -p "$up_port" -t 2 2>/dev/null &
pids="$pids $!"
upstream="http://127.0.0.1:$up_port"
bench_until "the upstream answering" bench_answers "$upstream/health"

key=$(bench_key "$work" bench 2>/dev/null)
cat > "$work/policy.toml" <<POLICY
[principals."key:bench"]
connectors = ["bench", "wasm-bench", "echo"]
POLICY
{
  bench_hub_toml "$work" "127.0.0.1:$port" "$work/data" warn json
  bench_hub_open
  bench_vault_rules
  cat <<CONF
[[proxy_connectors]]
id = "bench"
upstream_url = "$upstream/v1/chat/completions"
[[connector_env]]
connector = "wasm-bench"
env = { UPSTREAM = "127.0.0.1:$up_port", UPSTREAM_PATH = "/v1/chat/completions" }
CONF
} > "$work/hub.toml"
"$hub" --config "$work/hub.toml" >"$work/hub.out" 2>&1 &
pids="$pids $!"
bench_until "the hub answering" bench_answers "http://127.0.0.1:$port/healthz"

body='{"model":"fake-model","messages":[{"role":"user","content":"Say hello."}],"max_tokens":16}'
check() { # NAME URL: one good answer
  out=$(curl -sS --max-time 5 -H 'Content-Type: application/json' -H "Authorization: Bearer $key" -d "$body" "$2")
  case $1 in
    plugin) [ "$out" = "$body" ] ;;
    *) case $out in *"fixed reply from the fake upstream"*) true ;; *) false ;; esac ;;
  esac || bench_fail "$1 answered: $out"
}
export WRK_HEADERS="Authorization: Bearer $key"
measure() { # NAME URL: "p50_us p99_us rps"
  wrk -t1 -c1 -d2s -s "$shared/wrk-post.lua" "$2" >/dev/null
  set -- "$1" "$2" $(bench_wrk -t1 -c1 -d"${duration}s" --latency -s "$shared/wrk-post.lua" "$2")
  p50=$4 p99=$5 non2xx=$6
  set -- "$1" "$2" $(bench_wrk -t"$threads" -c"$conns" -d"${duration}s" -s "$shared/wrk-post.lua" "$2")
  non2xx=$((non2xx + $6))
  [ "$non2xx" = 0 ] || bench_fail "$1 had $non2xx answers that were not 2xx"
  awk -v a="$p50" -v b="$p99" -v r="$3" 'BEGIN { printf "%.0f %.0f %.0f\n", a * 1000, b * 1000, r }'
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
