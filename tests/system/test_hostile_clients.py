"""The main listener against clients that try to smuggle a request past a
proxy or to make one connection hold more than its share, clients that
leave while their call waits on the upstream, and upstreams that redirect
calls elsewhere. The test hub's body limit is
100,000 bytes."""
import http.server
import json
import socket
import struct
import threading
import time

import httpx
import pytest

from conftest import MINIMAL_HUB_CONFIG, create_key, requests_by_outcome, write_hub_config
from test_ingress import Hub, curl, hub, raw  # noqa: F401 (hub is the fixture)

LIMIT_TEXT = b"Failed to buffer the request body: length limit exceeded"
SMUGGLED = b"GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n"


@pytest.mark.parametrize("head", [
    b"POST /v1/infer/c1 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
    b"POST /v1/infer/c1 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n",
    b"POST /v1/infer/c1 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n",
    b"POST /v1/infer/c1 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n",
    b"GET /healthz HTTP/1.1\r\n\r\n",
    b"GET /healthz HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n",
    b"POST /v1/infer/c1 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip,\r\n chunked\r\n\r\n0\r\n\r\n",
    b"POST /v1/infer/c1 HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n\tContent-Length: 0\r\n\r\n",
], ids=["gzip", "xchunked", "chunked-identity", "with-length", "no-host", "two-hosts", "folded-coding",
        "folded-length"])
def test_ambiguous_heads_are_refused_and_nothing_rides_behind_them(hub, head):
    answer = raw(hub.addr, head + SMUGGLED)
    assert answer.startswith(b"HTTP/1.1 400 Bad Request\r\n"), answer
    assert b"Connection: close\r\n" in answer
    assert answer.count(b"HTTP/1.1 ") == 1, "the request behind it is never answered"
    _, status, _, _ = curl(f"http://{hub.addr}/healthz")
    assert status == 200


def h2_frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def literal(name, value):
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value


def parse_frames(data):
    """The whole frames at the start of `data`, as (type, flags, stream, payload)."""
    frames = []
    while len(data) >= 9 and len(data) >= 9 + int.from_bytes(data[:3], "big"):
        length = int.from_bytes(data[:3], "big")
        frames.append((data[3], data[4], int.from_bytes(data[5:9], "big") & 0x7FFFFFFF, data[9:9 + length]))
        data = data[9 + length:]
    return frames


def h2_frames(sock):
    """Every frame the server sends until it closes."""
    data = b""
    while True:
        try:
            c = sock.recv(65536)
        except OSError:
            break
        if not c:
            break
        data += c
    return parse_frames(data)


def test_h2_declared_length_over_the_limit_is_answered_before_any_body(hub):
    host, port = hub.addr.rsplit(":", 1)
    block = (literal(b":method", b"POST") + literal(b":scheme", b"http") + literal(b":path", b"/v1/infer/c1")
             + literal(b":authority", b"x") + literal(b"content-length", b"200000000"))
    with socket.create_connection((host, int(port)), timeout=20) as s:
        s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(4, 0, 0) + h2_frame(1, 4, 1, block))
        # Not one body byte is sent; the whole answer comes anyway.
        got = b""
        frames = []
        while not any(f[0] == 0 and f[2] == 1 and f[1] & 1 for f in frames):
            c = s.recv(65536)
            assert c, "the server closed before answering"
            got += c
            frames = parse_frames(got)
    body = b"".join(f[3] for f in frames if f[0] == 0 and f[2] == 1)
    assert body == LIMIT_TEXT


def test_h2_ping_flood_ends_the_connection(hub):
    host, port = hub.addr.rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=20) as s:
        s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(4, 0, 0) + h2_frame(6, 0, 0, b"12345678") * 5000)
        frames = h2_frames(s)
    goaway = [f for f in frames if f[0] == 7]
    assert goaway and goaway[-1][3][4:8] == b"\0\0\0\x0b", "GOAWAY ENHANCE_YOUR_CALM"
    assert sum(1 for f in frames if f[0] == 6) < 2000, "the flood is not answered"
    _, status, _, _ = curl(f"http://{hub.addr}/healthz")
    assert status == 200


