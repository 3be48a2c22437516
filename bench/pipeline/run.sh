#!/bin/sh
# bench/pipeline/run.sh [BUILD_DIR]: the full model-call path against nginx
# and the direct call, with ../shared/bench/run-peers.sh.
#
# The hub fronts the benchmark's fake upstream. Every call runs every stage:
# API-key authentication, the connector grant, QoS (a bucket large enough
# never to throttle), the tier-one vault rules in block mode, the durable
# audit chain (two awaited appends per call) and the upstream call. nginx is
# a plain reverse proxy in the same run.
#
# ROUTE=infer (default): two runs of run-peers.sh, each measuring direct,
#   nginx and the hub in one run: the whole call ("chat") through
#   /v1/infer/bench (a proxy connector, whole answer), then the streamed
#   call ("stream") through /v1/infer/bench-stream (a proxy connector with
#   stream_response).
# ROUTE=proxies: one run of both scenarios through a `[[proxies]]` prefix
#   "/v1" that streams to the upstream.
# ROUTE=admin-row: the whole call through a connector made at run time
#   through the registry admin routes (a backend row and a connector row
#   "bench-row" on the same upstream, POSTed to a start of the hub of its
#   own before the measured one), then the same call through the configured connector
#   /v1/infer/bench, each in a run of its own: their ratio is the cost of
#   a registry row beside a configured connector.
#
# Prints run-peers.sh's reports (requests per second and ratios, added
# latency at one connection; the stream scenario's latency is the time to
# the last byte, which is the time to the first one as the fake upstream
# sends its events in one write), and the latency of one durable audit
# append on the audit store's file system, which the one-connection figures
# hold twice. Nothing is asserted.
#
# From the checkout, after
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build/release -j4 --target zelm-hub audit_bench
# run: bench/pipeline/run.sh
#
# Settings: those of run-peers.sh (DURATION, CONNS, ...); PEERS defaults to
# "nginx". LOG_LEVELS (default "info warn") runs the whole route once per
# log level, in turn: "info" is the configuration's default, at which every
# model call logs inside its span, as a hub left at its defaults does. AUDIT_DIR=DIR puts the audit store in DIR (on a tmpfs such as
# /dev/shm its disk syncs cost nothing, which shows the hub's own cost
# beside the durable run). HUB_PERF=SECONDS records a CPU profile of the
# hub (perf record with HUB_PERF_OPTS, default "-F 499 --call-graph
# dwarf,8192") during its 64-connection run of the first scenario, into
# perf.data in the harness's run directory.
set -eu

bench="pipeline bench"
build=${1:-build/release}
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/lib.sh"
peers="$root/../shared/bench/run-peers.sh"
[ -f "$peers" ] || bench_fail "$peers is missing"
hub=$(bench_binary "$build" zelm-hub) || bench_fail "zelm-hub not found (build $build first)"
route=${ROUTE:-infer}

work=$(mktemp -d)
audit_dir=$work/data
if [ -n "${AUDIT_DIR:-}" ]; then audit_dir=$(mktemp -d "$AUDIT_DIR/zelm-bench-audit.XXXXXX"); fi
trap 'rm -rf "$work" "$audit_dir"' EXIT INT TERM
key=$(bench_key "$work" bench)
cat > "$work/policy.toml" <<POLICY
[principals."key:bench"]
connectors = ["passthrough", "bench", "bench-stream", "bench-row", "admin:write"]
POLICY

