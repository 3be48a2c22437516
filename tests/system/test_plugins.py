"""WebAssembly connectors and plug-ins in the running hub: components built
from C at test time (tests/fixtures/plugins/build-fixtures), loaded at
start-up, called through /v1/infer and through a plug-in's own POST route,
listed and reloaded through the admin routes of both listeners."""
import asyncio
import json
import os
import pathlib
import shutil
import subprocess
import time

import httpx
import pytest
import websockets

from conftest import HUB, SOURCE_DIR, write_hub_config
import test_admin
from test_admin import AdminHub
from model_clients import REPLY

BUILD_DIR = os.environ.get("ZELM_BUILD_DIR")
TEXT = "text/plain; charset=utf-8"

# The admin tests' principals; the app key may use the plug-in, the
# connectors and the one a reload adds.
POLICY = test_admin.POLICY.replace('connectors = ["openai"]', 'connectors = ["echo", "conn", "passthrough", "Extra"]')

ECHO_MANIFEST = """\
name = "echo"
version = "1.2.0"
author = "tests"
dependencies = { connectors = ["conn"] }

[[routes]]
method = "post"
path = "/plug/echo"

[[routes]]
method = "GET"
path = "/plug/get"
"""

# A prefix whose upstream answers nothing: without stream_response its
# calls go to the WebAssembly connector "passthrough".
PROXIES = """
[[proxies]]
id = "up"
prefix = "/up"
upstream = "http://127.0.0.1:9"
"""

CONN_MANIFEST = """\
display_name = "Test connector"
[capabilities]
modalities = ["text", "image"]
"""


@pytest.fixture(scope="module")
def fixtures():
    """The component fixtures (the pinned wrapping tools) and the plug-in
    host's components, built into the build tree; quick when up to date."""
    if not BUILD_DIR:
        pytest.skip("ZELM_BUILD_DIR is not set")
    components = pathlib.Path(BUILD_DIR) / "wasm" / "component" / "fixtures"
    out = pathlib.Path(BUILD_DIR) / "hub" / "plugins" / "fixtures"
    for command in ([str(SOURCE_DIR / "tests/fixtures/component/build-fixtures"), str(components)],
                    [str(SOURCE_DIR / "tests/fixtures/plugins/build-fixtures"), str(out), str(components)]):
        done = subprocess.run(command, capture_output=True, timeout=600)
        assert done.returncode == 0, done.stderr.decode(errors="replace")
    return out


class PluginHub(AdminHub):
    """AdminHub's two listeners over a connectors directory holding conn
    (both interfaces, with a manifest) and passthrough, a plug-ins
    directory holding echo, a `[[proxies]]` prefix, and the app key."""

    def __init__(self, directory: pathlib.Path, fixtures: pathlib.Path):
        (directory / "connectors").mkdir(parents=True)
        (directory / "plugins").mkdir()
        shutil.copy(fixtures / "connector.wasm", directory / "connectors" / "conn.wasm")
        shutil.copy(fixtures / "connector.wasm", directory / "connectors" / "passthrough.wasm")
        (directory / "connectors" / "conn.toml").write_text(CONN_MANIFEST)
        shutil.copy(fixtures / "echo-plugin.wasm", directory / "plugins" / "echo.wasm")
        (directory / "plugins" / "echo.toml").write_text(ECHO_MANIFEST)
        self.fixtures = fixtures
        saved, test_admin.POLICY = test_admin.POLICY, POLICY
        try:
            super().__init__(directory, extra=PROXIES)
        finally:
            test_admin.POLICY = saved

    def post(self, path, body: bytes, who="app", headers=None):
        h = dict(headers or {})
        if who:
            h.update(self.auth(who))
        return self.main.post(path, content=body, headers=h)

    def chain(self):
        text = self.admin.get("/admin/audit", headers=self.auth("reader")).text
        return [json.loads(line) for line in text.splitlines()]


