"""The admin listener against the real zelm-hub: its loopback address, the
gate on every route (credential, ban, grant) with its audit records, the
views and changes, and the main listener's administrative twins behind
their grants. Keys are made with `zelm-hub keys` before the hub starts (the
embedded keystore is locked while it runs); the policy file grants them."""
import json
import pathlib
import socket
import subprocess

import httpx
import pytest
from prometheus_client.openmetrics.parser import text_string_to_metric_families

from conftest import HUB, HubProcess, write_hub_config

POLICY = """\
[principals."key:ops"]
connectors = ["admin:read", "admin:write"]
[principals."key:reader"]
connectors = ["admin:read"]
[principals."key:writer"]
connectors = ["admin:write"]
[principals."key:app"]
connectors = ["openai"]
"""
PRINCIPALS = ("ops", "reader", "writer", "app")
TEXT = "text/plain; charset=utf-8"
READ_FORBIDDEN = b'{"error":"forbidden","message":"principal not authorized for admin:read"}'
WRITE_FORBIDDEN = b'{"error":"forbidden","message":"principal not authorized for admin:write"}'


def make_key(keystore: pathlib.Path, principal: str) -> str:
    done = subprocess.run([str(HUB), "keys", "--keystore", str(keystore), "create", "--principal", principal],
                          capture_output=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout.decode().strip()


class AdminHub:
    def __init__(self, directory: pathlib.Path, admin_bind="127.0.0.1:0", extra=""):
        config = write_hub_config(directory, extra)
        text = config.read_text().replace('bind = "127.0.0.1:0"\n', f'bind = "127.0.0.1:0"\nadmin_bind = "{admin_bind}"\n', 1)
        config.write_text(text)
        (directory / "policy.toml").write_text(POLICY)
        keystore = directory / "data" / "keystore.redb"
        self.keys = {p: make_key(keystore, p) for p in PRINCIPALS}
        self.dir = directory
        self.proc = HubProcess(config, directory / "logs" / "hub.log")
        up = self.proc.wait_for_log("admin listener up")
        self.admin_addr = up["fields"]["addr"]
        self.bind = up["fields"]["bind"]
        bound = self.proc.wait_for_log("ingress listener bound")
        self.main_addr = bound["fields"]["addr"]
        self.admin = httpx.Client(base_url=f"http://{self.admin_addr}", timeout=30)
        self.main = httpx.Client(base_url=f"http://{self.main_addr}", timeout=30)

    def auth(self, who):
        return {"authorization": f"Bearer {self.keys[who]}"}

    def metric(self, name):
        body = self.admin.get("/metrics", headers=self.auth("reader")).text
        for line in body.splitlines():
            if line.startswith(name + " "):
                return float(line.split()[1])
        return None

    def stop(self):
        self.proc.signal()
        assert self.proc.finish() == 0, self.proc.stderr


def raw_get(addr: str, path: str, header_lines: bytes) -> tuple:
    """One HTTP/1.1 GET with header lines exactly as given (clients trim
    what a hostile one would not); answers (status, body)."""
    host, port = addr.rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=30) as s:
        s.sendall(b"GET " + path.encode() + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + header_lines + b"\r\n")
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    return int(head.split()[1]), body


@pytest.fixture(scope="module")
def hub(tmp_path_factory):
    h = AdminHub(tmp_path_factory.mktemp("admin"))
    yield h
    h.proc.kill()


def test_config_summary_counts_only(hub):
    r = hub.admin.get("/admin/config", headers=hub.auth("reader"))
    assert r.status_code == 200
    assert r.headers["content-type"] == "application/json; charset=utf-8"
    summary = r.json()
    assert list(summary) == ["egress_allow_host_count", "keystore_key_count", "connectors_loaded", "plugins_loaded",
                             "policy_principals", "log_pull_available", "audit_sealing_enabled", "audit_chain_length"]
    assert summary["egress_allow_host_count"] == 0
    assert summary["keystore_key_count"] == len(PRINCIPALS)
    assert summary["policy_principals"] == 4
    assert summary["log_pull_available"] is True
    assert summary["audit_sealing_enabled"] is False
    assert isinstance(summary["audit_chain_length"], int)
    assert "ops" not in r.text and hub.keys["ops"] not in r.text


