"""POST /mcp over the real listener: authentication, the envelope, the
built-in tools, and upstream MCP servers (JSON, event-stream and session
servers, one that hangs, one that answers HTML) behind the egress
allow-list, with their audit events and the start-up lines."""
import http.client
import json
import pathlib
import socket
import subprocess
import threading

import httpx
import pytest

from test_ingress import Hub
from test_scan import make_key

FAKE = pathlib.Path(__file__).resolve().parent / "fakes" / "mcp_upstream.py"


class Upstream:
    def __init__(self):
        self.proc = subprocess.Popen(["/usr/bin/python3", str(FAKE)], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        line = self.proc.stdout.readline().decode()
        assert line.startswith("PORT "), line
        self.origin = f"http://127.0.0.1:{int(line.split()[1])}"

    def requests(self):
        return httpx.get(self.origin + "/_fake/requests").json()

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)


@pytest.fixture
def upstream():
    fake = Upstream()
    yield fake
    fake.stop()


def upstreams(origin):
    port = origin.rsplit(":", 1)[1]
    entries = ""
    for id_, mode, extra in [("js", "json", 'acl = "mcp-js"\nmax_body_bytes = 300000'), ("ev", "sse", ""), ("se", "session", ""),
                             ("slow", "hang", "timeout_ms = 300"), ("bad", "html", ""), ("big", "huge", ""),
                             ("off", "json", "enabled = false"), ("loop", "json", "")]:
        host = "127.0.0.2" if id_ == "loop" else "127.0.0.1"
        entries += f'\n[[mcp_upstreams]]\nid = "{id_}"\nurl = "http://{host}:{port}/{mode}/mcp"\n{extra}\n'
    return entries + '\n[[mcp_upstreams]]\nid = "cred"\nurl = "http://user:pw@127.0.0.1:1/mcp"\n'


POLICY = """
[principals."key:agent"]
connectors = ["mcp-js", "ev", "se", "slow", "bad", "big", "off", "loop", "cred"]
"""


def start_hub(bin_dir, tmp_path, monkeypatch, policy, allow_hosts, extra, burst=60):
    """A hub whose egress admits `allow_hosts`, whose policy adds `policy`
    to the fixture policy and whose callers get buckets of `burst`."""
    import test_ingress
    fixtures = tmp_path / "fixtures"
    fixtures.mkdir()
    template = (test_ingress.FIXTURES / "hub.toml.in").read_text()
    if burst != 60:  # a bucket that does not refill while the test runs
        template = template.replace("burst = 60\nrefill_per_sec = 1.0", f"burst = {burst}\nrefill_per_sec = 0.001")
    (fixtures / "hub.toml.in").write_text(template.replace("allow_hosts = []", f"allow_hosts = {json.dumps(allow_hosts)}"))
    (fixtures / "policy.toml").write_text((test_ingress.FIXTURES / "policy.toml").read_text() + policy)
    monkeypatch.setattr(test_ingress, "FIXTURES", fixtures)
    return Hub(bin_dir, tmp_path, extra=extra)


@pytest.fixture
def mcp_hub(bin_dir, tmp_path, upstream, monkeypatch):
    key = make_key(bin_dir, tmp_path, "agent")
    other = make_key(bin_dir, tmp_path, "nobody")
    h = start_hub(bin_dir, tmp_path, monkeypatch, POLICY, ["127.0.0.1", "127.0.0.2"], upstreams(upstream.origin))
    assert h.addr, h.output()
    h.key, h.other = key, other
    yield h
    h.stop()


def rpc(hub, message, key=None, raw=None):
    headers = {"Content-Type": "application/json"}
    if key is not False:
        headers["Authorization"] = f"Bearer {key or hub.key}"
    body = raw if raw is not None else json.dumps(message).encode()
    return httpx.post(f"http://{hub.addr}/mcp", content=body, headers=headers, timeout=30)


def test_unauthenticated_callers_get_the_json_rpc_401(mcp_hub):
    for key in (False, "nope"):
        r = rpc(mcp_hub, {"id": 1, "method": "ping"}, key=key)
        assert r.status_code == 401
        assert r.content == b'{"jsonrpc":"2.0","id":null,"error":{"code":-32001,"message":"unauthorized: bearer token required"}}'
    r = rpc(mcp_hub, None, key="nope", raw=b"x" * 200_000)
    assert r.status_code == 401, "the size answer needs an authenticated caller"