def admin_hub_granting(directory, connectors, extra=""):
    """An AdminHub over `directory` whose app key is granted `connectors`."""
    saved = test_admin.POLICY
    test_admin.POLICY = saved.replace('connectors = ["openai"]', f"connectors = {json.dumps(connectors)}")
    try:
        return AdminHub(directory, extra=extra)
    finally:
        test_admin.POLICY = saved


@pytest.fixture(scope="module")
def hub(tmp_path_factory, fixtures):
    h = PluginHub(tmp_path_factory.mktemp("plugins"), fixtures)
    yield h
    h.stop()


def test_start_up_loads_the_components(hub):
    starting = hub.proc.wait_for_log("zelm-hub starting")["fields"]
    assert starting["connectors_loaded"] == 2 and starting["plugins_loaded"] == 1
    loaded = [e for e in hub.proc.events() if e["fields"]["message"] == "connector loaded"]
    assert sorted(e["fields"]["connector"] for e in loaded) == ["conn", "passthrough"]
    assert loaded[0]["target"] == "zelm_hub::supervisor"
    plugin = hub.proc.wait_for_log("plugin loaded")["fields"]
    assert plugin["plugin"] == "echo" and plugin["signed"] is False and plugin["bytes"] > 0
    registered = hub.proc.wait_for_log("plugin route registered")["fields"]
    assert (registered["plugin"], registered["path"]) == ("echo", "/plug/echo")
    skipped = hub.proc.wait_for_log("plugin route method unsupported in Phase 5; ignoring")["fields"]
    assert (skipped["method"], skipped["path"]) == ("GET", "/plug/get")
    summary = hub.admin.get("/admin/config", headers=hub.auth("reader")).json()
    assert (summary["connectors_loaded"], summary["plugins_loaded"]) == (2, 1)
    status = hub.main.get("/admin/status", headers=hub.auth("reader")).json()
    assert status["subsystems"]["connectors"] == {"loaded": 2, "modalities": ["image", "text"]}


def test_infer_reaches_the_connector_whole_and_streamed(hub):
    r = hub.post("/v1/infer/conn", b'{"q":"hi"}')
    assert r.status_code == 200, r.text
    method, path, query, count, body = r.text.split("|", 4)
    assert body == '{"q":"hi"}'
    r = hub.post("/v1/infer/conn", b'{"stream":true}')
    assert r.status_code == 200 and r.headers["content-type"] == "text/event-stream"
    assert r.text == ": keepalive\n\nchunk-0\nchunk-1\n"
    # The connector's own failure status goes out with it and is recorded
    # as an error.
    r = hub.post("/v1/infer/conn", b"status:404")
    assert r.status_code == 404
    final = [e for e in hub.chain() if e.get("connector_id") == "conn"][-1]
    assert final["kind"] == "Error" and final["http_status"] == 404
    assert final["message"] == "error: connector conn answered status 404"


def test_a_websocket_session_calls_the_connector_once_per_message(hub):
    before = len([e for e in hub.chain() if e.get("connector_id") == "conn"])

    async def session():
        url = f"ws://{hub.main_addr}/v1/stream/conn?token={hub.keys['app']}"
        answers = []
        async with websockets.connect(url) as ws:
            for text in ('{"q":"one"}', '{"q":"two"}'):
                await ws.send(text)
                answers.append(await asyncio.wait_for(ws.recv(), 60))
        return answers

    answers = asyncio.run(session())
    assert [type(a) for a in answers] == [bytes, bytes]
    assert [a.decode().split("|", 4)[4] for a in answers] == ['{"q":"one"}', '{"q":"two"}']
    calls = [e for e in hub.chain() if e.get("connector_id") == "conn"][before:]
    assert [e["kind"] for e in calls].count("Response") == 2, calls


def test_a_prefix_without_streaming_reaches_the_passthrough_connector(hub):
    r = hub.post("/up/v1/chat?x=1", b"forwarded")
    assert r.status_code == 200, r.text
    method, path, query, count, body = r.text.split("|", 4)
    assert (method, query, body) == ("POST", "x=1", "forwarded")
    assert path.endswith("/v1/chat")


