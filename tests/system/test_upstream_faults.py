"""Upstreams that give no usable answer, and callers that would take more
than their share, over the real binary: the 502 bodies (they name the
connector, never the URL, which stays in the log), whole answers under one
process budget, one principal's calls beside another's at one origin,
WebSocket sessions per principal, and the audit events of main-listener
refusals."""
import json
import os
import socket
import struct
import time

import httpx
import pytest

from conftest import HubProcess, create_key, free_port, write_hub_config
from test_hostile_clients import audit_events, call_bytes, until
from test_ingress import Hub
from test_load_bounds import status_kib
from test_scan import make_key

MESSAGES = {"model": "m", "max_tokens": 16, "messages": [{"role": "user", "content": "hi"}]}
MIB = 1 << 20


def start(tmp_path, extra, policy, principals, server=""):
    """A hub with `extra` sections, `server` lines in [server], `policy` and
    a key per principal; the caller kills it."""
    keys = {p: create_key(tmp_path, p) for p in principals}
    config = write_hub_config(tmp_path, extra)
    text = config.read_text().replace('bind = "127.0.0.1:0"\n', 'bind = "127.0.0.1:0"\n' + server, 1)
    # A small quarantine, so that what the hub frees leaves its resident size.
    asan = os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=4:thread_local_quarantine_size_kb=64"
    config.write_text(text)
    (tmp_path / "policy.toml").write_text(policy)
    hub = HubProcess(config, tmp_path / "logs" / "hub.log", env={"ASAN_OPTIONS": asan})
    hub.addr = hub.wait_for_log("ingress listener bound")["fields"]["addr"]
    hub.keys = keys
    return hub


def connector(id, url, **fields):
    text = f'\n[[proxy_connectors]]\nid = "{id}"\nupstream_url = "{url}"\n'
    for name, value in fields.items():
        text += f"{name} = {json.dumps(value)}\n"
    return text


def post(hub, who, path, body, timeout=60):
    return httpx.post(f"http://{hub.addr}{path}", headers={"authorization": f"Bearer {hub.keys[who]}"},
                      json=body, timeout=timeout)


# ---- answers that are not one ------------------------------------------------------

@pytest.fixture
def faulty(tmp_path, model_upstream):
    closed = free_port()
    fake = model_upstream.url
    port = fake.rsplit(":", 1)[1]
    extra = '[egress]\nallow_hosts = ["127.0.0.1", "no-such-host.invalid"]\n'
    extra += connector("refused", f"http://127.0.0.1:{closed}/v1/chat/completions")
    extra += connector("unresolved", "http://no-such-host.invalid/v1/chat/completions")
    extra += connector("tls", f"https://127.0.0.1:{port}/v1/chat/completions")
    extra += connector("head-whole", f"{fake}/_mode/big-head-200/v1/chat/completions")
    extra += connector("head-stream", f"{fake}/_mode/big-head-200/v1/chat/completions", stream_response=True)
    extra += connector("head-open-ai", f"{fake}/_mode/big-head-200/v1/chat/completions", wire_format="open_ai")
    policy = '[principals."key:app"]\nconnectors = ["refused", "unresolved", "tls", "head-whole", "head-stream", ' \
             '"head-open-ai"]\n'
    hub = start(tmp_path, extra, policy, ["app"])
    yield hub
    hub.kill()


# (connector, streamed call, the body)
GATEWAY_CASES = [
    ("refused", False, "proxy connector refused upstream unreachable: no connection could be opened\n"),
    ("refused", True, "proxy connector refused upstream unreachable: no connection could be opened\n"),
    ("unresolved", False, "proxy connector unresolved upstream unreachable: no connection could be opened\n"),
    ("tls", False, "proxy connector tls upstream unreachable: the TLS handshake failed\n"),
    ("head-whole", False, "proxy connector head-whole upstream answer head is larger than 65536 bytes\n"),
    ("head-stream", False, "proxy connector head-stream upstream answer head is larger than 65536 bytes\n"),
    ("head-open-ai", False, "proxy connector head-open-ai upstream answer head is larger than 65536 bytes\n"),
    ("head-open-ai", True, "proxy connector head-open-ai upstream answer head is larger than 65536 bytes\n"),
]