def test_ping_and_scan(mcp_hub):
    assert rpc(mcp_hub, {"jsonrpc": "2.0", "id": 7, "method": "ping"}).content == b'{"jsonrpc":"2.0","id":7,"result":{}}'
    r = rpc(mcp_hub, {"id": "s", "method": "tools/call", "params": {"name": "zelm_scan", "arguments": {"text": "hi"}}})
    assert r.json() == {"jsonrpc": "2.0", "id": "s",
                        "result": {"content": [{"type": "text", "text": '{"matches":[],"verdict":"clean"}'}], "isError": False}}


def test_oversized_bodies_get_the_size_result(mcp_hub):
    r = rpc(mcp_hub, None, raw=b" " * 100_001)
    assert r.status_code == 200
    text = r.json()["result"]["content"][0]["text"]
    assert json.loads(text) == {"bytes": 100001, "error": "file_too_large", "limit_bytes": 100000,
                                "message": "file_too_large: the request is 0.1 MiB > the 0.1 MiB limit — nothing was forwarded"}
    assert r.json()["result"]["isError"] is True


def padded(message, size):
    """`message` as JSON, padded with blanks to `size` bytes."""
    body = json.dumps(message).encode()
    return body + b" " * (size - len(body))


def size_answer(r):
    assert r.status_code == 200, r.content[:200]
    assert r.json()["result"]["isError"] is True
    return r.json()["id"], json.loads(r.json()["result"]["content"][0]["text"])


def post_chunked(hub, body, key):
    """POST /mcp with a body of unknown length (HTTP/1.1 chunked)."""
    headers = {"Content-Type": "application/json", "Authorization": f"Bearer {key}"}
    pieces = (body[i:i + 65536] for i in range(0, len(body), 65536))
    return httpx.post(f"http://{hub.addr}/mcp", content=pieces, headers=headers, timeout=60)


def post_reading_while_sending(hub, headers, body, chunked=False):
    """POST /mcp over HTTP/1.1 from a client that reads while it sends, as a
    client must whose body the hub answers before reading it whole: the
    answer stands however the connection ends after it. (A client that
    only reads once it has sent everything relies on the hub's linger,
    which is bounded in time, to take the rest of its body.)"""
    host, port = hub.addr.rsplit(":", 1)
    sock = socket.create_connection((host, int(port)), timeout=60)
    fields = {"Host": hub.addr, "Content-Type": "application/json", "Connection": "close", **headers}
    if chunked:
        fields["Transfer-Encoding"] = "chunked"
        pieces = [b"%x\r\n" % len(body[i:i + 65536]) + body[i:i + 65536] + b"\r\n" for i in range(0, len(body), 65536)]
        pieces.append(b"0\r\n\r\n")
    else:
        fields["Content-Length"] = str(len(body))
        pieces = [body]
    head = "POST /mcp HTTP/1.1\r\n" + "".join(f"{k}: {v}\r\n" for k, v in fields.items()) + "\r\n"

    def send():
        try:
            sock.sendall(head.encode())
            for piece in pieces:
                sock.sendall(piece)
        except OSError:
            pass  # the hub has answered and let the connection go

    sender = threading.Thread(target=send)
    sender.start()
    try:
        answer = http.client.HTTPResponse(sock)
        answer.begin()  # reads past an interim 100 Continue
        return httpx.Response(answer.status, headers=answer.getheaders(), content=answer.read())
    finally:
        try:
            sock.shutdown(socket.SHUT_RDWR)  # ends a send still under way
        except OSError:
            pass  # the hub has reset the connection: no send is under way
        sender.join()
        sock.close()


# Base limit 100,000; the enabled upstream "js" allows 300,000 (the request
# limit). A body past the request limit is counted to its end, a declared
# length is taken as said; a body between the two limits is measured
# against its target's allowance.
@pytest.mark.parametrize("size,name,declared,answer_id,bytes_,limit", [
    (1_000_000, None, False, None, 1_000_000, 300_000),
    (400_000, None, True, None, 400_000, 300_000),
    (200_000, "zelm_scan", False, 5, 200_000, 100_000),
    (300_001, "js.echo", False, None, 300_001, 300_000),
])
def test_size_answers_count_the_whole_body(mcp_hub, size, name, declared, answer_id, bytes_, limit):
    message = {"id": 5, "method": "tools/call", "params": {"name": name, "arguments": {}}} if name else {"id": 5}
    body = padded(message, size)
    if declared:
        # Answered from the head: the body is never read.
        r = post_reading_while_sending(mcp_hub, {"Authorization": f"Bearer {mcp_hub.key}"}, body)
    else:
        r = post_chunked(mcp_hub, body, mcp_hub.key)
    got_id, document = size_answer(r)
    assert (got_id, document["bytes"], document["limit_bytes"]) == (answer_id, bytes_, limit)


