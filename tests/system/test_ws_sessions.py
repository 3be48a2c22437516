"""WebSocket stream sessions held to the guards of an HTTP call, against the
real binary with Python websockets as client and as bridged upstream: the
credential carriers, every message of an inference session as a model call
(content policy, vault in the principal's mode, records as over HTTP), the
bridge's guards, the end of a session whose principal loses its standing,
a read kept pending during a call, and the bounds of messages (size, the
process message budget, stalls, ping rate) and of sessions (idle, lifetime)."""
import asyncio
import http.client
import json
import time

import httpx
import pytest
import websockets

from conftest import HUB, HubProcess, requests_by_outcome, write_hub_config
from model_clients import ModelUpstream
from ws_servers import LoopbackWebSocketServer

CARD = "4111 1111 1111 1111"

POLICY = """
[principals."key:ops"]
connectors = ["admin:read", "admin:write"]
[principals."key:ws"]
connectors = ["up-chat", "echo-chat", "rec-up"]
deny_patterns = ["forbidden-word"]
[principals."key:masker"]
connectors = ["echo-chat", "rec-up"]
vault_mode = "mask"
[principals."key:blocker"]
connectors = ["echo-chat", "rec-up"]
vault_mode = "block"
[principals."key:banme"]
connectors = ["echo-chat", "rec-up"]
[principals."key:revokeme"]
connectors = ["echo-chat"]
[principals."key:ungrantme"]
connectors = ["echo-chat"]
"""

VAULT = """
[vault]
mode = "observe"

[[vault.rules]]
id = "card"
pattern = '\\b(?:\\d[ -]?){13,19}\\b'
validator = "luhn"
"""


class RecordingUpstream:
    """A bridged upstream that echoes every message back and records what it
    received."""

    def __init__(self):
        self.received = []

        async def handler(ws, path=None):
            async for message in ws:
                self.received.append(message)
                await ws.send(message)

        self.server = LoopbackWebSocketServer(handler, max_size=None)
        self.port = self.server.port

    def stop(self):
        self.server.stop()


def make_key(directory, principal):
    import subprocess
    made = subprocess.run([str(HUB), "keys", "--keystore", str(directory / "data" / "keystore.redb"), "create",
                           "--principal", principal], capture_output=True, timeout=120)
    assert made.returncode == 0, made.stderr
    return made.stdout.decode().strip()


class SessionHub:
    def __init__(self, directory, model, upstream, server_extra=""):
        (directory / "data").mkdir(parents=True, exist_ok=True)
        self.keys = {p: make_key(directory, p) for p in ("ops", "ws", "masker", "blocker", "banme", "ungrantme")}
        extra = f"""
{VAULT}
[egress]
allow_hosts = ["127.0.0.1"]

[[stream_upstreams]]
id = "rec-up"
upstream_url = "ws://127.0.0.1:{upstream.port}/rec"

[[proxy_connectors]]
id = "up-chat"
upstream_url = "{model.url}/v1/chat/completions"

[[proxy_connectors]]
id = "echo-chat"
upstream_url = "{model.url}/echo"
"""
        config = write_hub_config(directory, extra)
        text = config.read_text().replace(
            'bind = "127.0.0.1:0"\n', 'bind = "127.0.0.1:0"\nadmin_bind = "127.0.0.1:0"\n' + server_extra, 1)
        text = text.replace("global_file = ", f'local_file = "{directory}/local/policy.toml"\nglobal_file = ', 1)
        config.write_text(text)
        (directory / "policy.toml").write_text(POLICY)
        self.proc = HubProcess(config, directory / "logs" / "hub.log")
        self.admin_addr = self.proc.wait_for_log("admin listener up")["fields"]["addr"]
        self.addr = self.proc.wait_for_log("ingress listener bound")["fields"]["addr"]
        self.admin = httpx.Client(base_url=f"http://{self.admin_addr}", timeout=30,
                                  headers={"authorization": f"Bearer {self.keys['ops']}"})
        self.main = httpx.Client(base_url=f"http://{self.addr}", timeout=30,
                                 headers={"authorization": f"Bearer {self.keys['ops']}"})
        self.model = model
        self.upstream = upstream

    def url(self, connector, query=None):
        return f"ws://{self.addr}/v1/stream/{connector}" + ("" if query is None else "?" + query)

    def connect(self, connector, who="ws", **kwargs):
        return websockets.connect(self.url(connector, f"token={self.keys[who]}"), **kwargs)

    def audit(self):
        text = self.admin.get("/admin/audit?limit=10000").text
        return [json.loads(line) for line in text.splitlines()]

    def infer(self, connector, body, who="ws"):
        host, port = self.addr.split(":")
        conn = http.client.HTTPConnection(host, int(port), timeout=30)
        conn.request("POST", f"/v1/infer/{connector}", body.encode(),
                     {"Content-Type": "application/json", "Authorization": f"Bearer {self.keys[who]}"})
        answer = conn.getresponse()
        out = answer.status, answer.read()
        conn.close()
        return out

    def events_until(self, predicate, timeout=60):
        deadline = time.monotonic() + timeout
        while True:
            events = self.audit()
            if predicate(events) or time.monotonic() > deadline:
                return events
            time.sleep(0.05)  # polling for the appends, not synchronisation