def test_listener_reports_its_bound_address(hub):
    assert hub.bind == "127.0.0.1:0"
    assert hub.admin_addr.startswith("127.0.0.1:") and hub.admin_addr != hub.bind


@pytest.mark.parametrize("headers,status,body,why", [
    ({}, 401, b"unauthorized\n", "no credential"),
    ({"authorization": "Bearer not-a-key"}, 401, b"unauthorized\n", "unknown key"),
    ("lowercase", 401, b"unauthorized\n", "lower-case scheme"),
    ("x-api-key", 401, b"unauthorized\n", "a key only in x-api-key"),
    ("app", 403, READ_FORBIDDEN, "authenticated without the grant"),
    ("writer", 403, READ_FORBIDDEN, "admin:write does not imply admin:read"),
])
def test_gate_refusals_on_a_read_route(hub, headers, status, body, why):
    if headers == "lowercase":
        headers = {"authorization": f"bearer {hub.keys['ops']}"}
    elif headers == "x-api-key":
        headers = {"x-api-key": hub.keys["ops"]}
    elif isinstance(headers, str):
        headers = hub.auth(headers)
    r = hub.admin.get("/admin/config", headers=headers)
    assert (r.status_code, r.content) == (status, body), why
    assert r.headers["content-type"] == TEXT


def test_gate_refuses_a_bare_scheme_and_bad_bytes(hub):
    assert raw_get(hub.admin_addr, "/admin/config", b"Authorization: Bearer \r\n") == (401, b"unauthorized\n")
    line = b"Authorization: Bearer " + hub.keys["ops"].encode() + b"\x80\r\n"
    assert raw_get(hub.admin_addr, "/admin/config", line) == (401, b"unauthorized\n")


def test_gate_refuses_a_change_without_admin_write(hub):
    r = hub.admin.post("/admin/cache/clear", headers=hub.auth("reader"), content=b"")
    assert (r.status_code, r.content) == (403, WRITE_FORBIDDEN)
    assert r.headers["content-type"] == TEXT


def test_unlisted_path_and_method(hub):
    missing = hub.admin.get("/admin/nothing")
    assert missing.status_code == 404
    wrong = hub.admin.put("/admin/keys", headers=hub.auth("ops"))
    assert wrong.status_code == 405
    assert "POST" in wrong.headers["allow"]


def test_loopback_alias_starts_the_listener(tmp_path):
    h = AdminHub(tmp_path, admin_bind="127.0.0.2:0")
    try:
        assert h.admin_addr.startswith("127.0.0.2:")
        assert h.admin.get("/admin/config").status_code == 401
    finally:
        h.stop()
    # After the stop no new connection is accepted.
    with pytest.raises(httpx.TransportError):
        h.admin.get("/admin/config")


def test_metrics_parse_as_openmetrics_and_count_refusals(hub):
    r = hub.admin.get("/metrics", headers=hub.auth("reader"))
    assert r.status_code == 200
    assert r.headers["content-type"] == "application/openmetrics-text; version=1.0.0; charset=utf-8"
    assert r.text.endswith("\n# EOF\n")
    families = {f.name: f for f in text_string_to_metric_families(r.text)}
    assert "zelm_auth_failures" in families
    # Unrecorded calls are counted from start-up, shown at 0 until one fails.
    assert families["zelm_audit_append_failures"].documentation == (
        "Total audit events that could not be stored (their calls were answered unrecorded).")
    assert hub.metric("zelm_audit_append_failures_total") == 0
    before = hub.metric("zelm_auth_failures_total")
    assert hub.admin.get("/metrics").status_code == 401
    assert hub.admin.get("/metrics", headers=hub.auth("app")).status_code == 403
    assert hub.metric("zelm_auth_failures_total") == before + 1, "a missing grant is not a failed authentication"


