# bench/lib.sh: what the benchmark scripts share; sourced (POSIX sh), after
# the script has set `bench` (its name, for messages) and `root` (the
# checkout). Nothing here runs on sourcing.
#
#   bench_fail TEXT...           says "$bench: TEXT" on stderr and exits 1
#   bench_binary BUILD NAME      the absolute path of NAME in BUILD/bin, else
#                                in the checkout's build/bin; fails when neither
#   bench_need TOOL...           fails unless every TOOL is on PATH or in /usr/sbin
#   bench_free_ports N           N distinct free loopback ports, chosen together
#   bench_until WHAT COMMAND...  runs COMMAND until it succeeds, for 60 s at
#                                most; then fails with "WHAT did not happen"
#   bench_answers URL            succeeds when URL answers with a 2xx
#   bench_key DIR PRINCIPAL      a new API key of PRINCIPAL in the keystore of
#                                DIR (before the hub starts), made with $hub
#   bench_hub_toml DIR BIND AUDIT_DIR [LEVEL [FORMAT]]
#                                prints the sections every hub of a benchmark
#                                has (paths in DIR, the audit store in
#                                AUDIT_DIR; log LEVEL, default
#                                "warn,zelm_hub::ingress=info", and FORMAT,
#                                default "text") and makes DIR's directories
#   bench_hub_open               prints the sections that let every call
#                                through: a bucket that never throttles and
#                                loopback upstreams
#   bench_vault_rules            prints the two tier-one vault rules in block mode
#   bench_agents DIR N [TEXT]    writes N static agents, agent-0 to agent-N-1,
#                                exposed over MCP, into DIR/agents (TEXT ends
#                                each description)
#   bench_nginx DIR WORKERS      starts nginx with WORKERS workers and prefix
#                                DIR (made), no access log; the rest of its
#                                http block (the servers) comes on standard
#                                input; sets nginx_pid
#   bench_hub_addr LOG           waits for the hub (process hub_pid, when set)
#                                logging to LOG (its standard output, "text"
#                                format) the address its main listener is
#                                bound to; sets hub_addr
#   bench_wrk ARGS...            runs wrk with ARGS and prints
#                                "req/s p50_ms p99_ms non2xx" (the latencies
#                                need --latency, else 0)
#   bench_load                   the load averages over 1, 5 and 15 minutes
#   bench_ratio A B              A/B with two decimals, 0 when B is 0
#
# The hub is the one of the build directory; the tools (wrk, nginx, curl,
# h2load) come from scripts/install-deps.

bench_fail() {
  echo "$bench: $*" >&2
  exit 1
}

bench_binary() {
  for candidate in "$1/bin/$2" "$root/build/bin/$2"; do
    if [ -x "$candidate" ]; then
      echo "$(cd "$(dirname "$candidate")" && pwd)/$2"
      return 0
    fi
  done
  return 1
}

bench_need() {
  for tool in "$@"; do
    command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] ||
      bench_fail "$tool is missing (scripts/install-deps)"
  done
}

# Every socket is held until all are bound, so the ports never coincide.
bench_free_ports() {
  /usr/bin/python3 -c 'import socket, sys
s = [socket.socket() for _ in range(int(sys.argv[1]))]
for x in s: x.bind(("127.0.0.1", 0))
print(" ".join(str(x.getsockname()[1]) for x in s))' "$1"
}

bench_until() {
  what=$1
  shift
  tries=0
  until "$@"; do
    tries=$((tries + 1))
    [ "$tries" -lt 1200 ] || bench_fail "$what did not happen"
    sleep 0.05
  done
}

bench_answers() { curl -fsS -o /dev/null --max-time 5 "$1" 2>/dev/null; }

bench_key() {
  mkdir -p "$1/data"
  "$hub" keys --keystore "$1/data/keystore.redb" create --principal "$2"
}

bench_hub_toml() {
  mkdir -p "$1/data" "$1/connectors" "$1/plugins" "$1/agents"
  cat <<CONF
[server]
bind = "$2"

[paths]
data_dir = "$1/data"
connectors_dir = "$1/connectors"
plugins_dir = "$1/plugins"
agents_dir = "$1/agents"
log_file = "$1/hub.log"

[logging]
level = "${4:-warn,zelm_hub::ingress=info}"
format = "${5:-text}"

[auth]
keystore = "$1/data/keystore.redb"

[audit]
redb_path = "$3/audit.redb"

[policy]
global_file = "$1/policy.toml"
CONF
}

bench_hub_open() {
  cat <<'CONF'

[rate_limit]
burst = 100000000
refill_per_sec = 100000000.0

[egress]
allow_hosts = ["127.0.0.1"]
CONF
}

bench_vault_rules() {
  cat <<'CONF'

[vault]
mode = "block"
[[vault.rules]]
id = "ssn"
pattern = '\b\d{3}-\d{2}-\d{4}\b'
validator = "ssn"
[[vault.rules]]
id = "card"
pattern = '\b(?:\d[ -]?){13,19}\b'
validator = "luhn"
CONF
}

bench_agents() {
  mkdir -p "$1/agents"
  i=0
  while [ "$i" -lt "$2" ]; do
    cat > "$1/agents/agent-$i.toml" <<AGENT
display_name = "Agent $i"
description = "Answers questions about topic $i${3:-}"
expose_mcp = true
[llm]
connector = "brain-$i"
[prompt]
system = "You are agent $i."
AGENT
    i=$((i + 1))
  done
}

bench_nginx() {
  mkdir -p "$1/logs"
  {
    cat <<CONF
worker_processes $2;
pid $1/nginx.pid;
error_log $1/logs/error.log warn;
daemon off;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;
CONF
    cat
    echo "}"
  } > "$1/nginx.conf"
  "$(command -v nginx || echo /usr/sbin/nginx)" -p "$1" -c "$1/nginx.conf" &
  nginx_pid=$!
}

bench_bound() {
  hub_addr=$(sed -n 's/.*ingress listener bound addr="\([^"]*\)".*/\1/p' "$1" | head -n 1)
  [ -n "$hub_addr" ]
}

bench_hub_addr() {
  hub_addr=""
  tries=0
  until bench_bound "$1"; do
    tries=$((tries + 1))
    if [ "$tries" -ge 1200 ] || { [ -n "${hub_pid:-}" ] && ! kill -0 "$hub_pid" 2>/dev/null; }; then
      cat "$1" >&2
      bench_fail "the hub did not start"
    fi
    sleep 0.05
  done
}

bench_wrk() {
  wrk "$@" | awk '
    function ms(v) { if (v ~ /us$/) { sub(/us/, "", v); return v / 1000 }
                     if (v ~ /ms$/) { sub(/ms/, "", v); return v }
                     if (v ~ /s$/) { sub(/s/, "", v); return v * 1000 }
                     return v }
    /Requests\/sec/ { rps = $2 }
    /^ +50%/ { p50 = ms($2) }
    /^ +99%/ { p99 = ms($2) }
    /Non-2xx or 3xx responses/ { bad = $NF }
    END { printf "%.0f %.3f %.3f %d\n", rps, p50, p99, bad }'
}

bench_load() { cut -d' ' -f1-3 /proc/loadavg 2>/dev/null || echo "?"; }

bench_ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b ? a / b : 0) }'; }
