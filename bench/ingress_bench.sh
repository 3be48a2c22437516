#!/bin/sh
# ingress_bench.sh BUILD_DIR: the main listener against nginx on the same
# trivial answer, side by side in one run.
#
# zelm-hub serves GET /healthz ({"status":"ok"} and a newline), asked as
# /healthz?load so that the load runs on the connection workers: a bare
# health check goes to the priority thread, one request per connection; nginx,
# started on loopback with its own temporary prefix and configuration,
# serves the same 16 bytes with `return 200`. Each is measured with wrk
# (HTTP/1.1, 64 connections) and h2load (HTTP/2 prior knowledge, 64
# clients); prints requests per second and p99 latency of each and the
# ratio hub/nginx. Bounded: every run lasts a few seconds on loopback only.
set -eu

bench=ingress_bench
build=${1:-build/release}
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib.sh"
hub=$(bench_binary "$build" zelm-hub) || bench_fail "zelm-hub not found"
bench_need wrk h2load nginx curl
duration=${INGRESS_BENCH_SECONDS:-5}
threads=${INGRESS_BENCH_THREADS:-4}

work=$(mktemp -d)
hub_pid=""
nginx_pid=""
cleanup() {
  [ -n "$hub_pid" ] && kill "$hub_pid" 2>/dev/null && wait "$hub_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# The hub, plain HTTP, compression off (the trivial answer is not coded).
mkdir -p "$work/hub/data" "$work/hub/connectors" "$work/hub/plugins"
cp "$root/tests/fixtures/ingress/policy.toml" "$work/hub/policy.toml"
sed -e "s|@DIR@|$work/hub|g" -e "s|@TLS@||" -e "s|^enabled = true|enabled = false|" \
  -e "s|^level = \"info\"|level = \"warn,zelm_hub::ingress=info\"|" \
  "$root/tests/fixtures/ingress/hub.toml.in" > "$work/hub/hub.toml"
"$hub" --config "$work/hub/hub.toml" > "$work/hub/out.log" 2>&1 &
hub_pid=$!
bench_hub_addr "$work/hub/out.log"

# nginx with the same body and as many workers as the hub has io threads
# (one single-threaded event loop per CPU on both sides).
set -- $(bench_free_ports 2); nport=$1; nport_h2=$2
bench_nginx "$work/nginx" "$(nproc)" <<CONF
  server {
    listen 127.0.0.1:$nport;
    listen 127.0.0.1:$nport_h2 http2;
    location /healthz { default_type application/json; return 200 '{"status":"ok"}\n'; }
  }
CONF
bench_until "nginx answering" bench_answers "http://127.0.0.1:$nport/healthz"

# wrk_run URL: "rps p99_ms"
wrk_run() { bench_wrk -t"$threads" -c64 -d"${duration}s" --latency "$1" | cut -d' ' -f1,3; }
# h2load_run URL: "rps p99_ms" (p99 from the per-request latency log)
h2load_run() {
  h2load -c64 -m10 -t"$threads" -D"$duration" --log-file="$work/h2.log" "$1" > "$work/h2.out" 2>&1 || true
  rps=$(awk '/finished in/ {for (i=1;i<=NF;i++) if ($i ~ /req\/s/) {gsub(/,/,"",$(i-1)); print $(i-1)}}' "$work/h2.out")
  p99=$(awk '{print $3}' "$work/h2.log" | sort -n | awk '{a[NR]=$1} END {if (NR) printf "%.2f", a[int(NR*0.99)]/1000; else print "nan"}')
  echo "${rps:-0} ${p99}"
}

# The machine may be shared: the load beside the figures says how far to
# trust them.
echo "load before: $(bench_load)"
printf '%-22s %12s %10s\n' "run" "req/s" "p99 ms"
report() { printf '%-22s %12s %10s\n' "$1" "$2" "$3"; }
set -- $(wrk_run "http://$hub_addr/healthz?load"); hub_h1_rps=$1; report "hub   HTTP/1.1 wrk" "$1" "$2"
set -- $(wrk_run "http://127.0.0.1:$nport/healthz"); ngx_h1_rps=$1; report "nginx HTTP/1.1 wrk" "$1" "$2"
set -- $(h2load_run "http://$hub_addr/healthz"); hub_h2_rps=$1; report "hub   HTTP/2 h2load" "$1" "$2"
set -- $(h2load_run "http://127.0.0.1:$nport_h2/healthz"); ngx_h2_rps=$1; report "nginx HTTP/2 h2load" "$1" "$2"
echo "load after: $(bench_load)"
awk -v a="$hub_h1_rps" -v b="$ngx_h1_rps" -v c="$hub_h2_rps" -v d="$ngx_h2_rps" 'BEGIN {
  printf "ratio hub/nginx: HTTP/1.1 %.2f, HTTP/2 %.2f\n", (b ? a/b : 0), (d ? c/d : 0) }'

# Encoding cost per MB, when the micro-benchmark was built.
if [ -x "$build/bench-bin/ingress_bench" ]; then
  "$build/bench-bin/ingress_bench" --benchmark_min_time=0.2 2>/dev/null | grep -E '^(encode|decode)' || true
fi
