#!/bin/sh
# bench/pipeline/count.sh [BUILD_DIR]: what one model call costs the hub,
# counted rather than timed: system calls (the raw_syscalls tracepoint)
# and CPU time per call of the hub process, over a closed-loop run of wrk
# against the hub of run.sh's configuration (full pipeline, durable audit,
# a proxy connector in front of run-peers.sh's fake upstream), pinned as
# run-peers.sh pins (load 0-3, upstream 4-5, hub 6-7).
#
# Settings: LOG_LEVELS (default "info warn", one run each), DURATION
# (seconds counted, default 5, after a warm-up of 2), CONNS (default 64),
# ROUTE_PATH (default /v1/infer/bench; /v1/infer/bench-stream streams;
# /v1/chat/completions takes the `[[proxies]]` prefix "/v1"),
# AUDIT_DIR (as run.sh), SYSCALLS (names whose counts per call are shown
# one by one, default "recvfrom sendmsg sendto read write writev epoll_wait
# epoll_ctl pwrite64 fdatasync futex"), ALLOCATIONS=1 (also counts calls
# of the C library's malloc, through a uprobe made for the run and removed
# after it). Needs perf and wrk. Nothing is asserted.
set -eu

bench="pipeline count"
build=${1:-build/release}
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/lib.sh"
shared="$root/../shared/bench"
bench_need wrk perf
hub=$(bench_binary "$build" zelm-hub) || bench_fail "zelm-hub not found (build $build first)"
upstream_bin="$shared/.deps/fake-upstream"
[ -x "$upstream_bin" ] || cc -O2 -pthread -o "$upstream_bin" "$shared/fake-upstream.c"

work=$(mktemp -d)
audit_dir=$work/data
if [ -n "${AUDIT_DIR:-}" ]; then audit_dir=$(mktemp -d "$AUDIT_DIR/zelm-count-audit.XXXXXX"); fi
pids=""
probe=""
trap 'for p in $pids; do kill "$p" 2>/dev/null || true; done; rm -rf "$work" "$audit_dir"
  [ -z "$probe" ] || perf probe -q -d "$probe"' EXIT INT TERM
if [ "${ALLOCATIONS:-0}" = 1 ]; then
  libc=$(ldd "$hub" | awk '/libc.so.6/ {print $3}')
  perf probe -q -x "$libc" -a zelm_count_malloc=malloc || bench_fail "perf probe on $libc failed"
  probe=probe_libc:zelm_count_malloc
fi
key=$(bench_key "$work" bench 2>/dev/null)
cat > "$work/policy.toml" <<POLICY
[principals."key:bench"]
connectors = ["passthrough", "bench", "bench-stream"]
POLICY
set -- $(bench_free_ports 2)
up_port=$1
hub_port=$2
taskset -c 4-5 "$upstream_bin" -l 127.0.0.1 -p "$up_port" -t 2 >"$work/upstream.log" 2>&1 &
pids="$pids $!"

for level in ${LOG_LEVELS:-info warn}; do
  rm -rf "$audit_dir/audit.redb"*
  {
    bench_hub_toml "$work" "127.0.0.1:$hub_port" "$audit_dir" "$level" json
    bench_hub_open
    bench_vault_rules
    cat <<CONF
[[proxies]]
id = "bench"
prefix = "/v1"
upstream = "http://127.0.0.1:$up_port/v1"
stream_response = true
[[proxy_connectors]]
id = "bench"
upstream_url = "http://127.0.0.1:$up_port/v1/chat/completions"
[[proxy_connectors]]
id = "bench-stream"
upstream_url = "http://127.0.0.1:$up_port/v1/chat/completions"
stream_response = true
CONF
  } > "$work/hub.toml"
  taskset -c 6-7 "$hub" --config "$work/hub.toml" >"$work/hub.out" 2>&1 &
  hub_pid=$!
  pids="$pids $hub_pid"
  bench_until "the hub answering /healthz" bench_answers "http://127.0.0.1:$hub_port/healthz"
  url="http://127.0.0.1:$hub_port${ROUTE_PATH:-/v1/infer/bench}"
  load() { # SECONDS
    WRK_HEADERS="Authorization: Bearer $key" taskset -c 0-3 wrk -t4 -c"${CONNS:-64}" -d"$1"s \
      -s "$shared/wrk-post.lua" "$url"
  }
  load 2 >/dev/null
  seconds=${DURATION:-5}
  events=raw_syscalls:sys_enter,task-clock
  for name in ${SYSCALLS:-recvfrom sendmsg sendto read write writev epoll_wait epoll_ctl pwrite64 fdatasync futex}; do
    events="$events,syscalls:sys_enter_$name"
  done
  [ -z "$probe" ] || events="$events,$probe"
  perf stat -x, -e "$events" -p "$hub_pid" -o "$work/stat" -- sleep $((seconds + 1)) &
  stat_pid=$!
  sleep 0.5
  load "$seconds" > "$work/wrk"
  wait "$stat_pid" || true
  # wrk's "N requests in Ts"; perf's counts. The counted window is half a
  # second longer at each end than the load, when the hub is idle.
  calls=$(sed -n 's/^ *\([0-9][0-9]*\) requests in.*/\1/p' "$work/wrk")
  rps=$(sed -n 's/^Requests\/sec: *\([0-9.]*\).*/\1/p' "$work/wrk")
  syscalls=$(awk -F, '/raw_syscalls:sys_enter/ {print $1}' "$work/stat")
  cpu_ms=$(awk -F, '/task-clock/ {print $1}' "$work/stat")
  awk -v l="$level" -v c="$calls" -v s="$syscalls" -v t="$cpu_ms" -v r="$rps" 'BEGIN {
    printf "[pipeline count] level %s: %d calls, %.0f req/s, %.1f syscalls per call, %.1f CPU us per call\n",
      l, c, r, s / c, t * 1000 / c }'
  awk -F, -v c="$calls" '$3 ~ /^syscalls:sys_enter_/ {
    sub(/^syscalls:sys_enter_/, "", $3); line = line sprintf(" %s=%.2f", $3, $1 / c) }
    $3 ~ /zelm_count_malloc/ { line = line sprintf(" malloc=%.1f", $1 / c) }
    END { print "[pipeline count]   per call:" line }' "$work/stat"
  kill "$hub_pid"
  wait "$hub_pid" 2>/dev/null || true
done