def test_plugin_route_refusals(hub):
    cases = [
        # (who, headers, status, body)
        (None, {}, 401, b"unauthorized\n"),
        (None, {"authorization": "Bearer wrong"}, 401, b"unauthorized\n"),
        ("reader", {}, 403, b"forbidden\n"),  # not granted the plug-in's name
    ]
    before = len(hub.chain())
    for who, headers, status, body in cases:
        r = hub.post("/plug/echo", b"hello", who=who, headers=headers)
        assert (r.status_code, r.content) == (status, body), (who, headers)
        assert r.headers["content-type"] == TEXT
    warned = [e for e in hub.proc.events() if e["fields"].get("message") == "auth failure on plugin route"]
    assert len(warned) == 2 and warned[0]["fields"]["plugin"] == "echo"
    # The two refusals are coalesced: the first at once, the second counted
    # into its window and appended when the window ends.
    head = "auth rejected at ingress.plugin_dispatch"

    def refused():
        return [e["message"] for e in hub.chain()[before:] if e["message"].startswith(head)]
    deadline = time.monotonic() + 30
    while refused() != [head, head + " count=1"] and time.monotonic() < deadline:
        time.sleep(0.05)  # polling interval, not synchronisation
    assert refused() == [head, head + " count=1"]
    messages = [e["message"] for e in hub.chain()]
    assert "plugin=echo" not in messages  # no refused call was dispatched
    assert hub.main.get("/plug/get", headers=hub.auth("app")).status_code == 501  # never bound
    assert hub.main.get("/plug/echo", headers=hub.auth("app")).status_code == 405


def test_plugin_sees_the_request_and_answers_with_every_header(hub):
    r = hub.post("/plug/echo", b"hello", headers={"x-api-key": "leak", "x-zelm-token": "leak", "accept": "a/b"})
    assert r.status_code == 200, r.text
    assert r.content == b"hello"
    assert r.headers["content-type"] == "application/octet-stream"
    assert r.headers["x-method"] == "POST" and r.headers["x-path"] == ""
    assert r.headers.get_list("set-cookie") == ["a=1", "b=2"]
    assert "authorization" not in r.headers and "x-api-key" not in r.headers and "x-zelm-token" not in r.headers
    assert r.headers["accept"] == "a/b"
    assert r.headers.get_list("content-length") == ["5"]  # the request's own length is not echoed back
    events = hub.chain()
    dispatch = [e for e in events if e["message"] == "plugin=echo"][-1]
    final = events[events.index(dispatch) + 1]
    assert dispatch["kind"] == "Dispatch" and dispatch["principal"] == "key:app"
    assert (final["kind"], final["message"], final["request_id"]) == ("Response", "status=200", dispatch["request_id"])


@pytest.mark.parametrize("body,status,answer,kind", [
    (b"status:0", 200, b"", "Response"),
    (b"status:1000", 200, b"", "Response"),
    (b"status:418", 418, b"", "Error"),
    (b"invalid", 400, b"plugin invalid input", "Error"),
    (b"internal", 500, b"internal error", "Error"),
    (b"trap", 500, b"internal error", "Error"),
])
def test_plugin_answers_and_failures(hub, body, status, answer, kind):
    r = hub.post("/plug/echo", body)
    assert (r.status_code, r.content) == (status, answer)
    final = hub.chain()[-1]
    assert (final["kind"], final["message"]) == (kind, f"status={status}")


def test_plugin_dispatches_to_a_connector_with_its_event(hub):
    r = hub.post("/plug/echo", b"dispatch:conn:payload")
    assert r.status_code == 200
    assert r.text.startswith("ok:") and r.text.endswith("|payload")
    events = hub.chain()
    dispatched = [e for e in events if e["message"] == "plugin.dispatch plugin=echo connector=conn"]
    assert dispatched and dispatched[-1]["kind"] == "Dispatch" and dispatched[-1]["connector_id"] == "conn"
    # A connector the caller is not granted is refused inside the plug-in.
    r = hub.post("/plug/echo", b"dispatch:other:payload")
    assert r.text == "err:0:policy denied"