# ---- clients that leave while their call waits on the upstream ----------------

LEAVING_POLICY = """
[principals."key:leaver"]
connectors = ["hang", "slow"]
[principals."key:watcher"]
connectors = ["admin:read"]
"""


def proxy_connectors(model_upstream, **modes):
    """[egress] for the fake and one proxy connector per keyword, its id,
    to the fake in the mode its value names ("" for the normal answer)."""
    text = '[egress]\nallow_hosts = ["127.0.0.1"]\n'
    for connector, mode in modes.items():
        prefix = f"/_mode/{mode}" if mode else ""
        text += (f'\n[[proxy_connectors]]\nid = "{connector}"\n'
                 f'upstream_url = "{model_upstream.url}{prefix}/v1/chat/completions"\n')
    return text


@pytest.fixture
def leaving_hub(hub_factory, tmp_path, model_upstream):
    key = create_key(tmp_path, "leaver")
    watcher = create_key(tmp_path, "watcher")
    config = write_hub_config(tmp_path, proxy_connectors(model_upstream, hang="hang", slow="slow-2500"))
    (tmp_path / "policy.toml").write_text(LEAVING_POLICY)
    h = hub_factory(config)
    h.addr = h.wait_for_log("ingress listener bound")["fields"]["addr"]
    h.key = key
    h.watcher = watcher
    yield h


CALL_BODY = b'{"model": "m", "messages": [{"role": "user", "content": "hi"}]}'


def call_bytes(hub, connector):
    return (f"POST /v1/infer/{connector} HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {hub.key}\r\n"
            f"Content-Type: application/json\r\nContent-Length: {len(CALL_BODY)}\r\n\r\n").encode() + CALL_BODY


def until(check, what, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.05)
    pytest.fail(f"not within {timeout} s: {what}")


def cancelled_lines(hub):
    return [e for e in hub.events() if e["fields"].get("message") == "call cancelled: the client went away"]


def request_counts(hub, connector):
    """The `requests` samples of one connector, by outcome."""
    return requests_by_outcome(hub.addr, hub.watcher, connector)


def test_calls_of_clients_that_close_or_reset_are_cancelled(leaving_hub, model_upstream):
    host, port = leaving_hub.addr.rsplit(":", 1)
    clients = []
    for i in range(20):
        s = socket.create_connection((host, int(port)), timeout=20)
        s.sendall(call_bytes(leaving_hub, "hang"))
        clients.append(s)
    until(lambda: model_upstream.hung()["waiting"] == 20, "every call reached the upstream")
    for i, s in enumerate(clients):
        if i % 2:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))  # a reset
        s.close()
    # Every upstream call is given up, so its connection to the upstream closes.
    until(lambda: model_upstream.hung() == {"waiting": 0, "gone": 20}, f"{model_upstream.hung()}")
    # Each is recorded as cancelled, not as a failure of the upstream.
    until(lambda: len(cancelled_lines(leaving_hub)) == 20, "every call logged as cancelled")
    assert {e["fields"]["connector"] for e in cancelled_lines(leaving_hub)} == {"hang"}
    # And counted as cancelled calls, not as errors.
    until(lambda: request_counts(leaving_hub, "hang") == {"Cancelled": 20}, f"{request_counts(leaving_hub, 'hang')}")
    _, status, _, _ = curl(f"http://{leaving_hub.addr}/healthz")
    assert status == 200


def test_a_client_that_only_shuts_its_sending_side_gets_its_late_answer(leaving_hub, model_upstream):
    answer = raw(leaving_hub.addr, call_bytes(leaving_hub, "slow"), timeout=30)
    # The listener may check that the client still reads with an interim
    # answer; the answer itself comes after it.
    answer = answer.removeprefix(b"HTTP/1.1 100 Continue\r\n\r\n")
    assert answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer
    assert b"Hello from the fake upstream." in answer
    assert model_upstream.hung() == {"waiting": 0, "gone": 0}