@pytest.fixture(scope="module")
def hub(tmp_path_factory):
    model = ModelUpstream()
    upstream = RecordingUpstream()
    h = SessionHub(tmp_path_factory.mktemp("wss"), model, upstream)
    yield h
    h.proc.kill()
    upstream.stop()
    model.stop()


def run(coroutine, timeout=120):
    return asyncio.run(asyncio.wait_for(coroutine, timeout))


def status_of(target, **kwargs):
    async def go():
        try:
            async with websockets.connect(target, **kwargs):
                return 101
        except websockets.InvalidStatusCode as refused:
            return refused.status_code
    return run(go())


def closed_with(ws):
    return ws.close_code, ws.close_reason


# ---- credentials ---------------------------------------------------------------

@pytest.mark.parametrize("query,headers,status", [
    ("token={ws}", {}, 101),
    ("", {"Authorization": "Bearer {ws}"}, 101),
    ("", {"x-api-key": "{ws}"}, 101),
    ("token=", {"Authorization": "Bearer {ws}"}, 101),
    ("token={ws}", {"Authorization": "Bearer sk-wrong"}, 101),
    ("token=sk-wrong", {"x-api-key": "{ws}"}, 401),
    ("", {"Authorization": "bearer {ws}"}, 401),
    ("", {}, 401),
])
def test_credential_carriers(hub, query, headers, status):
    fill = {"ws": hub.keys["ws"]}
    target = hub.url("up-chat", query.format(**fill) if query else None)
    assert status_of(target, extra_headers={k: v.format(**fill) for k, v in headers.items()}) == status


def test_a_token_given_twice_is_refused_before_the_headers_are_read(hub):
    target = hub.url("up-chat", f"token={hub.keys['ws']}&token={hub.keys['ws']}")
    assert status_of(target, extra_headers={"x-api-key": hub.keys["ws"]}) == 400


# ---- the inference session: every message a model call ---------------------------

def session_answers(hub, who, messages, connector="echo-chat"):
    async def go():
        out = []
        try:
            async with hub.connect(connector, who) as ws:
                for message in messages:
                    await ws.send(message)
                    try:
                        out.append(await ws.recv())
                    except websockets.ConnectionClosed:
                        break
        except websockets.ConnectionClosed:
            # After a refusal the session drops the connection without a
            # Close frame: the client's own close may then find it gone.
            pass
        return out
    return run(go())


@pytest.mark.parametrize("who,body,upstream_sees_card,answer_start", [
    ("ws", f"pay with {CARD}", True, None),
    ("masker", f"pay with {CARD}", False, None),
    ("blocker", f"pay with {CARD}", False, 'VaultBlocked { rules: ["card"], matches: 1, masked_body: Some("'),
    ("ws", "a forbidden-word here", False, "ContentDenied"),
])
def test_each_message_passes_the_guards_of_an_http_call(hub, who, body, upstream_sees_card, answer_start):
    hub.model.clear()
    answers = session_answers(hub, who, [json.dumps({"model": "m1", "prompt": body})])
    assert len(answers) == 1
    seen = [r["body"] for r in hub.model.requests()]
    if answer_start is not None:
        assert isinstance(answers[0], str) and answers[0].startswith(answer_start), answers[0]
        assert CARD not in answers[0]
        assert seen == []
        return
    assert isinstance(answers[0], bytes), answers[0]
    assert len(seen) == 1
    assert (CARD in seen[0]) == upstream_sees_card, seen[0]
    # The echo carries the prompt back: unmasked for the client with the
    # message's own tokens.
    assert CARD in json.loads(answers[0])["body"]


def test_a_session_leaves_the_records_of_the_same_calls_over_http(hub):
    body = json.dumps({"model": "m1", "prompt": "records"})
    assert hub.infer("echo-chat", body)[0] == 200
    assert len(session_answers(hub, "ws", [body, body])) == 2

    def settled(events):
        return any(e["message"].startswith("stream.close connector=echo-chat messages=2") for e in events)
    # Only this caller's records: the refusals of other tests' callers may
    # be appended meanwhile.
    events = [e for e in hub.events_until(settled) if e.get("principal") == "key:ws"]
    opened = max(i for i, e in enumerate(events) if e["message"] == "stream.open connector=echo-chat")
    closed = next(i for i in range(opened, len(events)) if events[i]["message"].startswith("stream.close"))
    inside = [(e["kind"], e["message"]) for e in events[opened + 1:closed]]
    http_call = [(e["kind"], e["message"]) for e in events[opened - 2:opened]]
    assert [k for k, _ in http_call] == ["Dispatch", "Response"]
    assert inside == http_call + http_call