@pytest.mark.parametrize("name,streamed,text", GATEWAY_CASES,
                         ids=[f"{c[0]}-{'stream' if c[1] else 'whole'}" for c in GATEWAY_CASES])
def test_an_upstream_with_no_usable_answer_is_a_bad_gateway_naming_the_connector(faulty, name, streamed, text):
    r = post(faulty, "app", f"/v1/infer/{name}", dict(MESSAGES, stream=streamed))
    assert (r.status_code, r.text) == (502, text)
    assert r.headers["content-type"] == "text/plain; charset=utf-8"
    assert "127.0.0.1" not in r.text and "invalid" not in r.text and "/v1/" not in r.text
    # The operator finds the URL and the cause in the log.
    lines = until(lambda: [e["fields"] for e in faulty.events()
                           if e["fields"].get("message") == "upstream gave no usable answer"
                           and e["fields"].get("connector") == name], "the log line")
    assert "upstream send to http" in lines[-1]["error"] or "head" in lines[-1]["error"], lines[-1]


# ---- whole answers under one budget ------------------------------------------------

def test_whole_answers_share_one_budget_and_memory_stays_within_it(tmp_path, model_upstream):
    """32 calls at once to an upstream whose body never ends: each is held
    to the per-call bound (16 MiB here), and together they hold at most the
    process budget (64 MiB here); the calls past it are busy."""
    extra = '[egress]\nallow_hosts = ["127.0.0.1"]\n'
    extra += connector("endless", f"{model_upstream.url}/_mode/endless/v1/chat/completions")
    extra += connector("plain", f"{model_upstream.url}/v1/chat/completions")
    extra += "\n[rate_limit]\nburst = 100000\nrefill_per_sec = 100000.0\n"
    hub = start(tmp_path, extra, '[principals."key:app"]\nconnectors = ["endless", "plain"]\n', ["app"],
                server=f"max_request_body_bytes = {16 * MIB}\nupstream_answer_budget_bytes = {64 * MIB}\n"
                       "upstream_max_calls_per_principal = 100\n")
    try:
        assert post(hub, "app", "/v1/infer/plain", MESSAGES).status_code == 200
        pid = hub.proc.pid
        before = status_kib(pid, "VmHWM")
        import concurrent.futures
        with concurrent.futures.ThreadPoolExecutor(32) as pool:
            answers = list(pool.map(lambda _: post(hub, "app", "/v1/infer/endless", MESSAGES, timeout=120),
                                    range(32)))
        grown_mib = (status_kib(pid, "VmHWM") - before) / 1024
        statuses = sorted({(a.status_code, a.text) for a in answers})
        too_large = (502, f"proxy connector endless upstream answer is larger than the body limit of {16 * MIB} bytes\n")
        busy = (503, "hub busy: too many upstream answers held in memory; try again shortly\n")
        assert set(statuses) <= {too_large, busy}, statuses
        assert busy in statuses, "32 answers of 16 MiB do not fit 64 MiB at once"
        print(f"peak resident size grew by {grown_mib:.0f} MiB for 32 endless whole answers")
        assert grown_mib < 64 + 64, f"peak resident size grew by {grown_mib:.0f} MiB"
        assert post(hub, "app", "/v1/infer/plain", MESSAGES).status_code == 200, "the budget was given back"
    finally:
        hub.kill()


# ---- one principal among the callers of one origin -----------------------------------

