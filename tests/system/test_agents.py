"""Agents and knowledge bases over the real listener: the static and
dynamic agents, the agent and knowledge-base routes, runs over HTTP and a
WebSocket against a scripted loopback upstream (model replies with tool
calls, "DONE:" answers and a hang), and two replicas on one PostgreSQL
database."""
import asyncio
import http.server
import json
import subprocess
import threading
import time

import pytest
import websockets

from conftest import HUB, MINIMAL_HUB_CONFIG, HubProcess, write_hub_config
from test_ingress import curl

UNAUTHORIZED = b"unauthorized\n"


class ScriptedUpstream:
    """A loopback HTTP server. POST /brain answers by what the transcript
    holds: after an echo result "DONE: done after tool"; "call echo" a tool
    call of echo; "call three" three calls (echo, nope, echo); "loop" a call
    of echo every time; "hang" nothing for 30 s; anything else
    "DONE:  hello there \\n". POST /echo answers "echo:" and the body.
    Every request body is recorded by path."""

    def __init__(self):
        self.seen = []
        upstream = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("content-length", "0"))).decode()
                upstream.seen.append((self.path, body))
                if self.path == "/echo":
                    reply = "echo:" + body
                elif "hang" in body:
                    time.sleep(30)
                    reply = "DONE: too late"
                elif "[tool_result from 'echo']" in body and "loop" not in body:
                    reply = "DONE: done after tool"
                elif "call echo" in body or "loop" in body:
                    reply = 'thinking {"tool":"echo","input":"ping"}'
                elif "call three" in body:
                    reply = '{"tool":"echo","input":"1"} {"tool":"nope","input":"2"} {"tool":"echo","input":"3"}'
                else:
                    reply = "DONE:  hello there \n"
                data = reply.encode()
                self.send_response(200)
                self.send_header("content-type", "text/plain")
                self.send_header("content-length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def bodies(self, path):
        return [body for p, body in self.seen if p == path]

    def stop(self):
        self.server.shutdown()


POLICY = """
[principals."key:writer"]
connectors = ["agents:write", "kb:write", "brain", "echo", "pgvector"]

[principals."key:reader"]
connectors = ["brain", "echo"]

[principals."key:other"]
connectors = ["brain", "echo"]
"""

STATIC_AGENT = """
display_name = "Static one"
[llm]
connector = "brain"
[tools]
allowed = ["echo"]
[prompt]
system = "you are static"
"""


def connectors(upstream):
    return f"""
[egress]
allow_hosts = ["127.0.0.1"]

[[proxy_connectors]]
id = "brain"
upstream_url = "{upstream.url}/brain"

[[proxy_connectors]]
id = "echo"
upstream_url = "{upstream.url}/echo"
"""


def make_key(config, principal, keystore=None):
    args = [str(HUB), "--config", str(config), "keys"]
    if keystore:
        args += ["--keystore", str(keystore)]
    made = subprocess.run([*args, "create", "--principal", principal], capture_output=True, timeout=120)
    assert made.returncode == 0, made.stderr
    return made.stdout.decode().strip()


def base_config(database_url=None):
    base = MINIMAL_HUB_CONFIG.replace("[paths]\n", '[paths]\nagents_dir = "{dir}/agents"\n')
    if database_url:
        base = base.replace("[auth]\n", f'[auth]\ndatabase_url = "{database_url}"\n')
    return base


def start_hub(directory, upstream, database_url=None, keys=("writer", "reader", "other"), policy=POLICY,
              server_extra=""):
    base = base_config(database_url).replace("[server]\n", "[server]\n" + server_extra, 1)
    config = write_hub_config(directory, connectors(upstream), base=base)
    (directory / "policy.toml").write_text(policy)
    (directory / "data").mkdir(exist_ok=True)
    made = {name: make_key(config, name, directory / "data" / "keystore.redb") for name in keys}
    hub = HubProcess(config, directory / "logs" / "hub.log")
    hub.addr = hub.wait_for_log("ingress listener bound")["fields"]["addr"]
    hub.keys = made
    return hub


def call(hub, method, path, key=None, body=None, headers=()):
    args = ["-X", method]
    if key:
        args += ["-H", f"Authorization: Bearer {key}"]
    for h in headers:
        args += ["-H", h]
    if body is not None:
        args += ["--data-binary", "@-"]
    _, status, head, got = curl(*args, f"http://{hub.addr}{path}", data=body.encode() if isinstance(body, str) else body)
    return status, head.get("content-type"), got


@pytest.fixture(scope="module")
def upstream():
    up = ScriptedUpstream()
    yield up
    up.stop()


@pytest.fixture(scope="module")
def hub(tmp_path_factory, upstream):
    directory = tmp_path_factory.mktemp("agents")
    (directory / "agents").mkdir()
    (directory / "agents" / "static1.toml").write_text(STATIC_AGENT)
    (directory / "agents" / "notes.md").write_text("not an agent")
    hub = start_hub(directory, upstream)
    yield hub
    hub.kill()


def manifest(agent_id="dyn", **extra):
    body = {"id": agent_id, "display_name": "Dyn", "llm": {"connector": "brain"}, "tools": {"allowed": ["echo"]},
            "prompt": {"system": "sys"}}
    body.update(extra)
    return json.dumps(body)


def fields(event):
    return {k: v for k, v in event["fields"].items() if k != "message"}


def test_start_up_logs_both_loads(hub):
    assert fields(hub.wait_for_log("agents loaded")) == {"static_count": 1, "dynamic_count": 0, "total": 1}
    assert fields(hub.wait_for_log("knowledge bases loaded")) == {"count": 0}


def test_agent_routes_authenticate_and_check_the_grant(hub):
    assert call(hub, "GET", "/v1/agents")[0::2] == (401, UNAUTHORIZED)
    assert call(hub, "GET", "/v1/agents", key="not-a-key")[0::2] == (401, UNAUTHORIZED)
    status, ctype, body = call(hub, "POST", "/v1/agents", key=hub.keys["reader"], body=manifest())
    assert (status, ctype, body) == (403, "text/plain; charset=utf-8",
                                     b'{"error":"forbidden","message":"principal not authorized for agents:write"}')
    assert call(hub, "DELETE", "/v1/agents/x", key=hub.keys["reader"])[0] == 403
    assert call(hub, "POST", "/v1/knowledge_bases", key=hub.keys["reader"], body="{}")[2] == \
        b'{"error":"forbidden","message":"principal not authorized for kb:write"}'


@pytest.mark.parametrize("body,issues", [
    ("{}", ["id is required", "display_name is required", "llm.connector is required", "prompt.system is required"]),
    (manifest("a b"), ["id must be ascii alphanumeric / dash / underscore"]),
    (manifest("a" * 65), ["id must be <= 64 chars"]),
    (manifest("é"), ["id must be ascii alphanumeric / dash / underscore"]),
    (manifest(llm={"connector": "brain", "model": "  "}), ["llm.model must not be empty when supplied"]),
    (manifest(tools={"allowed": ["agents:write", "nope", "nope"]}),
     ["tools.allowed entry 'agents:write' is a control-plane gate, not a connector",
      "tools.allowed references unknown connector 'nope'", "tools.allowed references unknown connector 'nope'"]),
    (manifest(limits={"max_iterations": 0, "timeout_seconds": 3601, "max_tool_calls_per_step": 21}),
     ["limits.max_iterations must be in 1..=100", "limits.timeout_seconds must be in 1..=3600",
      "limits.max_tool_calls_per_step must be in 1..=20"]),
])
def test_agent_write_validation(hub, body, issues):
    status, ctype, got = call(hub, "POST", "/v1/agents", key=hub.keys["writer"], body=body)
    assert (status, ctype) == (400, "application/json")
    assert json.loads(got) == {"error": "validation_failed", "issues": issues}


@pytest.mark.parametrize("body,reason", [
    ('{"id":"a","id":"b"}', "duplicate field `id`"),
    ('{"limits":{"max_iterations":-1}}', "invalid value: integer `-1`, expected u32"),
    ('{"limits":{"max_iterations":4294967296}}', "expected u32"),
    ('{"display_name":["x"]}', "expected a string"),
    ("[" * 200 + "]" * 200, "recursion limit exceeded"),
    ('not json "quoted"', "expected ident"),
])
def test_agent_write_refuses_bodies_that_are_not_manifests(hub, body, reason):
    status, ctype, got = call(hub, "POST", "/v1/agents", key=hub.keys["writer"], body=body)
    assert (status, ctype) == (400, "text/plain; charset=utf-8")
    doc = json.loads(got)
    assert doc["error"] == "bad_request"
    assert doc["message"].startswith("invalid manifest JSON: ") and reason in doc["message"]


def test_agent_lifecycle(hub):
    w = hub.keys["writer"]
    status, ctype, created = call(hub, "POST", "/v1/agents", key=w, body=manifest("life", source="static"))
    assert (status, ctype) == (201, "application/json")
    assert created == (b'{"id":"life","display_name":"Dyn","description":"","llm":{"connector":"brain"},'
                       b'"tools":{"allowed":["echo"]},"limits":{"max_iterations":10,"timeout_seconds":120,'
                       b'"max_tool_calls_per_step":3},"prompt":{"system":"sys"},"expose_mcp":false,"source":"dynamic"}')
    assert call(hub, "POST", "/v1/agents", key=w, body=manifest("life"))[0::2] == (
        409, b'{"error":"conflict","message":"agent \'life\' already exists; use PUT to replace"}')
    assert call(hub, "GET", "/v1/agents/life", key=hub.keys["reader"])[0::2] == (200, created)
    assert call(hub, "PUT", "/v1/agents/life", key=w, body=manifest("other"))[0::2] == (
        400, b'{"error":"bad_request","message":"body id does not match URL id"}')
    replaced = json.loads(call(hub, "PUT", "/v1/agents/life", key=w, body=manifest("", display_name="New"))[2])
    assert replaced["display_name"] == "New"
    assert call(hub, "PUT", "/v1/agents/fresh", key=w, body=manifest(""))[0] == 201

    listed = json.loads(call(hub, "GET", "/v1/agents", key=hub.keys["reader"])[2])
    ids = [row["id"] for row in listed]
    assert ids == sorted(ids) and {"fresh", "life", "static1"} <= set(ids)
    row = next(r for r in listed if r["id"] == "static1")
    assert list(row) == sorted(row) and row["has_bundle"] is False and row["source"] == "static"
    assert list(row["limits"]) == sorted(row["limits"])

    assert call(hub, "PUT", "/v1/agents/static1", key=w, body=manifest(""))[0::2] == (
        409, b'{"error":"conflict","message":"agent \'static1\' is static (loaded from agents/*.toml) and cannot be '
             b'modified via the API"}')
    assert call(hub, "DELETE", "/v1/agents/static1", key=w)[0::2] == (
        409, b'{"error":"conflict","message":"agent \'static1\' is static and cannot be deleted via the API"}')
    assert call(hub, "DELETE", "/v1/agents/fresh", key=w)[0::2] == (204, b"")
    assert call(hub, "DELETE", "/v1/agents/fresh", key=w)[0::2] == (404, b"not found\n")
    assert call(hub, "GET", "/v1/agents/fresh", key=w)[0::2] == (404, b"not found\n")
    assert call(hub, "GET", "/v1/agents/%ff", key=w)[0] == 400
    assert call(hub, "PUT", "/v1/agents/a%2Fb", key=w, body=manifest(""))[0] == 400


def test_knowledge_base_lifecycle(hub):
    w = hub.keys["writer"]
    docs = '{"id":"docs","display_name":"Docs","backend":"sqlite-vec","backend_id":"docs","extra":1}'
    stored = b'{"id":"docs","display_name":"Docs","description":"","backend":"sqlite-vec","backend_id":"docs","region":""}'
    assert call(hub, "POST", "/v1/knowledge_bases", key=w, body=docs)[0::2] == (201, stored)
    assert call(hub, "POST", "/v1/knowledge_bases", key=w, body=docs)[0::2] == (
        409, b'{"error":"conflict","message":"knowledge_base \'docs\' already exists; use PUT to replace"}')
    assert call(hub, "PUT", "/v1/knowledge_bases/docs", key=w, body=docs)[0::2] == (200, stored)
    assert call(hub, "PUT", "/v1/knowledge_bases/k2", key=w,
                body='["","K","","pgvector","x","eu"]')[0] == 201
    assert call(hub, "GET", "/v1/knowledge_bases", key=hub.keys["reader"])[0::2] == (
        200, b"[" + stored + b',{"id":"k2","display_name":"K","description":"","backend":"pgvector",'
             b'"backend_id":"x","region":"eu"}]')
    status, ctype, got = call(hub, "POST", "/v1/knowledge_bases", key=w, body='{"id":"z","display_name":"Z","backend":"Bedrock-kb"}')
    assert (status, ctype) == (400, "application/json")
    assert json.loads(got)["issues"] == [
        "backend 'Bedrock-kb' is neither a loaded connector nor a reserved name (loaded: brain, echo; reserved: "
        "bedrock-kb, pgvector, sqlite-vec)",
        'backend_id is required (for bedrock-kb: the Bedrock KB id, e.g. "kb-xxx")']
    bad = json.loads(call(hub, "POST", "/v1/knowledge_bases", key=w, body='["a","b","c","d","e","f","g"]')[2])
    assert bad["error"] == "bad_request" and bad["message"].startswith("invalid KB JSON: invalid length 7")
    assert call(hub, "GET", "/v1/knowledge_bases/Docs", key=w)[0::2] == (404, b"not found\n")
    assert call(hub, "DELETE", "/v1/knowledge_bases/k2", key=w)[0::2] == (204, b"")
    assert call(hub, "DELETE", "/v1/knowledge_bases/k2", key=w)[0::2] == (404, b"not found\n")


def test_two_replicas_on_one_database_see_each_others_writes(tmp_path, upstream, database_url):
    first_dir, second_dir = tmp_path / "a", tmp_path / "b"
    for d in (first_dir, second_dir):
        (d / "agents").mkdir(parents=True)
    first = start_hub(first_dir, upstream, database_url, keys=("writer",))
    second = start_hub(second_dir, upstream, database_url, keys=())
    try:
        w = first.keys["writer"]
        assert call(first, "PUT", "/v1/agents/shared", key=w, body=manifest(""))[0] == 201
        assert call(first, "PUT", "/v1/knowledge_bases/kb1", key=w,
                    body='{"display_name":"K","backend":"pgvector","backend_id":"x"}')[0] == 201
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            agent = call(second, "GET", "/v1/agents/shared", key=w)
            kb = call(second, "GET", "/v1/knowledge_bases/kb1", key=w)
            if agent[0] == 200 and kb[0] == 200:
                break
            time.sleep(0.5)
        assert agent[0] == 200 and json.loads(agent[2])["source"] == "dynamic"
        assert kb[0] == 200
    finally:
        first.kill()
        second.kill()


def run(hub, agent, prompt, key, headers=()):
    status, ctype, body = call(hub, "POST", f"/v1/agent/{agent}", key=key, body=prompt, headers=headers)
    return status, ctype, body


def test_a_run_calls_the_model_and_an_allowed_tool_through_the_pipeline(hub, upstream):
    status, ctype, body = run(hub, "static1", "please call echo", hub.keys["reader"])
    assert (status, ctype) == (200, "application/json")
    assert json.loads(body) == {
        "answer": "done after tool",
        "steps": [{"step": 1, "action": "llm", "content": 'thinking {"tool":"echo","input":"ping"}'},
                  {"step": 1, "action": "tool", "tool": "echo", "content": "echo:ping"},
                  {"step": 2, "action": "llm", "content": "DONE: done after tool"}],
        "iterations": 2}
    assert "[system]: you are static\n[user]: please call echo\n[tool_result from 'echo']: echo:ping\n" in \
        upstream.bodies("/brain")[-1]
    assert json.loads(run(hub, "static1", "hi", hub.keys["reader"])[2])["answer"] == "hello there"


def test_refused_and_limited_tool_calls(hub):
    w = hub.keys["writer"]
    assert call(hub, "PUT", "/v1/agents/limited", key=w,
                body=manifest("", limits={"max_iterations": 1, "max_tool_calls_per_step": 2}))[0] == 201
    answer = json.loads(run(hub, "limited", "call three", hub.keys["reader"])[2])
    assert answer["steps"][1:] == [{"step": 1, "action": "tool", "tool": "echo", "content": "echo:1"},
                                   {"step": 1, "action": "error", "tool": "nope",
                                    "content": "tool 'nope' not in agent's allowed list"}]
    assert answer["answer"] == "agent reached max iterations without a final answer" and answer["iterations"] == 1


def test_run_route_checks_in_order(hub):
    r = hub.keys["reader"]
    assert run(hub, "static1", "hi", None)[0::2] == (401, UNAUTHORIZED)
    assert run(hub, "ghost", "hi", r)[0::2] == (404, b"agent 'ghost' not found\n")
    assert run(hub, "static1", " \n\t ", r)[0::2] == (400, b"prompt must not be empty\n")
    for depth in ("0", "+0", "00"):
        assert run(hub, "static1", "hi", r, [f"x-quor-call-depth: {depth}"])[0::2] == (
            429, b"federation depth limit reached (server max 4 hops)\n")
    for depth in ("1", "4294967295", "-1", "4294967296", "abc"):
        assert run(hub, "static1", "hi", r, [f"x-quor-call-depth: {depth}"])[0] == 200


def test_the_budget_of_one_callers_trace_is_its_own(hub):
    trace = ["x-quor-trace-id: trace-budget"]
    for _ in range(16):
        assert run(hub, "static1", "hi", hub.keys["reader"], trace)[0] == 200
    assert run(hub, "static1", "hi", hub.keys["reader"], trace)[0::2] == (
        429, b"federation call budget exhausted (server max 16 calls per trace)\n")
    assert run(hub, "static1", "hi", hub.keys["other"], trace)[0] == 200
    assert run(hub, "static1", "hi", hub.keys["reader"])[0] == 200  # no trace id: no budget


def test_two_callers_with_one_session_id_never_share_a_transcript(hub, upstream):
    session = ["x-zelm-session: shared-id"]
    assert run(hub, "static1", "first from reader", hub.keys["reader"], session)[0] == 200
    assert run(hub, "static1", "second from reader", hub.keys["reader"], session)[0] == 200
    assert upstream.bodies("/brain")[-1] == (
        "[system]: you are static\n[user]: first from reader\n[user]: second from reader")
    assert run(hub, "static1", "from other", hub.keys["other"], session)[0] == 200
    assert upstream.bodies("/brain")[-1] == "[system]: you are static\n[user]: from other"


def test_a_hanging_brain_ends_at_the_time_limit(hub):
    assert call(hub, "PUT", "/v1/agents/quick", key=hub.keys["writer"],
                body=manifest("", limits={"timeout_seconds": 1}))[0] == 201
    answer = json.loads(run(hub, "quick", "hang", hub.keys["reader"], ["x-zelm-session: s-hang"])[2])
    assert answer == {"answer": "agent error: run exceeded limits.timeout_seconds (1 s)",
                      "steps": [{"step": 1, "action": "error",
                                 "content": "run exceeded limits.timeout_seconds (1 s)"}],
                      "iterations": 1}


def test_a_refused_model_call_is_inside_the_answer(hub):
    # No caller holds a grant for the connector "nowhere": the pipeline
    # refuses the model call, and the route still answers 200.
    assert call(hub, "PUT", "/v1/agents/nowhere", key=hub.keys["writer"],
                body=manifest("", llm={"connector": "nowhere"}, tools={"allowed": []}))[0] == 201
    status, _, body = run(hub, "nowhere", "hi", hub.keys["other"])
    assert status == 200
    assert json.loads(body) == {"answer": "agent error: LLM call failed: Forbidden",
                                "steps": [{"step": 1, "action": "error", "content": "LLM call failed: Forbidden"}],
                                "iterations": 1}


async def frames_until_the_end(ws):
    frames = []
    while True:
        frames.append(await ws.recv())
        if json.loads(frames[-1])["action"] in ("done", "error"):
            break
    # The session ends after the last event with a Close frame of its own
    # (1000, no reason); no further frame comes before it.
    with pytest.raises(websockets.ConnectionClosedOK):
        await ws.recv()
    assert (ws.close_code, ws.close_reason) == (1000, "")
    return frames


async def stream_frames(hub, agent, prompt, headers=None):
    async with websockets.connect(f"ws://{hub.addr}/v1/agent/{agent}/stream", extra_headers=headers or {}) as ws:
        await ws.send(prompt)
        return await frames_until_the_end(ws)


def test_the_stream_sends_the_steps_as_frames(hub):
    frames = asyncio.run(stream_frames(hub, "static1", "call echo",
                                       {"Authorization": f"Bearer {hub.keys['reader']}"}))
    assert frames == [
        '{"step":1,"action":"llm","content":"thinking {\\"tool\\":\\"echo\\",\\"input\\":\\"ping\\"}"}',
        '{"step":1,"action":"tool","tool":"echo","content":"echo:ping"}',
        '{"step":2,"action":"llm","content":"DONE: done after tool"}',
        '{"step":2,"action":"done","content":"done after tool"}']
    token_url = f"ws://{hub.addr}/v1/agent/static1/stream?token={hub.keys['reader']}"

    async def closed_before_the_prompt():
        async with websockets.connect(token_url) as ws:
            await ws.ping()
            await ws.close()
    asyncio.run(closed_before_the_prompt())

    async def with_token():
        async with websockets.connect(token_url) as ws:
            await ws.send(b"\xffhi")
            return await frames_until_the_end(ws)
    frames = asyncio.run(with_token())
    assert json.loads(frames[-1]) == {"step": 1, "action": "done", "content": "hello there"}


@pytest.mark.parametrize("agent, prompt, last", [
    ("static1", "call echo", {"step": 2, "action": "done", "content": "done after tool"}),
    ("limited", "call three", {"step": 1, "action": "error", "tool": "nope", "content": "tool 'nope' not allowed"}),
])
def test_the_stream_closes_after_the_last_step(hub, agent, prompt, last):
    if agent == "limited":
        body = manifest("", limits={"max_iterations": 1, "max_tool_calls_per_step": 2})
        assert call(hub, "PUT", "/v1/agents/limited", key=hub.keys["writer"], body=body)[0] in (200, 201)

    async def session():
        url = f"ws://{hub.addr}/v1/agent/{agent}/stream?token={hub.keys['reader']}"
        # A client that keeps talking after its prompt changes nothing.
        async with websockets.connect(url, close_timeout=30) as ws:
            await ws.send(prompt)
            await ws.send("ignored")
            frames = await frames_until_the_end(ws)
            # The close handshake is over: the hub has its answer.
            return frames, ws.close_rcvd.code, ws.close_sent.code
    frames, received, sent = asyncio.run(session())
    assert json.loads(frames[-1]) == last
    assert (received, sent) == (1000, 1000)


def test_the_stream_refuses_before_the_upgrade(hub):
    async def status_of(path):
        try:
            async with websockets.connect(f"ws://{hub.addr}{path}"):
                return 101
        except websockets.InvalidStatusCode as refused:
            return refused.status_code
    assert asyncio.run(status_of("/v1/agent/static1/stream")) == 401
    assert asyncio.run(status_of("/v1/agent/static1/stream?token=wrong")) == 401
    assert asyncio.run(status_of(f"/v1/agent/ghost/stream?token={hub.keys['reader']}")) == 404


def test_a_dynamic_agent_shadows_a_static_one_after_a_restart(tmp_path, upstream):
    (tmp_path / "agents").mkdir()
    hub = start_hub(tmp_path, upstream, keys=("writer",))
    try:
        assert call(hub, "PUT", "/v1/agents/later", key=hub.keys["writer"], body=manifest(""))[0] == 201
    finally:
        hub.signal()
        hub.finish()
    (tmp_path / "agents" / "later.toml").write_text(STATIC_AGENT)
    (tmp_path / "agents" / "only.toml").write_text("")
    config = tmp_path / "hub.toml"
    again = HubProcess(config, tmp_path / "logs" / "hub.log")
    try:
        again.addr = again.wait_for_log("ingress listener bound")["fields"]["addr"]
        assert fields(again.wait_for_log("agents loaded")) == {"static_count": 2, "dynamic_count": 1, "total": 2}
        got = json.loads(call(again, "GET", "/v1/agents/later", key=hub.keys["writer"])[2])
        assert (got["source"], got["display_name"]) == ("dynamic", "Dyn")
    finally:
        again.kill()




def mcp(hub, key, method, params=None):
    message = {"jsonrpc": "2.0", "id": 1, "method": method, "params": params or {}}
    status, _, body = call(hub, "POST", "/mcp", key=key, body=json.dumps(message),
                           headers=["Content-Type: application/json"])
    assert status == 200, body
    return json.loads(body)


def tool_call(hub, key, name, arguments):
    result = mcp(hub, key, "tools/call", {"name": name, "arguments": arguments})["result"]
    return result["isError"], result["content"][0]["text"]


def test_knowledge_bases_and_exposed_agents_are_mcp_tools(hub, upstream):
    w, r = hub.keys["writer"], hub.keys["reader"]
    assert call(hub, "PUT", "/v1/knowledge_bases/notes-kb", key=w,
                body='{"display_name":"Notes","backend":"echo","backend_id":"n1","region":"eu"}')[0] == 201
    assert call(hub, "PUT", "/v1/knowledge_bases/vectors", key=w,
                body='{"display_name":"Vectors","backend":"pgvector","backend_id":"v"}')[0] == 201
    assert call(hub, "PUT", "/v1/agents/mcp-helper", key=w,
                body=manifest("", expose_mcp=True, description="Helps over MCP"))[0] == 201
    assert call(hub, "PUT", "/v1/agents/mcp-hidden", key=w, body=manifest(""))[0] == 201
    try:
        listed = {t["name"]: t for t in mcp(hub, r, "tools/list")["result"]["tools"]}
        assert listed["kb_search_notes_kb"]["description"] == "Search the 'Notes' knowledge base (backend: echo). "
        assert listed["agent_mcp_helper"]["description"] == "Helps over MCP"
        assert "agent_mcp_hidden" not in listed and "kb_search_vectors" not in listed, "no pgvector grant, not exposed"

        assert tool_call(hub, r, "kb_search_notes_kb", {"query": "where", "max_results": 0}) == (
            False, 'echo:{"_backend":"echo","backend_id":"n1","max_results":0,"query":"where","region":"eu"}')
        assert upstream.bodies("/echo")[-1] == \
            '{"_backend":"echo","backend_id":"n1","max_results":0,"query":"where","region":"eu"}'
        answer = json.loads(tool_call(hub, r, "agent_mcp_helper", {"input": "hi"})[1])
        assert answer == {"answer": "hello there",
                          "steps": [{"step": 1, "action": "llm", "content": "DONE:  hello there \n"}], "iterations": 1}
        assert upstream.bodies("/brain")[-1] == "[system]: sys\n[user]: hi"
        for key, name, arguments, code, text in [
            (r, "kb_search_notes", {"query": "q"}, -32601, "no KB matching 'kb_search_notes'"),
            (r, "kb_search_vectors", {"query": "q"}, -32002, "principal lacks 'pgvector' ACL"),
            (r, "kb_search_notes_kb", {"query": 1}, -32602, "'query' is required"),
            (w, "kb_search_vectors", {"query": "q"}, -32603,
             "backend 'pgvector' is reserved but not yet implemented (cycle 6+); register against 'bedrock-kb' for now"),
            (r, "agent_mcp_hidden", {"input": "hi"}, -32601,
             "no agent matching 'agent_mcp_hidden' (agent must have expose_mcp = true)"),
            (r, "agent_mcp_helper", {}, -32602, "'input' is required"),
        ]:
            error = mcp(hub, key, "tools/call", {"name": name, "arguments": arguments})["error"]
            assert (error["code"], error["message"]) == (code, text), name
    finally:
        for path in ("/v1/knowledge_bases/notes-kb", "/v1/knowledge_bases/vectors", "/v1/agents/mcp-helper",
                     "/v1/agents/mcp-hidden"):
            call(hub, "DELETE", path, key=w)


def test_services_count_the_agents_and_knowledge_bases_of_the_views(hub):
    w = hub.keys["writer"]

    def counts():
        listed = json.loads(call(hub, "GET", "/v1/services", key=hub.keys["reader"])[2])["services"]
        return {s["type"]: s["count"] for s in listed if s["type"] in ("agents", "knowledge_bases")}
    agents = len(json.loads(call(hub, "GET", "/v1/agents", key=w)[2]))
    kbs = len(json.loads(call(hub, "GET", "/v1/knowledge_bases", key=w)[2]))
    assert counts() == {"agents": agents, "knowledge_bases": kbs}
    assert call(hub, "PUT", "/v1/knowledge_bases/counted", key=w,
                body='{"display_name":"C","backend":"pgvector","backend_id":"c"}')[0] == 201
    try:
        assert counts() == {"agents": agents, "knowledge_bases": kbs + 1}
    finally:
        call(hub, "DELETE", "/v1/knowledge_bases/counted", key=w)


# ---- the stream under the stream route's rules ----------------------------------------

GUARDED_POLICY = POLICY + """
[principals."key:ops"]
connectors = ["admin:read", "admin:write"]

[principals."key:banme"]
connectors = ["brain", "echo"]

[principals."key:revokeme"]
connectors = ["brain", "echo"]
"""


@pytest.fixture(scope="module")
def guarded_hub(tmp_path_factory, upstream):
    directory = tmp_path_factory.mktemp("agent-stream")
    (directory / "agents").mkdir()
    (directory / "agents" / "static1.toml").write_text(STATIC_AGENT)
    hub = start_hub(directory, upstream, keys=("ops", "banme", "reader"), policy=GUARDED_POLICY,
                    server_extra='admin_bind = "127.0.0.1:0"\nws_max_message_bytes = 4096\n')
    hub.admin_addr = hub.wait_for_log("admin listener up")["fields"]["addr"]
    yield hub
    hub.kill()


def admin_call(hub, method, path, body=None):
    args = ["-X", method, "-H", f"Authorization: Bearer {hub.keys['ops']}"]
    if body is not None:
        args += ["-H", "content-type: application/json", "--data-binary", "@-"]
    _, status, _, got = curl(*args, f"http://{hub.admin_addr}{path}", data=body.encode() if body else None)
    return status, got


def agent_audit(hub):
    status, body = admin_call(hub, "GET", "/admin/audit")
    assert status == 200, body
    return [json.loads(line) for line in body.decode().splitlines()]


def test_the_stream_credential_in_the_query_wins_over_a_header(guarded_hub):
    async def status_of(query, headers):
        try:
            async with websockets.connect(f"ws://{guarded_hub.addr}/v1/agent/static1/stream{query}",
                                          extra_headers=headers):
                return 101
        except websockets.InvalidStatusCode as refused:
            return refused.status_code
    key = guarded_hub.keys["reader"]
    assert asyncio.run(status_of(f"?token={key}", {"Authorization": "Bearer sk-wrong"})) == 101
    assert asyncio.run(status_of("?token=sk-wrong", {"Authorization": f"Bearer {key}"})) == 401
    assert asyncio.run(status_of("?token=", {"x-api-key": key})) == 101


@pytest.mark.parametrize("size,end", [(4096, "done"), (4097, 1009)])
def test_a_prompt_over_the_largest_message_closes_the_stream(guarded_hub, size, end):
    async def go():
        url = f"ws://{guarded_hub.addr}/v1/agent/static1/stream?token={guarded_hub.keys['reader']}"
        async with websockets.connect(url, max_size=None) as ws:
            try:
                await ws.send("x" * size)
                return json.loads((await frames_until_the_end(ws))[-1])["action"]
            except websockets.ConnectionClosed:
                return ws.close_code
    assert asyncio.run(asyncio.wait_for(go(), 60)) == end


def hold_a_run_and_wait_for_the_end(hub, upstream, key, prompt, take_away):
    def run_started():
        deadline = time.monotonic() + 60
        while not any(prompt in body for body in upstream.bodies("/brain")) and time.monotonic() < deadline:
            time.sleep(0.05)  # polling the scripted upstream, not synchronisation

    async def go():
        async with websockets.connect(f"ws://{hub.addr}/v1/agent/static1/stream?token={key}") as ws:
            await ws.send(prompt)
            # The brain holds the run's model call for 30 s.
            await asyncio.get_running_loop().run_in_executor(None, run_started)
            await asyncio.get_running_loop().run_in_executor(None, take_away)
            with pytest.raises(websockets.ConnectionClosed):
                while True:
                    await ws.recv()
            return ws.close_code, ws.close_reason
    return asyncio.run(asyncio.wait_for(go(), 60))


def ended_events(hub, reason):
    text = f"stream.ended agent=static1 reason={reason}"
    deadline = time.monotonic() + 60
    while True:
        events = [e for e in agent_audit(hub) if e["message"] == text]
        if events or time.monotonic() > deadline:
            return events
        time.sleep(0.05)  # polling for the append, not synchronisation


def test_a_ban_ends_the_agent_stream(guarded_hub, upstream):
    def ban():
        status, got = call(guarded_hub, "POST", "/admin/principals/key:banme/status", key=guarded_hub.keys["ops"],
                           body='{"banned":true,"reason":"abuse"}', headers=["content-type: application/json"])[0::2]
        assert status == 200, got
    assert hold_a_run_and_wait_for_the_end(guarded_hub, upstream, guarded_hub.keys["banme"], "hang until banned",
                                           ban) == (1008, "principal banned")
    assert [e["kind"] for e in ended_events(guarded_hub, "principal banned")] == ["Error"]


def test_a_revoked_key_ends_the_agent_stream(guarded_hub, upstream):
    status, made = admin_call(guarded_hub, "POST", "/admin/keys", json.dumps({"principal": "revokeme"}))
    assert status in (200, 201), made
    made = json.loads(made)

    def revoke():
        assert admin_call(guarded_hub, "DELETE", f"/admin/keys/{made['id']}")[0] == 204
    assert hold_a_run_and_wait_for_the_end(guarded_hub, upstream, made["secret"], "hang until revoked",
                                           revoke) == (1008, "credential no longer valid")
    assert [e["kind"] for e in ended_events(guarded_hub, "credential no longer valid")] == ["Error"]
