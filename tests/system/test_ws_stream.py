"""GET /v1/stream/{connector} over the real listener with a real WebSocket
client: the refusals before the upgrade, the bridge to loopback WebSocket
upstreams (plain and TLS, trusted and not), and the inference session in
front of the fake model upstream."""
import asyncio
import json
import ssl
import subprocess
import time

import pytest
import websockets

from conftest import HUB, HubProcess, free_port, write_hub_config
from model_clients import REPLY, ModelUpstream
from ws_servers import LoopbackWebSocketServer


class WsUpstream:
    """A WebSocket server on loopback. Path /echo answers a Text "abc" with
    "ok" and ignores everything else; /close1008 closes at once with status
    1008. It records each handshake's headers."""

    def __init__(self, tls=None):
        self.heads = []

        async def handler(ws, path=None):
            path = path or ws.path
            self.heads.append({k.lower(): v for k, v in ws.request_headers.raw_items()} | {":path": path})
            if path.startswith("/close1008"):
                await ws.close(1008, "policy")
                return
            async for message in ws:
                if message == "abc":
                    await ws.send("ok")

        self.server = LoopbackWebSocketServer(handler, tls)
        self.port = self.server.port

    def stop(self):
        self.server.stop()


def self_signed(directory, name):
    key, cert = directory / f"{name}.key", directory / f"{name}.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", str(key), "-out", str(cert), "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True, timeout=120)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(str(cert), str(key))
    return context, cert


POLICY = """
[principals."key:ws"]
connectors = ["echo-up", "shut-up", "dead-up", "http-up", "trusted-up", "untrusted-up", "up-chat", "wasm1"]
"""


@pytest.fixture(scope="module")
def ws_hub(tmp_path_factory):
    tmp_path = tmp_path_factory.mktemp("ws")
    model_upstream = ModelUpstream()
    plain = WsUpstream()
    trusted_tls, trusted_cert = self_signed(tmp_path, "trusted")
    untrusted_tls, _ = self_signed(tmp_path, "untrusted")
    trusted = WsUpstream(trusted_tls)
    untrusted = WsUpstream(untrusted_tls)
    (tmp_path / "data").mkdir(exist_ok=True)
    made = subprocess.run([str(HUB), "keys", "--keystore", str(tmp_path / "data" / "keystore.redb"), "create",
                           "--principal", "ws"], capture_output=True, timeout=120)
    assert made.returncode == 0, made.stderr
    extra = f"""
[egress]
allow_hosts = ["127.0.0.1"]

[[stream_upstreams]]
id = "echo-up"
upstream_url = "ws://127.0.0.1:{free_port()}/replaced"

[[stream_upstreams]]
id = "echo-up"
upstream_url = "ws://127.0.0.1:{plain.port}/echo?api_key=s3cret"

[[stream_upstreams]]
id = "shut-up"
upstream_url = "ws://127.0.0.1:{plain.port}/close1008"

[[stream_upstreams]]
id = "dead-up"
upstream_url = "ws://127.0.0.1:{free_port()}/"

[[stream_upstreams]]
id = "http-up"
upstream_url = "http://127.0.0.1:{plain.port}/echo"

[[stream_upstreams]]
id = "trusted-up"
upstream_url = "wss://127.0.0.1:{trusted.port}/echo"

[[stream_upstreams]]
id = "untrusted-up"
upstream_url = "wss://127.0.0.1:{untrusted.port}/echo"

[[proxy_connectors]]
id = "up-chat"
upstream_url = "{model_upstream.url}/v1/chat/completions"
"""
    config = write_hub_config(tmp_path, extra)
    (tmp_path / "policy.toml").write_text(POLICY)
    # The hub's trust store is the trusted upstream's certificate alone.
    hub = HubProcess(config, tmp_path / "logs" / "hub.log",
                     {"SSL_CERT_FILE": str(trusted_cert), "SSL_CERT_DIR": str(tmp_path / "none")})
    try:
        bound = hub.wait_for_log("ingress listener bound")
        hub.addr = bound["fields"]["addr"]
        hub.key = made.stdout.decode().strip()
        hub.plain = plain
        hub.model = model_upstream
        yield hub
    finally:
        hub.kill()
        for upstream in (plain, trusted, untrusted):
            upstream.stop()
        model_upstream.stop()


def wait_event(hub, message, connector):
    """The first event `message` whose field `connector` is `connector`."""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        for event in hub.events():
            if event["fields"].get("message") == message and event["fields"].get("connector") == connector:
                return event
        time.sleep(0.02)  # polling interval, not synchronisation
    pytest.fail(f"no {message!r} for {connector}")


def url(hub, connector, query=None):
    return f"ws://{hub.addr}/v1/stream/{connector}" + ("" if query is None else "?" + query)


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, 60))


def refused_status(target, **kwargs):
    async def go():
        with pytest.raises(websockets.InvalidStatusCode) as refused:
            async with websockets.connect(target, **kwargs):
                pass
        return refused.value.status_code
    return run(go())


