#!/bin/sh
# bench/hanging_upstream.sh [BUILD_DIR]: model calls at 64 connections while
# one call to the same upstream origin hangs, beside the same load with no
# call hanging, in one run.
#
# The upstream is nginx on loopback: POST /v1/chat/completions answers a
# fixed chat completion at once, and /hang is passed to a listener that
# takes the connection and never answers, so a call there stays in flight
# on the same host and port as the measured calls. The hub has two proxy
# connectors on that origin, "bench" and "hang", and admits every call
# (API key, connector grant, QoS bucket that never throttles).
#
# Runs, each measured with wrk (64 connections, DURATION seconds after
# WARMUP seconds of unrecorded load):
#   1. hang-fresh: the hub just started, the hanging call made first (so the
#      first upstream connection of the origin is the one that never
#      answers), then the load;
#   2. none: the hanging call's client has gone, nothing hangs;
#   3. hang-warm: a new hanging call beside the warm pool, then the load;
#   4. none-again: that call's client gone too.
# Prints requests per second, p99 latency and non-2xx answers of each run,
# the ratios of hang-fresh to the run after it and of hang-warm to the mean
# of the two runs beside it, and the load average before and after.
# Nothing is asserted.
#
# From the checkout, after a release build of zelm-hub:
#   bench/hanging_upstream.sh build/release
# Settings: DURATION (5), WARMUP (2), THREADS (4), CONNS (64); AUDIT_DIR=DIR
# puts the audit store in DIR (on a tmpfs such as /dev/shm its disk syncs,
# two awaited appends per call, cost nothing).
set -eu

build=${1:-build/release}
root=$(cd "$(dirname "$0")/.." && pwd)
hub=""
for candidate in "$build/bin/zelm-hub" "$root/build/bin/zelm-hub"; do
  if [ -x "$candidate" ]; then hub=$candidate; break; fi
done
[ -n "$hub" ] || { echo "hanging_upstream: zelm-hub not found" >&2; exit 1; }
for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] ||
    { echo "hanging_upstream: $tool is missing (scripts/install-deps)" >&2; exit 1; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
duration=${DURATION:-5}
warmup=${WARMUP:-2}
threads=${THREADS:-4}
conns=${CONNS:-64}
lua="$root/../shared/bench/wrk-post.lua"
[ -f "$lua" ] || { echo "hanging_upstream: $lua is missing" >&2; exit 1; }

work=$(mktemp -d)
audit_dir=$work/data
if [ -n "${AUDIT_DIR:-}" ]; then audit_dir=$(mktemp -d "$AUDIT_DIR/zelm-bench-audit.XXXXXX"); fi
pids=""
hang_pid=""
cleanup() {
  [ -n "$hang_pid" ] && kill "$hang_pid" 2>/dev/null || true
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work" "$audit_dir"
}
trap cleanup EXIT INT TERM

free_ports() { # N: N distinct free ports, all asked of the kernel at once
  /usr/bin/python3 -c 'import socket, sys
s = [socket.socket() for _ in range(int(sys.argv[1]))]
for x in s: x.bind(("127.0.0.1", 0))
print(" ".join(str(x.getsockname()[1]) for x in s))' "$1"
}
set -- $(free_ports 3); up=$1; hole=$2; port=$3

# The listener that never answers: it keeps every connection open and
# keeps count of the open ones in a file.
cat > "$work/hole.py" <<'PY'
import os, selectors, socket, sys
port, count = int(sys.argv[1]), sys.argv[2]
listener = socket.create_server(("127.0.0.1", port))
sel = selectors.DefaultSelector()
sel.register(listener, selectors.EVENT_READ)
open_now = set()
def note():
    with open(count + ".tmp", "w") as f:
        f.write(str(len(open_now)))
    os.replace(count + ".tmp", count)
note()
while True:
    for key, _ in sel.select():
        if key.fileobj is listener:
            c, _ = listener.accept()
            open_now.add(c)
            sel.register(c, selectors.EVENT_READ)
        else:
            c = key.fileobj
            if not c.recv(65536):
                sel.unregister(c)
                open_now.discard(c)
                c.close()
        note()
PY
/usr/bin/python3 "$work/hole.py" "$hole" "$work/hole.count" &
pids="$pids $!"

mkdir -p "$work/nginx/logs"
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
daemon off;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:$up;
    location = /v1/chat/completions {
      default_type application/json;
      return 200 '{"id":"c1","object":"chat.completion","model":"m","choices":[{"index":0,"message":{"role":"assistant","content":"Hello."},"finish_reason":"stop"}],"usage":{"prompt_tokens":5,"completion_tokens":2,"total_tokens":7}}';
    }
    location = /hang {
      proxy_pass http://127.0.0.1:$hole;
      proxy_read_timeout 3600s;
    }
  }
}
CONF
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids="$pids $!"