def test_h2_stream_reset_cancels_its_call(leaving_hub, model_upstream):
    host, port = leaving_hub.addr.rsplit(":", 1)
    block = (literal(b":method", b"POST") + literal(b":scheme", b"http") + literal(b":path", b"/v1/infer/hang")
             + literal(b":authority", b"x") + literal(b"authorization", f"Bearer {leaving_hub.key}".encode())
             + literal(b"content-type", b"application/json"))
    with socket.create_connection((host, int(port)), timeout=20) as s:
        s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(4, 0, 0) + h2_frame(1, 4, 1, block)
                  + h2_frame(0, 1, 1, CALL_BODY))
        until(lambda: model_upstream.hung()["waiting"] == 1, "the call reached the upstream")
        s.sendall(h2_frame(3, 0, 1, b"\0\0\0\x08"))  # RST_STREAM, CANCEL
        until(lambda: model_upstream.hung() == {"waiting": 0, "gone": 1}, f"{model_upstream.hung()}")
        # The connection itself goes on.
        s.sendall(h2_frame(6, 0, 0, b"pingpong"))
        got = b""
        while not any(f[0] == 6 and f[1] & 1 for f in parse_frames(got)):
            c = s.recv(65536)
            assert c, "the server closed the connection"
            got += c


# ---- one principal's calls in flight ----------------------------------------

def test_a_principal_past_its_calls_in_flight_is_throttled_until_one_ends(hub_factory, tmp_path, model_upstream):
    """upstream_max_calls_per_principal = 2: two calls held by an upstream
    that never answers leave their principal no third, while another
    principal's calls go on; once a held call ends, the slot is free again."""
    holder = create_key(tmp_path, "holder")
    other = create_key(tmp_path, "other")
    base = MINIMAL_HUB_CONFIG.replace('bind = "127.0.0.1:0"\n',
                                      'bind = "127.0.0.1:0"\nupstream_max_calls_per_principal = 2\n')
    config = write_hub_config(tmp_path, proxy_connectors(model_upstream, hang="hang", ok=""), base=base)
    (tmp_path / "policy.toml").write_text("""
[principals."key:holder"]
connectors = ["hang", "ok"]
[principals."key:other"]
connectors = ["ok"]
""")
    hub = hub_factory(config)
    addr = hub.wait_for_log("ingress listener bound")["fields"]["addr"]
    hub.key = holder
    host, port = addr.rsplit(":", 1)
    held = []
    for _ in range(2):
        s = socket.create_connection((host, int(port)), timeout=20)
        s.sendall(call_bytes(hub, "hang"))
        held.append(s)
    until(lambda: model_upstream.hung()["waiting"] == 2, "both calls reached the upstream")

    def post(key):
        return httpx.post(f"http://{addr}/v1/infer/ok", headers={"authorization": f"Bearer {key}"},
                          content=CALL_BODY, timeout=30)

    model_upstream.clear()
    refused = post(holder)
    assert refused.status_code == 429, refused.text
    assert refused.text == "rate limit\n"
    assert refused.headers["retry-after"] == "1"
    assert refused.headers["content-type"] == "text/plain; charset=utf-8"
    assert model_upstream.requests() == [], "the refused call sent nothing upstream"
    assert post(other).status_code == 200, "another principal is not held back"

    held[0].setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    held[0].close()  # the client leaves: its call ends and gives its slot back
    until(lambda: model_upstream.hung()["gone"] == 1, "the left call was given up")
    until(lambda: post(holder).status_code == 200, "the freed slot is taken")
    assert post(holder).status_code == 200
    held[1].close()


def audit_events(hub):
    """The chain's events mirrored on standard output (ZELM_AUDIT_STDOUT)."""
    out = []
    for line in hub.log.read_bytes().split(b"\n"):
        if line.startswith(b"{"):
            try:
                event = json.loads(line)
            except ValueError:
                continue
            if event.get("ev") == "audit":
                out.append(event)
    return out


def refused_count(event):
    """How many refusals an event stands for: "... count=N" or one."""
    head, _, count = event["message"].rpartition(" count=")
    return int(count) if head else 1