def test_admin_lists_and_reload(hub):
    r = hub.admin.get("/admin/plugins", headers=hub.auth("reader"))
    assert r.headers["content-type"] == "application/json; charset=utf-8"
    assert r.text == '[{"id":"echo","version":"1.2.0","author":"tests","route_count":2,"dependency_count":1}]'
    r = hub.admin.get("/admin/connectors", headers=hub.auth("reader"))
    assert (r.text, r.headers["content-type"]) == ('["conn","passthrough"]', "application/json; charset=utf-8")
    r = hub.main.get("/admin/connectors", headers=hub.auth("reader"))
    assert (r.text, r.headers["content-type"]) == ('["conn","passthrough"]', "application/json")
    assert hub.main.post("/admin/connectors/reload", headers=hub.auth("reader")).status_code == 403

    connectors = hub.dir / "connectors"
    shutil.copy(hub.fixtures / "inference-only.wasm", connectors / "Extra.wasm")
    (connectors / "skip.WASM").write_bytes(b"not looked at")
    r = hub.main.post("/admin/connectors/reload", headers=hub.auth("writer"))
    assert (r.status_code, r.text) == (200, '{"loaded":3}')
    assert hub.main.get("/admin/connectors", headers=hub.auth("reader")).text == '["Extra","conn","passthrough"]'
    assert hub.post("/v1/infer/Extra", b"x").status_code == 200
    assert hub.admin.get("/admin/config", headers=hub.auth("reader")).json()["connectors_loaded"] == 3

    # A component that does not compile fails the reload and changes nothing.
    (connectors / "broken.wasm").write_bytes(b"\0asm garbage")
    r = hub.admin.post("/admin/connectors/reload", headers=hub.auth("writer"))
    assert r.status_code == 500 and r.headers["content-type"] == TEXT
    assert r.text.startswith(f"reload failed: compile {connectors / 'broken.wasm'}: ") and r.text.endswith("\n")
    assert hub.post("/v1/infer/Extra", b"x").status_code == 200
    (connectors / "broken.wasm").unlink()
    messages = [e["message"] for e in hub.chain()]
    assert f"admin.connectors.reload.attempt dir={connectors}" in messages
    assert "admin.connectors.reload.success loaded=3" in messages
    assert any(m.startswith(f"admin.connectors.reload.failure error=compile {connectors / 'broken.wasm'}")
               for m in messages)


def test_a_reload_without_the_directory_keeps_one_list_for_every_reader(tmp_path, fixtures):
    hub = PluginHub(tmp_path / "hub", fixtures)
    try:
        def views():
            table = hub.main.get("/admin/connectors", headers=hub.auth("reader"))
            tools = hub.main.get("/v1/tools", headers=hub.auth("app"))
            assert table.status_code == 200 and tools.status_code == 200, (table.text, tools.text)
            return table.json(), sorted(t["id"] for t in tools.json())
        before = views()
        assert before == (["conn", "passthrough"], ["conn", "passthrough"])
        (hub.dir / "connectors").rename(hub.dir / "connectors-away")
        r = hub.main.post("/admin/connectors/reload", headers=hub.auth("writer"))
        assert (r.status_code, r.text) == (200, '{"loaded":0}')
        warning = hub.proc.wait_for_log("connectors dir missing; reload is a no-op")
        assert warning["level"] == "WARN" and warning["fields"]["dir"] == str(hub.dir / "connectors")
        assert views() == before
        assert hub.post("/v1/infer/conn", b"x").status_code == 200
    finally:
        hub.stop()


