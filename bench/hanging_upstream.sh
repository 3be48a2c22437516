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

bench=hanging_upstream
build=${1:-build/release}
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib.sh"
hub=$(bench_binary "$build" zelm-hub) || bench_fail "zelm-hub not found"
bench_need wrk nginx curl
duration=${DURATION:-5}
warmup=${WARMUP:-2}
threads=${THREADS:-4}
conns=${CONNS:-64}
lua="$root/../shared/bench/wrk-post.lua"
[ -f "$lua" ] || bench_fail "$lua is missing"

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

set -- $(bench_free_ports 3); up=$1; hole=$2; port=$3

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

bench_nginx "$work/nginx" 2 <<CONF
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
CONF
pids="$pids $nginx_pid"

key=$(bench_key "$work" bench)
cat > "$work/policy.toml" <<POLICY
[principals."key:bench"]
connectors = ["bench", "hang"]
POLICY
{
  bench_hub_toml "$work" "127.0.0.1:$port" "$audit_dir" warn json
  bench_hub_open
  cat <<CONF
[[proxy_connectors]]
id = "bench"
upstream_url = "http://127.0.0.1:$up/v1/chat/completions"
[[proxy_connectors]]
id = "hang"
upstream_url = "http://127.0.0.1:$up/hang"
CONF
} > "$work/hub.toml"

holding() { [ "$(cat "$work/hole.count" 2>/dev/null)" = "$1" ]; }

bench_until "the upstream answering" bench_answers "http://127.0.0.1:$up/v1/chat/completions"
"$hub" --config "$work/hub.toml" > "$work/hub.out" 2>&1 &
hub_pid=$!
pids="$pids $hub_pid"
bench_until "the hub answering" bench_answers "http://127.0.0.1:$port/healthz"

hang() { # starts one call that never gets its answer; waits until it is upstream
  curl -sS -o /dev/null -X POST -H "Authorization: Bearer $key" -H "content-type: application/json" \
    --data '{"model":"m","messages":[{"role":"user","content":"wait"}]}' \
    "http://127.0.0.1:$port/v1/infer/hang" 2>/dev/null &
  hang_pid=$!
  bench_until "the hanging call reaching the upstream" holding 1
}
release() { # its client goes away; waits until the upstream connection is gone
  kill "$hang_pid" 2>/dev/null || true
  wait "$hang_pid" 2>/dev/null || true
  hang_pid=""
  bench_until "the hanging call being dropped" holding 0
}

# measure: "rps p50_ms p99_ms non2xx"
measure() {
  export WRK_HEADERS="Authorization: Bearer $key"
  url="http://127.0.0.1:$port/v1/infer/bench"
  wrk -t"$threads" -c"$conns" -d"${warmup}s" -s "$lua" "$url" > /dev/null
  bench_wrk -t"$threads" -c"$conns" -d"${duration}s" --latency -s "$lua" "$url"
}

echo "load before: $(bench_load)"
printf '%-12s %10s %10s %8s\n' "run" "req/s" "p99 ms" "non-2xx"
hang
set -- $(measure); fresh=$1; printf '%-12s %10s %10s %8s\n' "hang-fresh" "$1" "$3" "$4"
release
set -- $(measure); none=$1; printf '%-12s %10s %10s %8s\n' "none" "$1" "$3" "$4"
hang
set -- $(measure); warm=$1; printf '%-12s %10s %10s %8s\n' "hang-warm" "$1" "$3" "$4"
release
set -- $(measure); again=$1; printf '%-12s %10s %10s %8s\n' "none-again" "$1" "$3" "$4"
echo "load after: $(bench_load)"
awk -v f="$fresh" -v n="$none" -v w="$warm" -v a="$again" 'BEGIN {
  m = (n + a) / 2
  printf "ratios: hang-fresh/none %.2f, hang-warm/(mean of the nones beside it) %.2f\n", (n ? f/n : 0), (m ? w/m : 0) }'
