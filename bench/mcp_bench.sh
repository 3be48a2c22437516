#!/bin/sh
# mcp_bench.sh BUILD_DIR: the MCP endpoint and the web-search API, each beside
# its peer in one run of one hub.
#
#   scan      tools/call zelm_scan beside POST /v1/scan, the same 1 KiB text,
#             64 connections
#   list      tools/list (100 built-in tools: zelm_scan, zelm_search and 98
#             agents exposed over MCP) beside ping over /mcp, 64 connections
#   upstream  tools/call of an upstream tool ("up.echo") beside the same
#             JSON-RPC POST sent straight to the fake upstream, 16
#             connections, then both at one connection (p50)
#   search    POST /v1/search beside a direct POST to the fake provider,
#             64 connections
#
# The fakes are one nginx on loopback answering as the system tests' fakes
# do: the upstream's tools/call answer at /json/mcp and the provider's
# default reply at /v1/messages (the hub reaches it through
# ANTHROPIC_BASE_URL). nginx answers from memory, so the direct figures are
# what loopback allows and the ratios hold the hub's whole cost. (The Python
# fakes of the system tests write headers and body apart and wait out the
# delayed acknowledgement, about 40 ms a request: so slow a peer hides the
# hub.) The audit store is on a tmpfs (/dev/shm, or AUDIT_DIR): the upstream
# call and the search each append one event. The vault runs its two rules in
# block mode over the scanned text, which holds no match. tools/list and
# ping use a key that holds no upstream, so no upstream is asked.
#
# Prints requests per second, p50 and p99 of each run, each pair's ratio
# hub/peer and the load average around the runs. Every answer is checked
# once before its run; wrk's non-2xx count is printed. Nothing is asserted.
# Bounded: loopback only, a few seconds per run (MCP_BENCH_SECONDS).
set -eu

bench=mcp_bench
build=${1:-build/release}
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib.sh"
hub=$(bench_binary "$build" zelm-hub) || bench_fail "zelm-hub not found"
bench_need wrk nginx curl
duration=${MCP_BENCH_SECONDS:-5}
threads=${MCP_BENCH_THREADS:-4}
agents=98

work=$(mktemp -d)
audit_dir=$(mktemp -d "${AUDIT_DIR:-/dev/shm}/zelm-mcp-bench.XXXXXX")
hub_pid=""
nginx_pid=""
cleanup() {
  [ -n "$hub_pid" ] && kill "$hub_pid" 2>/dev/null && wait "$hub_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work" "$audit_dir"
}
trap cleanup EXIT INT TERM

# The bodies: the 1 KiB text (letters and blanks, nothing the vault matches),
# the JSON-RPC requests and the fakes' answers, written once by python so the
# JSON is exact.
/usr/bin/python3 - "$work" <<'PY'
import json, sys
work = sys.argv[1]
words = "the quick brown fox jumps over a lazy dog and keeps running far away "
text = (words * 20)[:1024]
def put(name, value):
    with open(f"{work}/{name}", "w") as f:
        f.write(value if isinstance(value, str) else json.dumps(value, separators=(",", ":")))