def test_withheld_connectors_and_the_grant_check(hub_factory, tmp_path, fixtures):
    config = write_hub_config(tmp_path)
    (tmp_path / "policy.toml").write_text('[principals."key:a"]\nconnectors = ["conn", "gated", "echo", "nothing"]\n')
    connectors = tmp_path / "connectors"
    connectors.mkdir()
    shutil.copy(fixtures / "connector.wasm", connectors / "conn.wasm")
    (connectors / "gated.wasm").write_bytes(b"never read, so never compiled")
    (connectors / "gated.toml").write_text("requires_connector_auth = true\n")
    (tmp_path / "plugins").mkdir()
    shutil.copy(fixtures / "echo-plugin.wasm", tmp_path / "plugins" / "echo.wasm")
    (tmp_path / "plugins" / "echo.toml").write_text('name = "echo"\nversion = "1"\nauthor = "a"\n')
    hub = hub_factory(config, env={"ZELM_DEPLOYMENT": ""})
    starting = hub.wait_for_log("zelm-hub starting")["fields"]
    assert (starting["connectors_loaded"], starting["plugins_loaded"]) == (1, 1)
    withheld = hub.wait_for_log("connectors NOT loaded and NOT advertised: each requires [[connector_auth]] and this "
                                "deployment configures none for it (zelm#208)")
    assert withheld["level"] == "WARN" and withheld["target"] == "zelm_hub"
    assert withheld["fields"]["count"] == 1 and withheld["fields"]["connectors"] == "gated"
    skipped = hub.wait_for_log("not loaded: requires [[connector_auth]] and none is configured for this deployment "
                               "(zelm#208)")
    assert skipped["fields"]["connector"] == "gated"
    grants = [e for e in hub.events() if e["fields"]["message"].startswith("policy grants name connectors")]
    assert len(grants) == 1
    assert grants[0]["fields"]["grants"] == "key:a -> gated, key:a -> nothing"
    hub.signal()
    assert hub.finish() == 0


def test_missing_directories_start_an_empty_host(hub_factory, tmp_path):
    hub = hub_factory(write_hub_config(tmp_path))
    starting = hub.wait_for_log("zelm-hub starting")["fields"]
    assert (starting["connectors_loaded"], starting["plugins_loaded"]) == (0, 0)
    assert hub.wait_for_log("connectors dir missing; skipping load")["fields"]["dir"] == str(tmp_path / "connectors")
    missing = hub.wait_for_log("plugins dir missing; loading empty registry")
    assert missing["target"] == "zelm_hub::plugin" and missing["fields"]["dir"] == str(tmp_path / "plugins")
    hub.signal()
    assert hub.finish() == 0


def test_infer_through_a_connector_that_calls_its_upstream_over_wasi_http(tmp_path, fixtures, model_upstream):
    """A WebAssembly connector that answers by calling the fake upstream
    over wasi:http, beside a proxy connector to the same upstream; its
    requests pass the egress allow-list ("outside" dials a host that is not
    on it)."""
    (tmp_path / "connectors").mkdir(parents=True)
    (tmp_path / "plugins").mkdir()
    for name in ("fetch", "outside"):
        shutil.copy(fixtures / "fetch-connector.wasm", tmp_path / "connectors" / f"{name}.wasm")
    port = model_upstream.port
    extra = f"""
[egress]
allow_hosts = ["127.0.0.1"]

[[connector_env]]
connector = "fetch"
env = {{ UPSTREAM = "127.0.0.1:{port}", UPSTREAM_PATH = "/v1/chat/completions" }}

[[connector_env]]
connector = "outside"
env = {{ UPSTREAM = "localhost:{port}" }}

[[proxy_connectors]]
id = "direct"
upstream_url = "{model_upstream.url}/v1/chat/completions"
"""
    hub = admin_hub_granting(tmp_path, ["fetch", "outside", "direct"], extra)
    try:
        body = {"model": "m", "messages": [{"role": "user", "content": "hi"}]}
        headers = {**hub.auth("app"), "content-type": "application/json"}
        answers = {}
        for connector in ("fetch", "direct"):
            model_upstream.clear()
            r = hub.main.post(f"/v1/infer/{connector}", json=body, headers=headers)
            assert r.status_code == 200, r.text
            assert r.headers["content-type"].startswith("application/json")
            answers[connector] = r.json()
            seen = model_upstream.requests()
            assert len(seen) == 1
            assert (seen[0]["method"], seen[0]["path"]) == ("POST", "/v1/chat/completions")
            assert json.loads(seen[0]["body"]) == body
        assert answers["fetch"]["choices"][0]["message"]["content"] == REPLY
        assert answers["fetch"]["choices"] == answers["direct"]["choices"]
        # The upstream's failure status comes back through the connector.
        model_upstream.script("status-503")
        r = hub.main.post("/v1/infer/fetch", json=body, headers=headers)
        assert r.status_code == 503
        # A host off the allow-list: nothing is sent, the guest's request
        # fails with destination-not-found and the connector answers an error.
        model_upstream.clear()
        r = hub.main.post("/v1/infer/outside", json=body, headers=headers)
        assert (r.status_code, r.text) == (500, "internal error\n")
        assert model_upstream.requests() == []
        denied = hub.proc.wait_for_log("egress denied: host not in allow-list")
        assert denied["level"] == "WARN" and denied["target"] == "zelm_hub::egress"
        assert (denied["fields"]["connector"], denied["fields"]["host"]) == ("outside", "localhost")
        assert hub.proc.wait_for_log("pipeline internal error")["fields"]["error"] == "upstream error-code 2"
    finally:
        hub.stop()