def test_one_principal_cannot_fill_an_origin(tmp_path, model_upstream):
    """upstream_max_connections_per_origin = 8 and no per-principal setting:
    one key's hanging calls stop at a quarter (2) and another key's calls to
    the same origin go through."""
    extra = '[egress]\nallow_hosts = ["127.0.0.1"]\n'
    extra += connector("hang", f"{model_upstream.url}/_mode/hang/v1/chat/completions")
    extra += connector("ok", f"{model_upstream.url}/v1/chat/completions")
    policy = '[principals."key:holder"]\nconnectors = ["hang", "ok"]\n[principals."key:other"]\nconnectors = ["ok"]\n'
    hub = start(tmp_path, extra, policy, ["holder", "other"],
                server="upstream_max_connections_per_origin = 8\n")
    held = []
    try:
        host, port = hub.addr.rsplit(":", 1)
        hub.key = hub.keys["holder"]
        for _ in range(2):
            s = socket.create_connection((host, int(port)), timeout=20)
            s.sendall(call_bytes(hub, "hang"))
            held.append(s)
        until(lambda: model_upstream.hung()["waiting"] == 2, "both calls reached the upstream")
        third = post(hub, "holder", "/v1/infer/hang", MESSAGES)
        assert (third.status_code, third.text) == (429, "rate limit\n")
        assert third.headers["retry-after"] == "1"
        for _ in range(3):
            assert post(hub, "other", "/v1/infer/ok", MESSAGES).status_code == 200
    finally:
        for s in held:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
        hub.kill()


# ---- WebSocket sessions per principal ------------------------------------------------