put("text", text)
put("scan.json", {"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                  "params": {"name": "zelm_scan", "arguments": {"text": text}}})
put("list.json", {"jsonrpc": "2.0", "id": 1, "method": "tools/list"})
put("ping.json", {"jsonrpc": "2.0", "id": 1, "method": "ping"})
arguments = {"text": "bench"}
put("upstream.json", {"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                      "params": {"name": "up.echo", "arguments": arguments}})
# What the hub sends the upstream for that call (its own id 1).
put("direct.json", {"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                    "params": {"name": "echo", "arguments": arguments}})
put("search.json", {"query": "bench query"})
put("messages.json", {"model": "claude-sonnet-4-5", "max_tokens": 1024,
                      "messages": [{"role": "user", "content": "bench query"}],
                      "tools": [{"type": "web_search_20250305", "name": "web_search", "max_uses": 5}]})
echo = {"jsonrpc": "2.0", "id": 1,
        "result": {"content": [{"type": "text", "text": json.dumps(arguments, sort_keys=True)}], "isError": False}}
reply = {"stop_reason": "end_turn", "content": [
    {"type": "web_search_tool_result",
     "content": [{"type": "web_search_result", "url": "https://example.test/a", "title": "A", "page_age": "1 day"}]},
    {"type": "text", "text": "Answer.", "citations": [{"url": "https://example.test/a", "cited_text": "passage"}]}]}
def nginx_string(value):
    return "'" + json.dumps(value, separators=(",", ":")).replace("\\", "\\\\").replace("'", "\\'") + "'"
put("echo.conf", nginx_string(echo))
put("reply.conf", nginx_string(reply))
PY

nport=$(bench_free_ports 1)
bench_nginx "$work/nginx" "$(nproc)" <<CONF
  client_body_buffer_size 64k;
  server {
    listen 127.0.0.1:$nport;
    location = /json/mcp { default_type application/json; return 200 $(cat "$work/echo.conf"); }
    location = /v1/messages { default_type application/json; return 200 $(cat "$work/reply.conf"); }
  }
CONF
bench_until "nginx answering" bench_answers "http://127.0.0.1:$nport/v1/messages"
up_origin="http://127.0.0.1:$nport"
provider_origin=$up_origin

# The hub: plain HTTP, compression off, a bucket that never throttles.
cat > "$work/policy.toml" <<POLICY
[principals."key:bench"]
connectors = ["search", "up"]

# tools/list and ping: the built-in tools only, no upstream asked.
[principals."key:lister"]
connectors = ["search"]
POLICY
{
  bench_hub_toml "$work" "127.0.0.1:0" "$audit_dir"
  cat <<'CONF'

[compression]
enabled = false
CONF
  bench_hub_open
  cat <<CONF

[[mcp_upstreams]]
id = "up"
url = "$up_origin/json/mcp"

[search]
[[search.providers]]
id = "web"
backend = "anthropic"
api_key = "\$SEARCH_KEY"
CONF
  bench_vault_rules
} > "$work/hub.toml"
bench_agents "$work" "$agents"
key=$(bench_key "$work" bench 2>"$work/key.log") || { cat "$work/key.log" >&2; exit 1; }
lister=$(bench_key "$work" lister 2>"$work/key.log") || { cat "$work/key.log" >&2; exit 1; }

ANTHROPIC_BASE_URL="$provider_origin" SEARCH_KEY=sk-bench \
  "$hub" --config "$work/hub.toml" > "$work/out.log" 2>&1 &
hub_pid=$!
bench_hub_addr "$work/out.log"

# lua NAME METHOD BODYFILE CONTENT_TYPE [AUTH]: a wrk script for one request.
lua() {
  {
    echo "wrk.method = \"$2\""
    printf 'wrk.body = [==['; cat "$work/$3"; printf ']==]\n'
    echo "wrk.headers[\"Content-Type\"] = \"$4\""
    [ -z "${5:-}" ] || echo "wrk.headers[\"Authorization\"] = \"Bearer $5\""
  } > "$work/$1.lua"
}
lua scan-mcp POST scan.json application/json "$key"
lua scan-rest POST text text/plain "$key"
lua list POST list.json application/json "$lister"
lua ping POST ping.json application/json "$lister"
lua upstream POST upstream.json application/json "$key"
lua direct POST direct.json application/json
lua search POST search.json application/json "$key"
lua messages POST messages.json application/json

# check NAME BODYFILE URL EXPECTED: one request of the run's kind, whose
# answer, without its blanks, must hold EXPECTED, before the run.
check() {
  type=$(sed -n 's/^wrk.headers\["Content-Type"\] = "\(.*\)"$/\1/p' "$work/$1.lua")
  bearer=$(sed -n 's/^wrk.headers\["Authorization"\] = "\(.*\)"$/\1/p' "$work/$1.lua")
  answer=$(curl -s -X POST -H "Content-Type: $type" ${bearer:+-H "Authorization: $bearer"} \
    --data-binary "@$work/$2" "$3" | tr -d ' ')
  case $answer in
    *"$4"*) ;;
    *) echo "mcp_bench: $1 answered: $(printf '%s' "$answer" | head -c 300)" >&2; exit 1 ;;
  esac
}

# wrk_run NAME URL CONNS: "rps p50_ms p99_ms non2xx"
wrk_run() {
  t=$threads; [ "$3" -ge "$t" ] || t=$3
  bench_wrk -t"$t" -c"$3" -d"${duration}s" --latency -s "$work/$1.lua" "$2"
}

row() { printf '%-34s %6s %9s %9s %9s %8s\n' "$@"; }
# run LABEL NAME URL CONNS: one wrk run, printed; sets r_rps and r_p50.
run() {
  set -- "$1" "$2" "$3" "$4" $(wrk_run "$2" "$3" "$4")
  r_rps=$5; r_p50=$6
  row "$1" "$4" "$5" "$6" "$7" "$8"
}
hub_url="http://$hub_addr"

check scan-mcp scan.json "$hub_url/mcp" '\"verdict\":\"clean\"'
check scan-rest text "$hub_url/v1/scan" '"verdict":"'
check list list.json "$hub_url/mcp" '"zelm_search"'
check ping ping.json "$hub_url/mcp" '"result":{}'
check upstream upstream.json "$hub_url/mcp" '"isError":false'
check direct direct.json "$up_origin/json/mcp" '"isError":false'
check search search.json "$hub_url/v1/search" 'example.test'
check messages messages.json "$provider_origin/v1/messages" 'example.test'
listed=$(curl -s -X POST -H "Content-Type: application/json" -H "Authorization: Bearer $lister" \
  --data-binary "@$work/list.json" "$hub_url/mcp")
tools=$(printf '%s' "$listed" | grep -o '"inputSchema"' | wc -l)

echo "mcp_bench: $hub, ${duration}s per run; tools/list: $tools tools, $(printf '%s' "$listed" | wc -c) bytes"
echo "load before: $(bench_load)"
row "run" "conns" "req/s" "p50 ms" "p99 ms" "non-2xx"
run "tools/call zelm_scan (/mcp)" scan-mcp "$hub_url/mcp" 64; scan_mcp=$r_rps
run "POST /v1/scan" scan-rest "$hub_url/v1/scan" 64; scan_rest=$r_rps
run "tools/list (/mcp)" list "$hub_url/mcp" 64; list_rps=$r_rps
run "ping (/mcp)" ping "$hub_url/mcp" 64; ping_rps=$r_rps
run "tools/call up.echo (/mcp)" upstream "$hub_url/mcp" 16; up_rps=$r_rps
run "same POST straight to the fake" direct "$up_origin/json/mcp" 16; direct_rps=$r_rps
run "tools/call up.echo" upstream "$hub_url/mcp" 1; up_p50=$r_p50
run "same POST straight to the fake" direct "$up_origin/json/mcp" 1; direct_p50=$r_p50
run "POST /v1/search" search "$hub_url/v1/search" 64; search_rps=$r_rps
run "POST straight to the provider" messages "$provider_origin/v1/messages" 64; messages_rps=$r_rps
echo "load after: $(bench_load)"
echo "ratio zelm_scan / v1/scan:   $(bench_ratio "$scan_mcp" "$scan_rest") (target >= 0.9)"
echo "ratio tools/list / ping:     $(bench_ratio "$list_rps" "$ping_rps") (target >= 0.7)"
echo "ratio upstream / direct:     $(bench_ratio "$up_rps" "$direct_rps") (target >= 0.5)"
echo "one connection, p50:         upstream ${up_p50} ms, direct ${direct_p50} ms (target <= 2x direct + one audit append)"
echo "ratio search / direct:       $(bench_ratio "$search_rps" "$messages_rps") (target >= 0.5)"

# One audit append on the same file system, when the micro-benchmark was built.
if [ -x "$build/bench-bin/audit_bench" ]; then
  line=$(ZELM_BENCH_DIR=$audit_dir "$build/bench-bin/audit_bench" --benchmark_filter='BM_Append/1/' 2>/dev/null |
    grep -o 'p50_us=[^ ]* p99_us=[^ ]*' || true)
  echo "one audit append on $(dirname "$audit_dir"): ${line:-not measured}"
fi
