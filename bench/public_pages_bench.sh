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

build=${1:-build/release}
root=$(cd "$(dirname "$0")/.." && pwd)
hub=""
for candidate in "$build/bin/zelm-hub" "$root/build/bin/zelm-hub"; do
  if [ -x "$candidate" ]; then hub=$candidate; break; fi
done
[ -n "$hub" ] || { echo "public_pages_bench: zelm-hub not found" >&2; exit 1; }
for tool in wrk curl; do
  command -v "$tool" >/dev/null || { echo "public_pages_bench: $tool is missing (scripts/install-deps)" >&2; exit 1; }
done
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

mkdir -p "$work/data" "$work/connectors" "$work/plugins" "$work/agents"
cat > "$work/policy.toml" <<POLICY
[principals."key:writer"]
connectors = ["kb:write"]
POLICY
cat > "$work/hub.toml" <<CONF
[server]
bind = "127.0.0.1:0"

[paths]
data_dir = "$work/data"
connectors_dir = "$work/connectors"
plugins_dir = "$work/plugins"
agents_dir = "$work/agents"
log_file = "$work/hub.log"

[logging]
level = "warn,zelm_hub::ingress=info"
format = "text"

[auth]
keystore = "$work/data/keystore.redb"

[audit]
redb_path = "$work/data/audit.redb"

[policy]
global_file = "$work/policy.toml"

[compression]
enabled = false
CONF
i=0
while [ "$i" -lt "$count" ]; do
  cat > "$work/agents/agent-$i.toml" <<AGENT
display_name = "Agent $i"
description = "Answers questions about topic $i | with a pipe, for the escaping"
expose_mcp = true
[llm]
connector = "brain-$i"
[prompt]
system = "You are agent $i."
AGENT
  i=$((i + 1))
done
key=$("$hub" keys --keystore "$work/data/keystore.redb" create --principal writer)

"$hub" --config "$work/hub.toml" > "$work/out.log" 2>&1 &
hub_pid=$!
hub_addr=""
for _ in $(seq 1 400); do
  hub_addr=$(sed -n 's/.*ingress listener bound addr="\([^"]*\)".*/\1/p' "$work/out.log" | head -n 1)
  [ -n "$hub_addr" ] && break
  sleep 0.05
done
[ -n "$hub_addr" ] || { echo "public_pages_bench: hub did not start" >&2; cat "$work/out.log" >&2; exit 1; }

i=0
while [ "$i" -lt "$count" ]; do
  status=$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $key" \
    --data-binary "{\"id\":\"kb-$i\",\"display_name\":\"KB $i\",\"backend\":\"pgvector\",\"backend_id\":\"kb$i\",\"region\":\"eu-west-1\",\"description\":\"Corpus $i\"}" \
    "http://$hub_addr/v1/knowledge_bases")
  [ "$status" = 201 ] || { echo "public_pages_bench: registering kb-$i answered $status" >&2; exit 1; }
  i=$((i + 1))
done
size=$(curl -s "http://$hub_addr/llms.txt" | wc -c)
rows=$(curl -s "http://$hub_addr/llms.txt" | grep -c '^| `\(agent\|kb\)-' || true)
[ "$rows" = $((2 * count)) ] || { echo "public_pages_bench: the manifest lists $rows rows, not $((2 * count))" >&2; exit 1; }

# wrk_run URL: "rps p99_ms"
wrk_run() {
  wrk -t"$threads" -c64 -d"${duration}s" --latency "$1" | awk '
    /Requests\/sec/ {rps=$2}
    /^ +99%/ {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v=v*1000}; p99=v}
    END {printf "%.0f %.2f\n", rps, p99}'
}

load() { cut -d' ' -f1-3 /proc/loadavg 2>/dev/null || echo "?"; }
echo "manifest: $size bytes, $count agents, $count knowledge bases"
echo "load before: $(load)"
printf '%-22s %12s %10s\n' "run" "req/s" "p99 ms"
# The query keeps the load on the workers (a bare health check is served
# on the priority thread, one request per connection).
set -- $(wrk_run "http://$hub_addr/healthz?load"); health_rps=$1; printf '%-22s %12s %10s\n' "GET /healthz" "$1" "$2"
set -- $(wrk_run "http://$hub_addr/llms.txt"); llms_rps=$1; printf '%-22s %12s %10s\n' "GET /llms.txt" "$1" "$2"
echo "load after: $(load)"
awk -v a="$llms_rps" -v b="$health_rps" 'BEGIN { printf "ratio llms.txt/healthz: %.2f\n", (b ? a/b : 0) }'