def upgrade(addr, connector, key):
    """Sends a WebSocket upgrade; answers the open socket and the head."""
    host, port = addr.rsplit(":", 1)
    s = socket.create_connection((host, int(port)), timeout=20)
    s.sendall((f"GET /v1/stream/{connector} HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               f"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
               f"Authorization: Bearer {key}\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        piece = s.recv(4096)
        if not piece:
            break
        head += piece
    return s, head.decode(errors="replace")


def test_a_principal_past_its_open_sessions_is_throttled_until_one_closes(tmp_path, model_upstream):
    extra = '[egress]\nallow_hosts = ["127.0.0.1"]\n' + connector("up", f"{model_upstream.url}/v1/chat/completions")
    extra += "\n[rate_limit]\nburst = 100000\nrefill_per_sec = 100000.0\n"
    policy = '[principals."key:ws"]\nconnectors = ["up"]\n[principals."key:other"]\nconnectors = ["up"]\n'
    hub = start(tmp_path, extra, policy, ["ws", "other"], server="ws_max_sessions_per_principal = 3\n")
    opened = []
    try:
        for _ in range(3):
            s, head = upgrade(hub.addr, "up", hub.keys["ws"])
            assert head.startswith("HTTP/1.1 101 "), head
            opened.append(s)
        s, head = upgrade(hub.addr, "up", hub.keys["ws"])
        s.close()
        assert head.startswith("HTTP/1.1 429 "), head
        assert "\r\nretry-after: 1\r\n" in head.lower()
        s, head = upgrade(hub.addr, "up", hub.keys["other"])
        assert head.startswith("HTTP/1.1 101 "), "another principal is not held back"
        s.close()
        opened.pop().close()

        def reopens():
            s, head = upgrade(hub.addr, "up", hub.keys["ws"])
            if head.startswith("HTTP/1.1 101 "):
                opened.append(s)
                return True
            s.close()
            return False
        until(reopens, "the closed session's place is taken again")
    finally:
        for s in opened:
            s.close()
        hub.kill()


def test_the_rate_limit_counts_every_session_open(tmp_path, model_upstream):
    extra = '[egress]\nallow_hosts = ["127.0.0.1"]\n' + connector("up", f"{model_upstream.url}/v1/chat/completions")
    extra += "\n[rate_limit]\nburst = 3\nrefill_per_sec = 0.0001\n"
    hub = start(tmp_path, extra, '[principals."key:ws"]\nconnectors = ["up"]\n', ["ws"])
    try:
        heads = []
        for _ in range(4):
            s, head = upgrade(hub.addr, "up", hub.keys["ws"])
            heads.append(head.split("\r\n", 1)[0])
            s.close()
        assert heads[:3] == ["HTTP/1.1 101 Switching Protocols"] * 3, heads
        assert heads[3].startswith("HTTP/1.1 429 "), heads
    finally:
        hub.kill()


# ---- refusals on the main listener leave audit events -------------------------------

@pytest.fixture
def audited(bin_dir, tmp_path):
    key = make_key(bin_dir, tmp_path, "nobody")
    h = Hub(bin_dir, tmp_path, env={"ZELM_AUDIT_STDOUT": "1"},
            extra='\n[vault]\nmode = "block"\n\n[[vault.rules]]\nid = "x"\npattern = "x+"\n')
    assert h.addr, h.output()
    h.nobody = key
    yield h
    h.stop()


@pytest.mark.parametrize("method,path,headers,status,message", [
    ("POST", "/v1/scan", {}, 401, "auth rejected at ingress.scan"),
    ("POST", "/v1/scan", {"authorization": "Bearer zk-wrong"}, 401, "auth rejected at ingress.scan"),
    ("GET", "/admin/status", {"authorization": "Bearer zk-wrong"}, 401, "auth rejected at ingress.admin"),
    ("GET", "/admin/keys", {"x-api-key": "zk-wrong"}, 401, "auth rejected at ingress.admin"),
    ("GET", "/admin/status", "nobody", 403, "auth rejected at ingress.admin"),
])
def test_main_listener_refusals_leave_an_auth_failure_event(audited, method, path, headers, status, message):
    if headers == "nobody":
        headers = {"authorization": f"Bearer {audited.nobody}"}
    r = httpx.request(method, f"http://{audited.addr}{path}", headers=headers, content=b"text", timeout=30)
    assert r.status_code == status, r.text
    events = until(lambda: [e for e in audit_events(audited) if e["kind"] == "AuthFailure"], "the event")
    assert [e["message"] for e in events] == [message]
    assert events[0]["principal"] == "anonymous"
    assert events[0].get("source_ip") == "127.0.0.1"


# ---- abandoned streams --------------------------------------------------------------

QUIET = [("t-drip", "drip", {"wire_format": "open_ai"}), ("t-mute", "mute", {"wire_format": "open_ai"}),
         ("p-drip", "drip", {"stream_response": True}), ("p-mute", "mute", {"stream_response": True})]


@pytest.mark.parametrize("name,shape,fields", QUIET, ids=[q[0] for q in QUIET])
def test_an_abandoned_stream_lets_its_upstream_go_whatever_the_upstream_sends(tmp_path, model_upstream, name, shape,
                                                                               fields):
    """The client leaves while the upstream sends nothing the answer carries
    (comment bytes one at a time, or nothing): the upstream is let go long
    before the 15 s keepalive would have found the client gone."""
    extra = '[egress]\nallow_hosts = ["127.0.0.1"]\n'
    extra += connector(name, f"{model_upstream.url}/_mode/{shape}/v1/chat/completions", **fields)
    hub = start(tmp_path, extra, f'[principals."key:app"]\nconnectors = ["{name}"]\n', ["app"])
    try:
        body = json.dumps(dict(MESSAGES, stream=True)).encode()
        host, port = hub.addr.rsplit(":", 1)
        s = socket.create_connection((host, int(port)), timeout=20)
        s.sendall((f"POST /v1/infer/{name} HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {hub.keys['app']}\r\n"
                   f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n").encode() + body)
        got = b""
        while b": keepalive" not in got:
            piece = s.recv(4096)
            assert piece, got
            got += piece
        assert got.startswith(b"HTTP/1.1 200 "), got
        before = model_upstream.dropped()[shape]
        time.sleep(0.5)  # the upstream is under way
        left_at = time.monotonic()
        s.close()
        until(lambda: model_upstream.dropped()[shape] > before, "the upstream was let go", timeout=60)
        held = time.monotonic() - left_at
        print(f"{name}: upstream let go {held:.2f} s after the client left")
        assert held < 10, f"the upstream was held {held:.1f} s after the client left"
    finally:
        hub.kill()