mkdir -p "$work/data" "$work/connectors" "$work/plugins"
key=$("$hub" keys --keystore "$work/data/keystore.redb" create --principal bench)
cat > "$work/policy.toml" <<POLICY
[principals."key:bench"]
connectors = ["bench", "hang"]
POLICY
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
redb_path = "$audit_dir/audit.redb"
[policy]
global_file = "$work/policy.toml"
[rate_limit]
burst = 100000000
refill_per_sec = 100000000.0
[egress]
allow_hosts = ["127.0.0.1"]
[[proxy_connectors]]
id = "bench"
upstream_url = "http://127.0.0.1:$up/v1/chat/completions"
[[proxy_connectors]]
id = "hang"
upstream_url = "http://127.0.0.1:$up/hang"
CONF

until_true() { # WHAT COMMAND...: polls COMMAND for up to 30 s
  what=$1; shift
  tries=0
  until "$@"; do
    tries=$((tries + 1))
    [ $tries -lt 600 ] || { echo "hanging_upstream: $what did not happen" >&2; exit 1; }
    sleep 0.05
  done
}
answers() { curl -fsS -o /dev/null "$1" 2>/dev/null; }
holding() { [ "$(cat "$work/hole.count" 2>/dev/null)" = "$1" ]; }

until_true "the upstream answering" answers "http://127.0.0.1:$up/v1/chat/completions"
"$hub" --config "$work/hub.toml" > "$work/hub.out" 2>&1 &
hub_pid=$!
pids="$pids $hub_pid"
until_true "the hub answering" answers "http://127.0.0.1:$port/healthz"

hang() { # starts one call that never gets its answer; waits until it is upstream
  curl -sS -o /dev/null -X POST -H "Authorization: Bearer $key" -H "content-type: application/json" \
    --data '{"model":"m","messages":[{"role":"user","content":"wait"}]}' \
    "http://127.0.0.1:$port/v1/infer/hang" 2>/dev/null &
  hang_pid=$!
  until_true "the hanging call reaching the upstream" holding 1
}
release() { # its client goes away; waits until the upstream connection is gone
  kill "$hang_pid" 2>/dev/null || true
  wait "$hang_pid" 2>/dev/null || true
  hang_pid=""
  until_true "the hanging call being dropped" holding 0
}

# measure: "rps p99_ms non2xx"
measure() {
  export WRK_HEADERS="Authorization: Bearer $key"
  url="http://127.0.0.1:$port/v1/infer/bench"
  wrk -t"$threads" -c"$conns" -d"${warmup}s" -s "$lua" "$url" > /dev/null
  wrk -t"$threads" -c"$conns" -d"${duration}s" --latency -s "$lua" "$url" | awk '
    /Requests\/sec/ {rps=$2}
    /Non-2xx or 3xx responses/ {bad=$NF}
    /^ +99%/ {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v=v*1000}; p99=v}
    END {printf "%.0f %.2f %d\n", rps, p99, bad}'
}

load() { cut -d' ' -f1-3 /proc/loadavg 2>/dev/null || echo "?"; }
echo "load before: $(load)"
printf '%-12s %10s %10s %8s\n' "run" "req/s" "p99 ms" "non-2xx"
hang
set -- $(measure); fresh=$1; printf '%-12s %10s %10s %8s\n' "hang-fresh" "$1" "$2" "$3"
release
set -- $(measure); none=$1; printf '%-12s %10s %10s %8s\n' "none" "$1" "$2" "$3"
hang
set -- $(measure); warm=$1; printf '%-12s %10s %10s %8s\n' "hang-warm" "$1" "$2" "$3"
release
set -- $(measure); again=$1; printf '%-12s %10s %10s %8s\n' "none-again" "$1" "$2" "$3"
echo "load after: $(load)"
awk -v f="$fresh" -v n="$none" -v w="$warm" -v a="$again" 'BEGIN {
  m = (n + a) / 2
  printf "ratios: hang-fresh/none %.2f, hang-warm/(mean of the nones beside it) %.2f\n", (n ? f/n : 0), (m ? w/m : 0) }'
