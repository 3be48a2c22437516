#!/bin/sh
# bench/pipeline/run.sh [BUILD_DIR]: the full model-call path against nginx
# and the direct call, in one run of ../shared/bench/run-peers.sh.
#
# The hub fronts the benchmark's fake upstream through a `[[proxies]]`
# prefix "/v1" that streams to the upstream, so a call runs every stage:
# API-key authentication, the connector grant, QoS (a bucket large enough
# never to throttle), the tier-one vault rules in block mode, the durable
# audit chain and the relay. nginx is a plain reverse proxy in the same run.
# Prints run-peers.sh's report (requests per second and ratios, added
# latency at one connection, time to first byte of streams). Nothing is
# asserted: the figures go into the issue's closing note.
#
# Settings: those of run-peers.sh (DURATION, CONNS, SCENARIOS, ...); PEERS
# defaults to "nginx".
set -eu

build=${1:-build/release}
root=$(cd "$(dirname "$0")/../.." && pwd)
peers="$root/../shared/bench/run-peers.sh"
[ -x "$peers" ] || [ -f "$peers" ] || { echo "pipeline bench: $peers is missing" >&2; exit 1; }
hub="$build/bin/zelm-hub"
[ -x "$hub" ] || hub="$root/build/bin/zelm-hub"
[ -x "$hub" ] || { echo "pipeline bench: zelm-hub not found (make build)" >&2; exit 1; }
hub=$(cd "$(dirname "$hub")" && pwd)/zelm-hub

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
mkdir -p "$work/data" "$work/connectors" "$work/plugins"
key=$("$hub" keys --keystore "$work/data/keystore.redb" create --principal bench)
cat > "$work/policy.toml" <<POLICY
[principals."key:bench"]
connectors = ["passthrough"]
POLICY

# The configuration is written by the gateway command itself, once
# run-peers.sh has chosen the port and started the upstream.
cat > "$work/start-hub.sh" <<START
#!/bin/sh
cat > "$work/hub.toml" <<CONF
[server]
bind = "127.0.0.1:\$1"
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
[[proxies]]
id = "bench"
prefix = "/v1"
upstream = "\$2/v1"
stream_response = true
CONF
exec "$hub" --config "$work/hub.toml"
START
chmod +x "$work/start-hub.sh"

PEERS=${PEERS-nginx} GATEWAY_NAME=zelm-hub \
  GATEWAY_CMD="$work/start-hub.sh {PORT} {UPSTREAM_URL}" \
  GATEWAY_HEADERS="Authorization: Bearer $key" \
  bash "$peers"