def _errors_logged(proc, before, timeout=30.0):
    """The "pipeline internal error" events after the first `before`,
    waiting until there is at least one more."""
    deadline = time.monotonic() + timeout
    while True:
        events = [e for e in proc.events() if e["fields"].get("message") == "pipeline internal error"]
        if len(events) > before or time.monotonic() > deadline:
            return events[before:]
        time.sleep(0.05)


# The guest's authority and path, and what comes of them: the wasi:http
# error case its request fails with, or None when it reaches the upstream.
# 19 is HTTP-request-URI-invalid, 2 destination-not-found, 1 DNS-error.
# The upstream is on 127.0.0.1, which is not on the allow-list;
# "localhost" is.
HOSTILE_TARGETS = [
    ("reach", "localhost:{port}", "/v1/chat/completions", None),
    ("at", "allowed.invalid", "@127.0.0.1:{port}/at", 19),
    ("at80", "allowed.invalid:80", "@127.0.0.1:{port}/at", 19),
    ("suffix", "allowed.invalid", ".127.0.0.1:{port}/x", 19),
    ("backslash", "allowed.invalid", "\\@127.0.0.1:{port}/x", 19),
    ("pct", "allowed.invalid", "%40127.0.0.1:{port}/x", 19),
    ("portpath", "localhost", ":{port}@127.0.0.1:{port}/x", 19),
    ("userinfo", "allowed.invalid@127.0.0.1:{port}", "/x", 2),
    ("userpass", "u:p@localhost:{port}", "/x", 2),
    ("pctauth", "allowed.invalid%40127.0.0.1:{port}", "/x", 2),
    ("zone", "[::1%25lo]:{port}", "/x", 2),
    ("dotted", "127.0.0.1:{port}.allowed.invalid", "/x", 2),
    # A path that begins with "/" stays a path: the allowed name is dialled,
    # and its failed lookup is DNS-error (1).
    ("inpath", "allowed.invalid", "/@127.0.0.1:{port}/x", 1),
]