def test_an_internal_failure_names_no_cause(hub):
    hub.model.script("status-500")
    answers = session_answers(hub, "ws", [json.dumps({"model": "m1", "messages": []})], connector="up-chat")
    assert answers == ['Internal("internal error")']
    logged = [e for e in hub.proc.events() if e["fields"].get("message") == "pipeline internal error"]
    assert logged and "500" in logged[-1]["fields"]["error"]


# ---- the bridge ---------------------------------------------------------------------

@pytest.mark.parametrize("who,text,relayed,close", [
    ("ws", f"card {CARD}", f"card {CARD}", None),
    ("masker", f"card {CARD}", None, None),
    ("blocker", f"card {CARD}", None, (1008, "vault blocked")),
    ("ws", "the forbidden-word", None, (1008, "content denied")),
])
def test_the_bridge_guards_each_client_message(hub, who, text, relayed, close):
    before = len(hub.upstream.received)

    def message_events(events):
        return [e for e in events if e["message"].startswith("stream.message connector=rec-up")]
    recorded = len(message_events(hub.audit()))

    async def go():
        async with hub.connect("rec-up", who) as ws:
            await ws.send(text)
            try:
                answer = await ws.recv()
            except websockets.ConnectionClosed:
                return None, closed_with(ws)
            return answer, None
    answer, closing = run(go())
    got = hub.upstream.received[before:]
    if close is not None:
        assert closing == close
        assert got == []
        return
    assert len(got) == 1
    if relayed is not None:
        assert got[0] == relayed
    else:
        assert CARD not in got[0] and "<VAULT:card:" in got[0], got[0]
    assert answer == got[0], "the upstream's answer passes as it came"
    # The event may land just after the message was relayed.
    verdicts = message_events(hub.events_until(lambda ev: len(message_events(ev)) > recorded))
    assert len(verdicts) == recorded + 1
    assert verdicts[-1]["message"].startswith(f"stream.message connector=rec-up bytes={len(text)} verdict=")


# ---- standing ----------------------------------------------------------------------

def open_and_wait_for_end(hub, connector, who, take_away):
    async def go():
        async with hub.connect(connector, who) as ws:
            await ws.send(json.dumps({"model": "m1", "prompt": "first"}) if connector != "rec-up" else "first")
            await ws.recv()
            await asyncio.get_running_loop().run_in_executor(None, take_away)
            with pytest.raises(websockets.ConnectionClosed):
                while True:
                    await ws.recv()
            return closed_with(ws)
    return run(go())


def test_a_ban_ends_every_open_session_of_the_principal(hub):
    def ban():
        r = hub.main.post("/admin/principals/key:banme/status", content=b'{"banned":true,"reason":"abuse"}')
        assert r.status_code == 200, r.text
    assert open_and_wait_for_end(hub, "rec-up", "banme", ban) == (1008, "principal banned")
    events = hub.events_until(lambda ev: any(e["message"] == "stream.ended connector=rec-up reason=principal banned"
                                             for e in ev))
    assert [e["kind"] for e in events if e["message"].startswith("stream.ended connector=rec-up")] == ["Error"]


def test_a_revoked_key_ends_its_session(hub):
    made = hub.admin.post("/admin/keys", json={"principal": "revokeme"}).json()
    hub.keys["revokeme"] = made["secret"]

    def revoke():
        assert hub.admin.delete(f"/admin/keys/{made['id']}").status_code == 204
    assert open_and_wait_for_end(hub, "echo-chat", "revokeme", revoke) == (1008, "credential no longer valid")


def test_a_removed_grant_ends_the_session(hub):
    def narrow():
        body = b'[principals."key:ungrantme"]\nconnectors = []\n'
        r = hub.admin.post("/admin/policy/local", content=body)
        assert r.status_code == 200, r.text
    assert open_and_wait_for_end(hub, "echo-chat", "ungrantme", narrow) == (1008, "connector not granted")


# ---- a read pending during a call ----------------------------------------------------

