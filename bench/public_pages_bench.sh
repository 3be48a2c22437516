#!/bin/sh
# public_pages_bench.sh BUILD_DIR: GET /llms.txt beside GET /healthz on the
# same hub, in one run.
#
# The hub has 100 static agents (agents_dir) and 100 knowledge bases
# (registered through POST /v1/knowledge_bases before the runs), so the
# manifest is written from full views on every request (about 30 KB).
# Each route is measured with wrk (HTTP/1.1, 64 connections); prints the
# requests per second and p99 latency of each, the ratio llms/healthz and
# the load average around the runs. Bounded: loopback only, a few seconds
# per run.
set -eu

bench=public_pages_bench
build=${1:-build/release}
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib.sh"
hub=$(bench_binary "$build" zelm-hub) || bench_fail "zelm-hub not found"
bench_need wrk curl
duration=${PAGES_BENCH_SECONDS:-5}
threads=${PAGES_BENCH_THREADS:-4}
count=${PAGES_BENCH_ROWS:-100}

work=$(mktemp -d)
hub_pid=""
cleanup() {
  [ -n "$hub_pid" ] && kill "$hub_pid" 2>/dev/null && wait "$hub_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

cat > "$work/policy.toml" <<POLICY
[principals."key:writer"]
connectors = ["kb:write"]
POLICY
{
  bench_hub_toml "$work" "127.0.0.1:0" "$work/data"
  cat <<'CONF'

[compression]
enabled = false
CONF
} > "$work/hub.toml"
bench_agents "$work" "$count" " | with a pipe, for the escaping"
key=$(bench_key "$work" writer)

"$hub" --config "$work/hub.toml" > "$work/out.log" 2>&1 &
hub_pid=$!
bench_hub_addr "$work/out.log"

i=0
while [ "$i" -lt "$count" ]; do
  status=$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $key" \
    --data-binary "{\"id\":\"kb-$i\",\"display_name\":\"KB $i\",\"backend\":\"pgvector\",\"backend_id\":\"kb$i\",\"region\":\"eu-west-1\",\"description\":\"Corpus $i\"}" \
    "http://$hub_addr/v1/knowledge_bases")
  [ "$status" = 201 ] || bench_fail "registering kb-$i answered $status"
  i=$((i + 1))
done
size=$(curl -s "http://$hub_addr/llms.txt" | wc -c)
rows=$(curl -s "http://$hub_addr/llms.txt" | grep -c '^| `\(agent\|kb\)-' || true)
[ "$rows" = $((2 * count)) ] || bench_fail "the manifest lists $rows rows, not $((2 * count))"

# wrk_run URL: "rps p99_ms"
wrk_run() { bench_wrk -t"$threads" -c64 -d"${duration}s" --latency "$1" | cut -d' ' -f1,3; }

echo "manifest: $size bytes, $count agents, $count knowledge bases"
echo "load before: $(bench_load)"
printf '%-22s %12s %10s\n' "run" "req/s" "p99 ms"
# The query keeps the load on the workers (a bare health check is served
# on the priority thread, one request per connection).
set -- $(wrk_run "http://$hub_addr/healthz?load"); health_rps=$1; printf '%-22s %12s %10s\n' "GET /healthz" "$1" "$2"
set -- $(wrk_run "http://$hub_addr/llms.txt"); llms_rps=$1; printf '%-22s %12s %10s\n' "GET /llms.txt" "$1" "$2"
echo "load after: $(bench_load)"
echo "ratio llms.txt/healthz: $(bench_ratio "$llms_rps" "$health_rps")"