def test_component_egress_dials_only_the_host_it_checked(tmp_path, fixtures, model_upstream):
    """Hostile authorities and paths of a connector's outgoing request, each
    a connector of its own with a [[connector_auth]] bearer: only the
    allowed host is reached, with the bearer; the others fail before any
    byte leaves the hub."""
    (tmp_path / "connectors").mkdir(parents=True)
    (tmp_path / "plugins").mkdir()
    port = model_upstream.port
    extra = '\n[egress]\nallow_hosts = ["allowed.invalid", "localhost"]\n'
    for name, authority, path, _ in HOSTILE_TARGETS:
        shutil.copy(fixtures / "fetch-connector.wasm", tmp_path / "connectors" / f"{name}.wasm")
        env = {"UPSTREAM": authority.format(port=port), "UPSTREAM_PATH": path.format(port=port)}
        extra += f"""
[[connector_env]]
connector = "{name}"
env = {json.dumps(env).replace('": ', '" = ')}

[[connector_auth]]
connector = "{name}"
provider = "bearer"
token = "sekrit-{name}"
"""
    hub = admin_hub_granting(tmp_path, [name for name, *_ in HOSTILE_TARGETS], extra)
    try:
        body = {"model": "m", "messages": [{"role": "user", "content": "hi"}]}
        headers = {**hub.auth("app"), "content-type": "application/json"}
        logged = 0
        for name, authority, path, code in HOSTILE_TARGETS:
            model_upstream.clear()
            r = hub.main.post(f"/v1/infer/{name}", json=body, headers=headers)
            seen = model_upstream.requests()
            if code is None:
                assert r.status_code == 200, (name, r.text)
                assert len(seen) == 1 and seen[0]["path"] == "/v1/chat/completions"
                assert seen[0]["headers"]["authorization"] == f"Bearer sekrit-{name}"
                continue
            assert (r.status_code, r.text) == (500, "internal error\n"), name
            assert seen == [], (name, seen)
            errors = _errors_logged(hub.proc, logged)
            assert errors, name
            logged += len(errors)
            assert errors[-1]["fields"]["error"] == f"upstream error-code {code}", (name, errors[-1])
    finally:
        hub.stop()


PLUGIN_MANIFEST = 'name = "p"\nversion = "1"\nauthor = "a"\n'


def _start_with_plugin(hub_factory, directory, fixtures, manifest, component="echo-plugin", extra=""):
    """A hub over a plug-ins directory holding p (the component named, the
    manifest as given)."""
    config = write_hub_config(directory, extra)
    (directory / "plugins").mkdir(exist_ok=True)
    shutil.copy(fixtures / f"{component}.wasm", directory / "plugins" / "p.wasm")
    (directory / "plugins" / "p.toml").write_text(manifest)
    return hub_factory(config)


def test_plugin_packages_refused_at_start_up(hub_factory, tmp_path, fixtures):
    """Routes that would shadow a built-in route, dot segments and imports
    the plug-in host does not give stop the start-up with a text naming
    them; a POST beside a built-in GET-only path and a new path start."""
    route = PLUGIN_MANIFEST + '[[routes]]\nmethod = "POST"\npath = "{}"\n'
    cases = [
        (route.format("/v1/tools"), "echo-plugin", None),
        (route.format("/plug/new"), "echo-plugin", None),
        (route.format("/v1/infer/conn"), "echo-plugin",
         "plugin p route POST /v1/infer/conn shadows POST /v1/infer/{connector}"),
        (route.format("/admin/principals/key:app/status"), "echo-plugin",
         "plugin p route POST /admin/principals/key:app/status shadows POST /admin/principals/{id}/status"),
        (route.format("/plug/../v1/infer/x"), "echo-plugin", "plugin p route POST /plug/../v1/infer/x has a dot segment"),
        (PLUGIN_MANIFEST, "http-plugin", "load plugin p\n    1: missing import `wasi:http/types@0.2.6`"),
    ]
    for i, (manifest, component, refusal) in enumerate(cases):
        directory = tmp_path / str(i)
        directory.mkdir()
        hub = _start_with_plugin(hub_factory, directory, fixtures, manifest, component)
        if refusal is None:
            assert hub.wait_for_log("zelm-hub starting")["fields"]["plugins_loaded"] == 1
            hub.signal()
            assert hub.finish() == 0
        else:
            assert hub.finish() != 0, manifest
            assert refusal in hub.stderr.decode(errors="replace"), (refusal, hub.stderr[-2000:])