# The configuration, its port and upstream written in by the gateway
# command, once run-peers.sh has chosen the port and started the upstream.
# With HUB_PERF set, perf attaches to the hub once its warm-up is over (the
# harness warms up for WARMUP seconds after the first correct answer).
{
  bench_hub_toml "$work" "127.0.0.1:@PORT@" "$audit_dir" @LEVEL@ json
  bench_hub_open
  bench_vault_rules
  cat <<'CONF'
[[proxies]]
id = "bench"
prefix = "/v1"
upstream = "@UPSTREAM@/v1"
stream_response = true
[[proxy_connectors]]
id = "bench"
upstream_url = "@UPSTREAM@/v1/chat/completions"
[[proxy_connectors]]
id = "bench-stream"
upstream_url = "@UPSTREAM@/v1/chat/completions"
stream_response = true
CONF
} > "$work/hub.toml.in"
cat > "$work/start-hub.sh" <<START
#!/bin/sh
if [ "$route" = admin-row ] && [ ! -e "$work/rows.made" ]; then
  # The rows go in through a start of the hub of its own, on a port of its
  # own, before the harness's first call; the store keeps them for the
  # starts after it (whose calls use the configured connector).
  bench="$bench"
  root="$root"
  . "$root/bench/lib.sh"
  own=\$(bench_free_ports 1)
  sed -e "s|@PORT@|\$own|" -e "s|@UPSTREAM@|\$2|" -e "s|@LEVEL@|warn|" "$work/hub.toml.in" > "$work/rows.toml"
  "$hub" --config "$work/rows.toml" &
  pid=\$!
  trap 'kill \$pid 2>/dev/null' EXIT
  bench_until "the hub answering /healthz" bench_answers "http://127.0.0.1:\$own/healthz"
  row() { # JSON PATH
    curl -fsS -o /dev/null -H "Authorization: Bearer $key" -H "content-type: application/json" \\
      --data "\$1" "http://127.0.0.1:\$own\$2" || bench_fail "POST \$2 failed"
  }
  row '{"id":"bench-up","kind":"openai","base_url":"'"\$2"'","auth":{"scheme":"none"}}' /admin/registry/backends
  row '{"id":"bench-row","backend_id":"bench-up","model":"bench","wire":"openai-chat","stream":false}' \\
    /admin/registry/connectors
  kill \$pid
  wait \$pid || true
  trap - EXIT
  touch "$work/rows.made"
fi
rm -rf "$audit_dir/audit.redb"*
sed -e "s|@PORT@|\$1|" -e "s|@UPSTREAM@|\$2|" -e "s|@LEVEL@|\$(cat "$work/level")|" "$work/hub.toml.in" > "$work/hub.toml"
if [ -n "\${HUB_PERF:-}" ] && [ ! -e "$work/perf.started" ]; then
  touch "$work/perf.started"
  "$hub" --config "$work/hub.toml" &
  pid=\$!
  (
    # ready check + warm-up, then the profile of the throughput run
    sleep \$(( \${WARMUP:-3} + 2 ))
    perf record \${HUB_PERF_OPTS:--F 499 --call-graph dwarf,8192} -p \$pid -o "\$3/perf.data" -- sleep "\$HUB_PERF" >"\$3/perf.log" 2>&1
  ) &
  wait \$pid
else
  exec "$hub" --config "$work/hub.toml"
fi
START
chmod +x "$work/start-hub.sh"

run() { # SCENARIOS PATH
  SCENARIOS=$1 PEERS=${PEERS-nginx} GATEWAY_NAME=zelm-hub GATEWAY_PATH=$2 \
    GATEWAY_CMD="$work/start-hub.sh {PORT} {UPSTREAM_URL} {RUN_DIR}" \
    GATEWAY_HEADERS="Authorization: Bearer $key" \
    bash "$peers"
}

# The latency of one durable audit append with nothing else in flight, on
# the audit store's file system (the hub awaits two per call), from the
# audit micro-benchmark when it is built.
commits() {
  appends="$build/bench-bin/audit_bench"
  [ -x "$appends" ] || return 0
  line=$(ZELM_BENCH_DIR=$audit_dir "$appends" --benchmark_filter='BM_Append/1/' 2>/dev/null | grep -o 'p50_us=[^ ]* p99_us=[^ ]*')
  echo "[pipeline bench] one durable audit append ($1): $line" >&2
}

for level in ${LOG_LEVELS:-info warn}; do
  echo "$level" > "$work/level"
  echo "[pipeline bench] log level $level" >&2
  case "$route" in
    infer)
      commits "before the whole call's run"
      run chat /v1/infer/bench
      commits "before the streamed call's run"
      run stream /v1/infer/bench-stream
      commits "after"
      ;;
    proxies)
      commits before
      run "chat stream" /v1/chat/completions
      commits after
      ;;
    admin-row)
      run chat /v1/infer/bench-row
      run chat /v1/infer/bench
      ;;
    *) echo "pipeline bench: ROUTE is infer, proxies or admin-row" >&2; exit 1 ;;
  esac
done