def test_a_body_within_the_upstream_allowance_reaches_it(mcp_hub):
    body = padded({"id": 6, "method": "tools/call", "params": {"name": "js.echo", "arguments": {"a": 1}}}, 250_000)
    r = post_chunked(mcp_hub, body, mcp_hub.key)
    assert r.json() == {"jsonrpc": "2.0", "id": 6,
                        "result": {"content": [{"type": "text", "text": '{"a": 1}'}], "isError": False}}


def test_without_a_bearer_only_the_base_limit_is_read(mcp_hub):
    for key in ("", "nope"):
        headers = {"Authorization": f"Bearer {key}"} if key else {}
        # Without a bearer the answer comes once the base limit is read.
        r = post_reading_while_sending(mcp_hub, headers, b" " * (16 * 65536), chunked=True)
        assert r.status_code == 401
        assert r.json()["error"]["code"] == -32001


def test_http2_bodies_of_unknown_length_are_counted(mcp_hub):
    body = padded({"id": 1}, 1_000_000)
    done = subprocess.run(["curl", "-sS", "--http2-prior-knowledge", "-X", "POST", "-T", "-",
                           "-H", f"Authorization: Bearer {mcp_hub.key}", "-H", "Content-Type: application/json",
                           f"http://{mcp_hub.addr}/mcp"], input=body, capture_output=True, timeout=60)
    assert done.returncode == 0, done.stderr
    answer = json.loads(done.stdout)
    document = json.loads(answer["result"]["content"][0]["text"])
    assert (answer["id"], document["bytes"], document["limit_bytes"]) == (None, 1_000_000, 300_000)


def test_upstream_tools_are_listed_for_holders_only(mcp_hub, upstream):
    names = [t["name"] for t in rpc(mcp_hub, {"id": 1, "method": "tools/list"}).json()["result"]["tools"]]
    assert names == ["zelm_scan", "js.echo", "js.fail", "ev.echo", "ev.fail", "se.echo", "se.fail", "loop.echo", "loop.fail"]
    seen = upstream.requests()
    assert all(r["headers"]["accept"] == "application/json, text/event-stream" for r in seen)
    assert any(r["headers"].get("mcp-session-id") == "s1" for r in seen)
    other = [t["name"] for t in rpc(mcp_hub, {"id": 1, "method": "tools/list"}, key=mcp_hub.other).json()["result"]["tools"]]
    assert other == ["zelm_scan"]
    out = mcp_hub.output()
    assert "mcp upstream loaded from config" in out and 'id="off"' in out
    assert "mcp upstream url is not an http(s) target" in out and "pw@" not in out
    assert "upstream host 127.0.0.2 is not a routable loopback" in out


@pytest.mark.parametrize("name,arguments,answer", [
    ("js.echo", {"a": 1}, {"result": {"content": [{"type": "text", "text": '{"a": 1}'}], "isError": False}}),
    ("ev.echo", {"b": 2}, {"result": {"content": [{"type": "text", "text": '{"b": 2}'}], "isError": False}}),
    ("se.fail", {}, {"result": {"content": [{"type": "text", "text": "{}"}], "isError": True}}),
    ("off.echo", {}, {"error": {"code": -32601, "message": "no tool named 'off.echo'"}}),
    ("cred.echo", {}, {"error": {"code": -32603, "message": "upstream 'cred' host is not egress-allowed"}}),
])
def test_upstream_calls(mcp_hub, name, arguments, answer):
    r = rpc(mcp_hub, {"id": 5, "method": "tools/call", "params": {"name": name, "arguments": arguments}})
    assert r.status_code == 200
    assert r.json() == {"jsonrpc": "2.0", "id": 5, **answer}


def test_upstream_failures_and_audit(mcp_hub):
    r = rpc(mcp_hub, {"id": 1, "method": "tools/call", "params": {"name": "bad.echo"}}).json()
    assert r["error"]["code"] == -32603 and r["error"]["message"].startswith("upstream 'bad' bad JSON: ")
    r = rpc(mcp_hub, {"id": 1, "method": "tools/call", "params": {"name": "slow.echo"}}).json()
    assert r["error"]["code"] == -32603 and r["error"]["message"].startswith("upstream 'slow': ")
    r = rpc(mcp_hub, {"id": 1, "method": "tools/call", "params": {"name": "js.echo"}}, key=mcp_hub.other).json()
    assert r["error"] == {"code": -32002, "message": "principal lacks 'mcp-js' ACL"}
    mcp_hub.stop()
    audit = subprocess.run(["strings", str(mcp_hub.config.parent / "data" / "audit.redb")], capture_output=True).stdout
    assert b"mcp.upstream bad.echo" in audit and b"mcp.upstream slow.echo" in audit