def test_the_plugin_signature_covers_the_manifest(hub_factory, tmp_path, fixtures):
    """A package signed with `plugin sign` loads signed; an edited manifest
    beside the signed component, or a signature over the component alone,
    refuses the start-up."""
    keys = tmp_path / "keys"
    made = subprocess.run([str(HUB), "policy", "keygen", "--out", str(keys / "seed")], capture_output=True, timeout=60)
    assert made.returncode == 0, made.stderr
    pub = made.stdout.decode().strip()
    signing = f'\n[plugins]\nsigning_key_pubkey = "{pub}"\n'
    manifest = PLUGIN_MANIFEST + '[[routes]]\nmethod = "POST"\npath = "/plug/p"\n'

    def sign(directory):
        done = subprocess.run([str(HUB), "plugin", "sign", "--bundle", str(directory / "plugins" / "p.wasm"),
                               "--key", str(keys / "seed")], capture_output=True, timeout=60)
        assert done.returncode == 0, done.stderr
        verified = subprocess.run([str(HUB), "plugin", "verify", "--bundle", str(directory / "plugins" / "p.wasm"),
                                   "--pubkey", pub], capture_output=True, timeout=60)
        assert (verified.returncode, verified.stderr) == (0, b"ok\n")

    def edit_route(d):
        (d / "plugins" / "p.toml").write_text(manifest.replace("/plug/p", "/plug/other"))

    def raise_memory(d):
        (d / "plugins" / "p.toml").write_text(manifest + "[budget]\nmax_memory_mb = 4000\n")

    def sign_component_alone(d):
        (d / "plugins" / "p.toml").rename(d / "p.toml")
        sign(d)
        (d / "p.toml").rename(d / "plugins" / "p.toml")

    cases = [("as signed", None, True), ("route edited", edit_route, False), ("memory raised", raise_memory, False),
             ("component alone signed", sign_component_alone, False)]
    for i, (what, change, loads) in enumerate(cases):
        directory = tmp_path / str(i)
        directory.mkdir()
        config = write_hub_config(directory, signing)
        (directory / "plugins").mkdir()
        shutil.copy(fixtures / "echo-plugin.wasm", directory / "plugins" / "p.wasm")
        (directory / "plugins" / "p.toml").write_text(manifest)
        sign(directory)
        if change:
            change(directory)
        hub = hub_factory(config)
        if loads:
            loaded = hub.wait_for_log("plugin loaded")["fields"]
            assert (loaded["plugin"], loaded["signed"]) == ("p", True), what
            hub.signal()
            assert hub.finish() == 0
        else:
            assert hub.finish() != 0, what
            assert "verify signature for plugin p" in hub.stderr.decode(errors="replace"), (what, hub.stderr[-2000:])
            if change is not sign_component_alone:
                verified = subprocess.run([str(HUB), "plugin", "verify", "--bundle",
                                           str(directory / "plugins" / "p.wasm"), "--pubkey", pub],
                                          capture_output=True, timeout=60)
                assert (verified.returncode, verified.stderr) == (1, b"verify failed: signature error\n"), what


def test_manifest_urls_are_shown_without_their_credentials(tmp_path, fixtures):
    """A health check URL with user information and a token in its query is
    listed on /v1/tools and /v1/models with neither."""
    (tmp_path / "connectors").mkdir(parents=True)
    (tmp_path / "plugins").mkdir()
    shutil.copy(fixtures / "connector.wasm", tmp_path / "connectors" / "conn.wasm")
    (tmp_path / "connectors" / "conn.toml").write_text(
        CONN_MANIFEST + '[health]\ncheck_url = "http://probe:pw-sekrit@127.0.0.1:9/health?token=sekrit#frag"\n'
        'interval_seconds = 3600\n')
    hub = admin_hub_granting(tmp_path, ["conn"])
    try:
        tools = hub.main.get("/v1/tools", headers=hub.auth("app"))
        assert tools.status_code == 200
        assert [t["health"]["check_url"] for t in tools.json()] == ["http://127.0.0.1:9/health"]
        models = hub.main.get("/v1/models", headers=hub.auth("app"))
        assert models.status_code == 200
        for body in (tools.text, models.text):
            assert "sekrit" not in body and "probe:" not in body and "frag" not in body
    finally:
        hub.stop()
