"""The black-box cases of agent runs (POST /v1/agent and the WebSocket
session), kept beside test_agents.py until the run routes are handed to the
listener; they use its fixtures and helpers."""
from test_agents import *  # noqa: F401,F403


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