def test_keys_across_both_listeners(hub):
    made = hub.admin.post("/admin/keys", headers=hub.auth("ops"), json={"principal": "svc-x"})
    assert made.status_code == 200, made.text
    assert made.headers["content-type"] == "application/json; charset=utf-8"
    created = made.json()
    assert list(created) == ["id", "principal", "secret"] and created["principal"] == "svc-x"
    # Listed on the main listener with the key in x-api-key.
    listed = hub.main.get("/admin/keys", headers={"x-api-key": hub.keys["reader"]})
    assert listed.status_code == 200
    assert {"id": created["id"], "principal": "svc-x"} in listed.json()
    assert all(row["id"] != created["secret"] and "secret" not in row for row in listed.json())
    # The new key authenticates (and holds no admin grant).
    assert hub.admin.get("/admin/config", headers={"authorization": "Bearer " + created["secret"]}).status_code == 403
    gone = hub.main.delete(f"/admin/keys/{created['id']}", headers=hub.auth("writer"))
    assert (gone.status_code, gone.content) == (204, b"")
    again = hub.admin.delete(f"/admin/keys/{created['id']}", headers=hub.auth("ops"))
    assert (again.status_code, again.content) == (404, b"key id not found\n")
    upper = hub.admin.delete(f"/admin/keys/{created['id'].upper()}", headers=hub.auth("ops"))
    assert (upper.status_code, upper.content) == (400, b"key id must be 64 lowercase hex chars\n")


@pytest.mark.parametrize("listener,headers,body,status,text", [
    ("admin", {"content-type": "text/plain"}, b'{"principal":"a"}', 415,
     b"Expected request with `Content-Type: application/json`"),
    ("admin", {"content-type": "application/json"}, b"{", 400, b"Failed to parse the request body as JSON: "),
    ("admin", {"content-type": "application/json"}, b'{"name":"a"}', 422,
     b"Failed to deserialize the JSON body into the target type: missing field `principal`"),
    ("main", {"content-type": "application/json"}, b"{", 401, b"unauthorized\n"),
    ("admin", {"content-type": "application/json"}, b'{"principal":"key:x"}', 401, b"unauthorized\n"),
])
def test_create_key_refusals_before_the_gate(hub, listener, headers, body, status, text):
    client = hub.admin if listener == "admin" else hub.main
    r = client.post("/admin/keys", headers=headers, content=body)
    assert r.status_code == status
    assert r.content.startswith(text), r.content
    assert r.headers["content-type"] == TEXT


def test_create_key_name_rules_and_grants(hub):
    r = hub.admin.post("/admin/keys", headers=hub.auth("ops"), json={"principal": "group:ops"})
    assert (r.status_code, r.content) == (
        400, b"principal must not start with a reserved prefix ('oidc:', 'group:', 'key:')\n")
    r = hub.admin.post("/admin/keys", headers=hub.auth("ops"), json={"principal": "x" * 257})
    assert (r.status_code, r.content) == (400, b"principal must be 1..=256 bytes\n")
    for name in ("ops id=deadbeef", "line\nfeed", "bidi\u202eoverride", "x" * 129):
        r = hub.admin.post("/admin/keys", headers=hub.auth("ops"), json={"principal": name})
        assert (r.status_code, r.content) == (
            400, b"principal must be 1 to 128 characters of A-Z, a-z, 0-9, '.', '_', '@' and '-'\n"), name
    # A reader cannot mint keys on either listener.
    r = hub.admin.post("/admin/keys", headers=hub.auth("reader"), json={"principal": "mine"})
    assert (r.status_code, r.content) == (403, WRITE_FORBIDDEN)
    r = hub.main.post("/admin/keys", headers={"x-api-key": hub.keys["reader"]}, content=b'{"principal":"mine"}')
    assert (r.status_code, r.content) == (403, WRITE_FORBIDDEN)
    r = hub.main.post("/admin/keys", headers=hub.auth("writer"), content=b'{"principal":1}')
    assert r.status_code == 400 and r.content.startswith(b"invalid JSON: ")