def test_refused_calls_grow_the_audit_chain_with_the_refusers_not_the_requests(bin_dir, tmp_path):
    hub = Hub(bin_dir, tmp_path, env={"ZELM_AUDIT_STDOUT": "1"})
    assert hub.addr, hub.output()
    try:
        started = time.monotonic()
        sent = {"127.0.0.1": 300, "127.0.0.2": 20}
        for source, calls in sent.items():
            transport = httpx.HTTPTransport(local_address=source)
            with httpx.Client(base_url=f"http://{hub.addr}", transport=transport, timeout=30) as client:
                for _ in range(calls):
                    r = client.post("/v1/infer/c1", headers={"authorization": "Bearer zk-wrong"}, content=b"{}")
                    assert r.status_code == 401, r.text
        elapsed = time.monotonic() - started
    finally:
        hub.stop()  # counts still held are appended before the chain closes
    refusals = [e for e in audit_events(hub) if e["kind"] == "AuthFailure"]
    assert all(e["message"].startswith("auth rejected at pipeline.infer") for e in refusals), refusals
    for source, calls in sent.items():
        mine = [e for e in refusals if e.get("source_ip") == source]
        assert mine and mine[0]["message"] == "auth rejected at pipeline.infer", mine[:2]
        assert sum(refused_count(e) for e in mine) == calls, mine
        # The first at once, then at most one a second, and one at the stop.
        assert len(mine) <= int(elapsed) + 3, (len(mine), elapsed)


class Answering:
    """A loopback HTTP server that answers every request with `status` and
    the `location` header when one is given, and counts what it served."""

    def __init__(self, status, location=None):
        outer = self
        self.hits = 0

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):  # noqa: N802 (the library's name)
                self.rfile.read(int(self.headers.get("content-length") or 0))
                outer.hits += 1
                self.send_response(status)
                if location:
                    self.send_header("location", location)
                self.send_header("content-length", "0")
                self.end_headers()

            do_GET = do_POST  # noqa: N815

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def test_an_upstream_redirect_to_another_origin_is_refused_and_logged(hub_factory, tmp_path):
    # The target of the redirects is a server of another origin (its port).
    elsewhere = Answering(200)
    cases = {"r302": (302, "Found"), "r307": (307, "Temporary Redirect")}
    redirectors = {c: Answering(status, elsewhere.url + "/internal") for c, (status, _) in cases.items()}
    try:
        extra = '[egress]\nallow_hosts = ["127.0.0.1"]\n'
        for connector, r in redirectors.items():
            extra += f'\n[[proxy_connectors]]\nid = "{connector}"\nupstream_url = "{r.url}/v1/chat/completions"\n'
        key = create_key(tmp_path, "caller")
        config = write_hub_config(tmp_path, extra)
        (tmp_path / "policy.toml").write_text('[principals."key:caller"]\nconnectors = ["r302", "r307"]\n')
        h = hub_factory(config)
        h_addr = h.wait_for_log("ingress listener bound")["fields"]["addr"]
        for connector, (status, phrase) in cases.items():
            r = httpx.post(f"http://{h_addr}/v1/infer/{connector}", content=CALL_BODY, timeout=30,
                           headers={"authorization": f"Bearer {key}", "content-type": "application/json"})
            # The caller reads the connector and the refusal; the target is
            # for the operator, in the log.
            shown = f"proxy connector {connector} upstream redirected with {status} {phrase} to another origin"
            assert (r.status_code, r.text) == (502, shown + "\n"), connector
            text = f"{shown} ({elsewhere.url}/internal)"
            logged = until(lambda: [e["fields"] for e in h.events()
                                    if e["fields"].get("message") == "proxy upstream redirect to another origin refused"
                                    and e["fields"].get("connector") == connector], f"the log line of {connector}")
            assert [(f["status"], f["error"]) for f in logged] == [(status, text)]
            assert redirectors[connector].hits == 1
        assert elsewhere.hits == 0
    finally:
        for r in [elsewhere, *redirectors.values()]:
            r.stop()
