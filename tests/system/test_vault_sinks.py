"""Audit-sink and vault components in the running hub: components built
from C at test time, a sink that posts each record to a loopback
collector (its address written into the component file), a sink without
the export, and a scanner that flags a name; the start-up lines, the
records the collector receives, the refusals of the scanner and the status
report's breaker rows."""
import http.server
import json
import shutil
import threading

import httpx
import pytest

from conftest import MINIMAL_HUB_CONFIG, HubProcess, write_hub_config
from test_admin import make_key
from test_plugins import fixtures  # noqa: F401 (the pytest fixture)

PLACEHOLDER = b"COLLECTOR_AUTHORITY_PLACEHOLDER_0000000000000000"

POLICY = """\
[principals."key:app"]
connectors = ["conn", "admin:read"]
"""


class Collector:
    """A loopback HTTP server that keeps every POST body, answering 200."""

    def __init__(self):
        bodies = self.bodies = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                length = int(self.headers.get("content-length", "0"))
                bodies.append((self.path, self.rfile.read(length).decode()))
                self.send_response(200)
                self.send_header("content-length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.authority = f"127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def records(self):
        out = []
        for path, body in list(self.bodies):
            if path == "/events":
                out.append(dict(line.split("=", 1) for line in body.splitlines()))
        return out

    def close(self):
        self.server.shutdown()


def sink_with_collector(fixtures_dir, authority: str) -> bytes:
    data = (fixtures_dir / "sink.wasm").read_bytes()
    assert data.count(PLACEHOLDER) == 1
    return data.replace(PLACEHOLDER, authority.encode().ljust(len(PLACEHOLDER), b"\0"))


class ComponentHub:
    def __init__(self, directory, fixtures_dir, collector):
        for d in ("connectors", "plugins", "sinks", "data"):
            (directory / d).mkdir(parents=True, exist_ok=True)
        shutil.copy(fixtures_dir / "connector.wasm", directory / "connectors" / "conn.wasm")
        (directory / "sinks" / "siem.wasm").write_bytes(sink_with_collector(fixtures_dir, collector.authority))
        shutil.copy(fixtures_dir / "inference-only.wasm", directory / "sinks" / "noexport.wasm")
        base = MINIMAL_HUB_CONFIG.replace('plugins_dir = "{dir}/plugins"\n',
                                          'plugins_dir = "{dir}/plugins"\nsinks_dir = "{dir}/sinks"\n')
        extra = f"""
[egress]
allow_hosts = ["127.0.0.1"]

[vault]
mode = "block"

[[vault.wasm]]
name = "names"
path = "{fixtures_dir / 'scanner.wasm'}"
timeout_ms = 3000
env = {{ BLOCK = "1", WORD = "Alice" }}
"""
        config = write_hub_config(directory, extra, base=base)
        (directory / "policy.toml").write_text(POLICY)
        self.key = make_key(directory / "data" / "keystore.redb", "app")
        self.proc = HubProcess(config, directory / "logs" / "hub.log")
        bound = self.proc.wait_for_log("ingress listener bound")
        self.main = httpx.Client(base_url=f"http://{bound['fields']['addr']}", timeout=30)

    def post(self, path, body: bytes):
        return self.main.post(path, content=body, headers={"authorization": f"Bearer {self.key}"})

    def stop(self):
        self.proc.signal()
        assert self.proc.finish() == 0, self.proc.stderr


@pytest.fixture(scope="module")
def collector():
    c = Collector()
    yield c
    c.close()


@pytest.fixture(scope="module")
def hub(tmp_path_factory, fixtures, collector):  # noqa: F811
    h = ComponentHub(tmp_path_factory.mktemp("components"), fixtures, collector)
    yield h
    h.stop()


def wait_for(predicate, what):
    import time
    for _ in range(600):
        got = predicate()
        if got:
            return got
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def test_start_up_loads_the_sinks_and_the_scanner(hub):
    loaded = [e for e in hub.proc.events() if e["fields"]["message"] == "sink plugin loaded"]
    assert sorted(e["fields"]["sink"] for e in loaded) == ["noexport", "siem"]
    assert loaded[0]["target"] == "zelm_hub::sink"
    assert hub.proc.wait_for_log("external audit sinks loaded")["fields"]["sinks"] == 2
    scanner = hub.proc.wait_for_log("vault scanner loaded")
    assert scanner["target"] == "zelm_hub::wasm_vault"
    fields = scanner["fields"]
    assert (fields["scanner"], fields["fail_closed"], fields["timeout_ms"], fields["mask_capable"]) == \
        ("names", True, 3000, False)
    assert (fields["cb_threshold"], fields["cb_window"], fields["cb_cooldown"]) == (5, 60, 30)
    assert fields["env_keys"] == "BLOCK,WORD" and "Alice" not in json.dumps(fields)
    assert hub.proc.wait_for_log("wasm vault scanners loaded")["fields"]["scanners"] == 1


def test_the_final_event_reaches_every_sink(hub, collector):
    r = hub.post("/v1/infer/conn", b"hello there")
    assert r.status_code == 200, r.text
    records = wait_for(lambda: [x for x in collector.records() if x.get("connector-id") == "conn"], "a record")
    record = records[-1]
    assert set(record) >= {"seq", "timestamp-ms", "request-id", "principal", "kind", "message"}
    assert record["principal"] == "key:app" and record["kind"] == "Response"
    assert len(record["request-id"]) == 32 and "session-id" not in record
    # A connector's failure status is the final event too, with its status.
    r = hub.post("/v1/infer/conn", b"status:404")
    assert r.status_code == 404
    errors = wait_for(lambda: [x for x in collector.records() if x.get("kind") == "Error"], "an error record")
    assert errors[0]["http-status"] == "404" and errors[0]["connector-id"] == "conn"
    failed = wait_for(lambda: [e for e in hub.proc.events()
                               if e["fields"]["message"] == "external sink emit failed"], "the failure line")
    fields = failed[0]["fields"]
    assert fields["sink"] == "noexport" and fields["error"] == "instantiate sink"
    assert "no exported instance named `zelm:sink/audit-sink@0.1.0`" in fields["cause"]
    assert not any(e["fields"].get("sink") == "siem" for e in failed)


def test_the_scanner_blocks_and_its_breaker_shows(hub, collector):
    r = hub.post("/v1/infer/conn", b"hi Alice")
    doc = r.json()
    assert doc["error"] == "vault_blocked" and doc["rules"] == ["PERSON"], r.text
    blocked = hub.proc.wait_for_log("wasm vault scanner blocked")["fields"]
    assert (blocked["principal"], blocked["scanner"], blocked["entities"]) == ("key:app", "names", 1)
    # A scanner that fails is fail-closed: the call is refused too.
    r = hub.post("/v1/infer/conn", b"trap")
    assert r.json()["error"] == "vault_blocked", r.text
    failed = hub.proc.wait_for_log("vault scanner failed")["fields"]
    assert (failed["scanner"], failed["fail_closed"]) == ("names", True)
    status = hub.main.get("/admin/status", headers={"authorization": f"Bearer {hub.key}"}).json()
    vault = status["subsystems"]["vault"]
    assert vault["tier2_scanners_loaded"] == 1
    assert vault["tier2_scanners"] == [{"name": "names", "fail_closed": True, "timeout_ms": 3000,
                                        "cb_state": "Closed"}]