def test_qos_push_and_read_on_both_listeners(hub):
    pushed = hub.admin.post("/admin/qos", headers=hub.auth("ops"),
                            json={"principal_rps": {"key:a": {"burst": 2, "refill_per_sec": 2}}})
    assert pushed.status_code == 200
    assert pushed.content == b'{"principal_entries":1,"pair_entries":0,"has_default":false}'
    got = hub.main.get("/admin/qos", headers=hub.auth("reader"))
    assert got.status_code == 200
    assert got.headers["content-type"] == "application/json"
    assert got.json()["principal_rps"] == {"key:a": {"burst": 2, "refill_per_sec": 2.0}}
    assert b'"refill_per_sec":2.0' in got.content
    bad = hub.main.post("/admin/qos", headers=hub.auth("writer"), content=b'{"nope":1}')
    assert bad.status_code == 400 and bad.content.startswith(b"invalid QoS JSON: unknown field `nope`")
    assert hub.main.post("/admin/qos", headers=hub.auth("reader"), content=b"{").status_code == 403
    assert hub.admin.post("/admin/qos", json={"x": 1}).status_code == 422
    assert hub.admin.post("/admin/qos", json={}).status_code == 401


def test_cache_and_compression_routes(hub):
    stats = hub.admin.get("/admin/cache/stats", headers=hub.auth("reader"))
    assert stats.status_code == 200 and list(stats.json())[:3] == ["enabled", "entries", "bytes"]
    cleared = hub.admin.post("/admin/cache/clear", headers=hub.auth("ops"), content=b"")
    assert (cleared.status_code, cleared.content) == (200, b'{"purged":0}')
    bad = hub.admin.post("/admin/cache/clear", headers=hub.auth("ops"), content=b"  ")
    assert bad.status_code == 400 and bad.content.startswith(b"json parse error: ")
    big = hub.admin.post("/admin/cache", headers=hub.auth("ops"), content=b"{}" + b" " * 262143)
    assert (big.status_code, big.content) == (413, b"cache config body exceeds 256 KiB\n")
    reloaded = hub.admin.post("/admin/cache", headers=hub.auth("ops"), content=b"{}")
    assert reloaded.content == b'{"enabled":false,"rules":0,"injection_rules":0}'
    comp = hub.admin.post("/admin/compression", headers=hub.auth("ops"), content=b'{"zstd_level":0}')
    assert (comp.status_code, comp.content) == (400, b"invalid config: zstd_level 0 outside 1..=19\n")
    comp = hub.admin.post("/admin/compression", headers=hub.auth("ops"), content=b"{}")
    assert comp.status_code == 200 and comp.json()["algorithms"] == ["zstd", "gzip", "br"]
    cstats = hub.admin.get("/admin/compression/stats", headers=hub.auth("reader"))
    assert cstats.status_code == 200 and list(cstats.json()) == sorted(cstats.json())
    # Over the listener's own limit the framework refuses before the gate.
    # (The head alone: a declared length over the limit is never read.)
    host, port = hub.admin_addr.rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=30) as s:
        s.sendall(b"POST /admin/cache HTTP/1.1\r\nHost: x\r\nContent-Length: 2097153\r\n\r\n")
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 413 ")
    assert body == b"Failed to buffer the request body: length limit exceeded"


def test_local_policy_upload_applies_and_persists(tmp_path):
    h = AdminHub(tmp_path, extra="")
    try:
        text = h.dir / "hub.toml"
        # The upload target is only known to a hub started with it.
        assert h.admin.post("/admin/policy/local", headers=h.auth("reader"), content=b"").status_code == 403
    finally:
        h.stop()
    config = text.read_text().replace('global_file = ', f'local_file = "{tmp_path}/local/policy.toml"\nglobal_file = ', 1)
    text.write_text(config)
    h.proc = HubProcess(text, tmp_path / "logs" / "hub.log")
    up = h.proc.wait_for_log("admin listener up")
    h.admin = httpx.Client(base_url=f"http://{up['fields']['addr']}", timeout=30)
    try:
        body = b'# narrowed\n[principals."key:reader"]\nconnectors = []\n'
        r = h.admin.post("/admin/policy/local", headers=h.auth("ops"), content=body)
        assert (r.status_code, r.content) == (200, b'{"persisted":true,"principals_in_merged":4}')
        assert (tmp_path / "local" / "policy.toml").read_bytes() == body
        assert h.admin.get("/admin/config", headers=h.auth("reader")).status_code == 403
        bad = h.admin.post("/admin/policy/local", headers=h.auth("ops"), content=b"\xff")
        assert (bad.status_code, bad.content) == (400, b"body must be UTF-8 TOML\n")
    finally:
        h.stop()