def _rss_peak_kib(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    raise AssertionError("no VmHWM")


def test_upstream_tool_lists_are_bounded(bin_dir, tmp_path, upstream, monkeypatch):
    """Hostile upstream lists: more tools than max_tools are cut to the
    first ones, names a client cannot show safely are left out, an answer
    over max_list_bytes adds nothing, each with one warning; concurrent
    lists of a 16.5 MB answer stay within a bounded peak of memory; a slow
    session retry keeps to the upstream's timeout_ms as a whole."""
    port = upstream.origin.rsplit(":", 1)[1]
    entries = ""
    for id_, mode, extra in [("many", "many", "max_tools = 10"), ("names", "names", ""),
                             ("flood", "flood", "max_body_bytes = 67108864"), ("slow", "slow400", "timeout_ms = 1000")]:
        entries += f'\n[[mcp_upstreams]]\nid = "{id_}"\nurl = "http://127.0.0.1:{port}/{mode}/mcp"\n{extra}\n'
    key = make_key(bin_dir, tmp_path, "agent")
    policy = '\n[principals."key:agent"]\nconnectors = ["many", "names", "flood", "slow"]\n'
    hub = start_hub(bin_dir, tmp_path, monkeypatch, policy, ["127.0.0.1"], entries)
    assert hub.addr, hub.output()
    hub.key = key
    try:
        names = [t["name"] for t in rpc(hub, {"id": 1, "method": "tools/list"}).json()["result"]["tools"]]
        assert names == ["zelm_scan"] + [f"many.t{i}" for i in range(10)] + ["names.plain", "names.dots.and-dash_9"]
        out = hub.output()
        for warning in ("mcp upstream lists more tools than max_tools; the rest are left out",
                        "mcp upstream tools with invalid names left out",
                        "mcp upstream tools/list answer is larger than max_list_bytes; its tools are left out"):
            assert out.count(warning) == 1, warning
        assert "Injected" not in out

        # Eight lists at once: each would parse the whole 16.5 MB answer.
        before = _rss_peak_kib(hub.proc.pid)
        results = []

        def list_once():
            results.append(rpc(hub, {"id": 2, "method": "tools/list"}).status_code)
        threads = [threading.Thread(target=list_once) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert results == [200] * 8
        grown_mib = (_rss_peak_kib(hub.proc.pid) - before) / 1024
        assert grown_mib < 400, grown_mib

        # 0.4 s for the refused request, 0.4 s for initialize, 0.4 s for the
        # retry: more than the 1 s the exchange may take.
        r = rpc(hub, {"id": 3, "method": "tools/call", "params": {"name": "slow.echo", "arguments": {}}}).json()
        assert r["error"]["code"] == -32603 and r["error"]["message"].startswith("upstream 'slow': "), r
    finally:
        hub.stop()


def test_tool_calls_count_in_the_callers_rate_limit(bin_dir, tmp_path, upstream, monkeypatch):
    """tools/list and tools/call take tokens of the caller's bucket like a
    model call: past the burst they are answered 429 with Retry-After;
    ping and initialize are not counted."""
    key = make_key(bin_dir, tmp_path, "agent")
    hub = start_hub(bin_dir, tmp_path, monkeypatch, "", ["127.0.0.1"], "", burst=3)
    assert hub.addr, hub.output()
    hub.key = key
    try:
        for _ in range(5):
            assert rpc(hub, {"id": 1, "method": "ping"}).status_code == 200
        statuses = [rpc(hub, {"id": 1, "method": "tools/list"}).status_code for _ in range(6)]
        assert statuses == [200, 200, 200, 429, 429, 429]
        r = rpc(hub, {"id": 7, "method": "tools/call", "params": {"name": "zelm_scan", "arguments": {}}})
        assert r.status_code == 429 and int(r.headers["retry-after"]) >= 1
        assert r.json() == {"jsonrpc": "2.0", "id": 7, "error": {"code": -32003, "message": "rate limit"}}
    finally:
        hub.stop()