def http(hub, method, path, headers=()):
    args = ["curl", "-s", "-i", "-X", method, "--max-time", "30"]
    if method == "HEAD":
        args = ["curl", "-s", "-i", "-I", "--max-time", "30"]
    for h in headers:
        args += ["-H", h]
    out = subprocess.run(args + [f"http://{hub.addr}{path}"], capture_output=True, timeout=60).stdout
    head, _, body = out.partition(b"\r\n\r\n")
    return int(head.split()[1]), body


def test_refusals_before_the_upgrade(ws_hub):
    assert http(ws_hub, "GET", f"/v1/stream/echo-up?token={ws_hub.key}") == (
        400, b"Connection header did not include 'upgrade'")
    status, _ = http(ws_hub, "HEAD", "/v1/stream/echo-up")
    assert status == 405
    assert http(ws_hub, "GET", "/v1/stream/echo-up?token=a&token=b") == (
        400, b"Failed to deserialize query string: duplicate field `token`")
    assert refused_status(url(ws_hub, "echo-up")) == 401
    assert refused_status(url(ws_hub, "echo-up", "token=")) == 401
    assert refused_status(url(ws_hub, "echo-up"), extra_headers={"Authorization": "Bearer sk-wrong"}) == 401
    assert refused_status(url(ws_hub, "not-granted", f"token={ws_hub.key}")) == 403


def test_the_bridge_relays_both_ways_and_sends_no_client_header(ws_hub):
    async def go():
        async with websockets.connect(url(ws_hub, "echo-up", f"token={ws_hub.key}"),
                                      extra_headers={"X-Client": "secret-header"}, subprotocols=["chat"]) as ws:
            assert ws.subprotocol is None
            await ws.send("abc")
            await ws.send(b"12345")
            assert await ws.recv() == "ok"
            pong = await ws.ping()
            await asyncio.wait_for(pong, 30)
    run(go())
    closed = wait_event(ws_hub, "ws_bridge: session closed", "echo-up")["fields"]
    assert closed["connector"] == "echo-up"
    assert closed["bytes_up"] == 8 and closed["bytes_down"] == 2
    assert "s3cret" not in closed["upstream"] and "api_key=REDACTED" in closed["upstream"]
    head = ws_hub.plain.heads[-1]
    assert head[":path"] == "/echo?api_key=s3cret", "the later entry of the same id wins"
    assert set(head) == {"host", "connection", "upgrade", "sec-websocket-key", "sec-websocket-version", ":path"}
    assert head["host"] == f"127.0.0.1:{ws_hub.plain.port}"


def test_an_upstream_close_reaches_the_client_without_its_status(ws_hub):
    async def go():
        async with websockets.connect(url(ws_hub, "shut-up", f"token={ws_hub.key}")) as ws:
            with pytest.raises(websockets.ConnectionClosed):
                await ws.recv()
            return ws.close_code
    assert run(go()) == 1005


@pytest.mark.parametrize("connector,text", [
    ("dead-up", "upstream unreachable: connection failed: "),
    ("http-up", "upstream unreachable: invalid upstream URL: scheme is not ws or wss"),
    ("untrusted-up", "upstream unreachable: TLS handshake failed: "),
])
def test_connect_failures_answer_one_text_then_drop(ws_hub, connector, text):
    async def go():
        async with websockets.connect(url(ws_hub, connector, f"token={ws_hub.key}")) as ws:
            first = await ws.recv()
            with pytest.raises(websockets.ConnectionClosedError):
                await ws.recv()
            return first
    first = run(go())
    assert first.startswith(text), first
    failed = wait_event(ws_hub, "ws_bridge: upstream connect failed", connector)
    assert failed["level"].lower() == "warn"
    assert failed["fields"]["error"] == first[len("upstream unreachable: "):]


def test_a_trusted_tls_upstream_is_bridged(ws_hub):
    async def go():
        async with websockets.connect(url(ws_hub, "trusted-up", f"token={ws_hub.key}")) as ws:
            await ws.send("abc")
            return await ws.recv()
    assert run(go()) == "ok"


def test_the_inference_session_answers_each_message(ws_hub):
    body = json.dumps({"model": "m1", "messages": [{"role": "user", "content": "hi"}]})

    async def go():
        async with websockets.connect(url(ws_hub, "up-chat", f"token={ws_hub.key}")) as ws:
            await ws.send(body)
            one = await ws.recv()
            await ws.send(body.encode())
            two = await ws.recv()
            return one, two
    one, two = run(go())
    for answer in (one, two):
        assert isinstance(answer, bytes), "answers are Binary frames"
        assert json.loads(answer)["choices"][0]["message"]["content"] == REPLY
    assert json.loads(ws_hub.model.requests()[-1]["body"])["model"] == "m1"


def test_a_connector_no_host_has_loaded_ends_the_session(ws_hub):
    async def go():
        async with websockets.connect(url(ws_hub, "wasm1", f"token={ws_hub.key}")) as ws:
            await ws.send("{}")
            first = await ws.recv()
            with pytest.raises(websockets.ConnectionClosed):
                await ws.recv()
            return first
    assert run(go()) == 'Unavailable("connector not found")'