def test_pings_flow_during_a_call_and_a_close_drops_it(hub):
    hub.model.script("gate")
    before = hub.model.gone()
    calls = len(hub.model.requests())
    counted = requests_by_outcome(hub.addr, hub.keys["ops"], "up-chat")

    def upstream_called():
        deadline = time.monotonic() + 60
        while len(hub.model.requests()) == calls and time.monotonic() < deadline:
            time.sleep(0.05)  # polling the fake, not synchronisation

    async def go():
        async with hub.connect("up-chat") as ws:
            await ws.send(json.dumps({"model": "m1", "stream": True, "messages": []}))
            # The call is under way upstream (and held there) before the pings.
            await asyncio.get_running_loop().run_in_executor(None, upstream_called)
            for _ in range(3):
                await asyncio.wait_for(await ws.ping(), 30)
    run(go())
    deadline = time.monotonic() + 60
    while hub.model.gone() == before and time.monotonic() < deadline:
        time.sleep(0.05)  # polling the fake, not synchronisation
    assert hub.model.gone() == before + 1, "the upstream request was dropped with the session"
    # Counted as an HTTP call whose client went away: Cancelled, nothing else.
    cancelled = dict(counted, Cancelled=counted.get("Cancelled", 0) + 1)
    deadline = time.monotonic() + 60
    while requests_by_outcome(hub.addr, hub.keys["ops"], "up-chat") != cancelled and time.monotonic() < deadline:
        time.sleep(0.05)  # polling the counters, not synchronisation
    assert requests_by_outcome(hub.addr, hub.keys["ops"], "up-chat") == cancelled


# ---- bounds of messages ---------------------------------------------------------------

def test_a_ping_flood_closes_with_policy_violation(hub):
    async def go():
        async with hub.connect("up-chat") as ws:
            with pytest.raises(websockets.ConnectionClosed):
                for i in range(200):
                    await ws.ping(str(i))
                await ws.recv()
            return closed_with(ws)
    assert run(go()) == (1008, "ping rate exceeded")


def test_a_message_over_the_largest_is_refused_as_it_arrives(hub):
    async def go():
        async with hub.connect("up-chat") as ws:
            # The hub closes on the frame header: the send itself may be cut.
            with pytest.raises(websockets.ConnectionClosed):
                await ws.send(b"x" * (64 * 1024 * 1024 + 1))
                await ws.recv()
            return ws.close_code
    assert run(go()) == 1009


# ---- the process message budget, and session bounds (the server.ws_* settings) ----------

@pytest.fixture(scope="module")
def small_hub(tmp_path_factory):
    model = ModelUpstream()
    upstream = RecordingUpstream()
    h = SessionHub(tmp_path_factory.mktemp("wsb"), model, upstream,
                   server_extra="ws_message_budget_bytes = 1048576\nws_budget_wait_seconds = 2\n"
                                "ws_idle_seconds = 5\nws_session_max_seconds = 8\n")
    yield h
    h.proc.kill()
    upstream.stop()
    model.stop()


def test_a_message_without_room_waits_then_closes_and_http_bodies_go_on(small_hub):
    hub = small_hub
    held = asyncio.Event()

    async def unfinished():
        # One fragment larger than the whole budget, and a last one that
        # never comes: the hub reads until the budget is full, then waits.
        yield b"a" * (1536 * 1024)
        await held.wait()
        yield b"!"

    async def go():
        async with hub.connect("up-chat") as ws:
            sending = asyncio.ensure_future(ws.send(unfinished()))
            # A request body is not counted in the message budget.
            status, _ = await asyncio.get_running_loop().run_in_executor(
                None, hub.infer, "up-chat", json.dumps({"model": "m1", "pad": "x" * (600 * 1024)}))
            with pytest.raises(websockets.ConnectionClosed):
                await ws.recv()
            held.set()
            try:
                await asyncio.wait_for(sending, 30)
            except (websockets.ConnectionClosed, websockets.InvalidState, asyncio.TimeoutError):
                pass  # the rest of the message finds the connection closed
            closing = closed_with(ws)
        # The refused message gave its room back: the next one is answered.
        async with hub.connect("up-chat") as ws:
            await ws.send(json.dumps({"model": "m1", "messages": []}))
            answer = await ws.recv()
        return closing, status, answer
    closing, status, answer = run(go())
    assert closing == (1013, "no room for the message")
    assert status == 200
    assert isinstance(answer, bytes) and json.loads(answer)


def test_a_quiet_session_ends_at_the_idle_bound(small_hub):
    async def go():
        async with small_hub.connect("up-chat") as ws:
            with pytest.raises(websockets.ConnectionClosed):
                await ws.recv()
            return closed_with(ws)
    assert run(go()) == (1001, "idle timeout")


def test_a_busy_session_ends_at_its_lifetime(small_hub):
    async def go():
        async with small_hub.connect("up-chat") as ws:
            with pytest.raises(websockets.ConnectionClosed):
                while True:
                    await ws.send(json.dumps({"model": "m1", "messages": []}))
                    await ws.recv()
            return closed_with(ws)
    assert run(go()) == (1001, "session lifetime reached")
