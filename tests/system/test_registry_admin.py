"""The registry and secrets admin routes on the real main listener: every
route's statuses, bodies and audit actions in one table (embedded store and
PostgreSQL), two replicas on one database (concurrent updates, a rotation
reaching the other replica's calls), probes against the fake model
upstream, and the secrets routes against the Key Vault and Secrets Manager
fakes."""
import base64
import json
import os
import subprocess
import threading
import time

import httpx
import pytest

from conftest import HUB, MINIMAL_HUB_CONFIG, write_hub_config

MASTER_KEY = base64.b64encode(bytes(range(32))).decode()
FAKES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fakes")
PRINCIPALS = ("ops", "reader", "app")
POLICY = """\
[principals."key:ops"]
connectors = ["admin:read", "admin:write"]
[principals."key:reader"]
connectors = ["admin:read"]
[principals."key:app"]
connectors = ["c1", "c2"]
"""
AUDIT_UNAVAILABLE = {"error": "audit_unavailable", "message": "audit unavailable; mutation refused"}


def make_key(keystore, principal):
    done = subprocess.run([str(HUB), "keys", "--keystore", str(keystore), "create", "--principal", principal],
                          capture_output=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout.decode().strip()


class RegHub:
    """One hub with its own directory; the audit chain's copy goes to a file
    (ZELM_AUDIT_STDOUT), read by audit()."""

    def __init__(self, directory, extra="", database_url=None, env=None, keys=None):
        base = MINIMAL_HUB_CONFIG
        if database_url:
            base = base.replace("[auth]\n", f'[auth]\ndatabase_url = "{database_url}"\n', 1)
        config = write_hub_config(directory, '\n[egress]\nallow_hosts = ["127.0.0.1", "localhost"]\n' + extra,
                                  base=base)
        (directory / "policy.toml").write_text(POLICY)
        keystore = directory / "data" / "keystore.redb"
        (directory / "data").mkdir(exist_ok=True)
        # A replica shares the first hub's keys through the database.
        self.keys = keys or {p: make_key(keystore, p) for p in PRINCIPALS}
        self.log_file = directory / "logs" / "hub.log"
        self.stdout_file = directory / "stdout.jsonl"
        full_env = {**os.environ, "ZELM_AUDIT_STDOUT": "1", "ZELM_SECRETS_MASTER_KEY": MASTER_KEY,
                    "REGADMIN_UPSTREAM_KEY": "sk-from-env", **(env or {})}
        self.proc = subprocess.Popen([str(HUB), "--config", str(config)], stdin=subprocess.DEVNULL,
                                     stdout=open(self.stdout_file, "wb"), stderr=subprocess.STDOUT, env=full_env)
        self.addr = self.wait_for_log("ingress listener bound")["fields"]["addr"]
        self.http = httpx.Client(base_url=f"http://{self.addr}", timeout=60)

    def events(self):
        if not self.log_file.exists():
            return []
        out = []
        for line in self.log_file.read_bytes().split(b"\n")[:-1]:
            try:
                out.append(json.loads(line))
            except ValueError:
                pass
        return out

    def wait_for_log(self, message, timeout=60.0, after=0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = [e for e in self.events()[after:] if e.get("fields", {}).get("message") == message]
            if found:
                return found[0]
            assert self.proc.poll() is None, self.stdout_file.read_text(errors="replace")[-4000:]
            time.sleep(0.05)  # polling the log for readiness
        raise AssertionError(f"no log line {message!r}")

    def audit(self):
        """Every AdminMutation message so far, in order."""
        out = []
        for line in self.stdout_file.read_bytes().split(b"\n"):
            if not line.startswith(b"{"):
                continue
            try:
                event = json.loads(line)
            except ValueError:
                continue
            if event.get("ev") == "audit" and event.get("kind") == "AdminMutation":
                out.append(event["message"])
        return out

    def auth(self, who="ops"):
        return {"authorization": f"Bearer {self.keys[who]}"}

    def call(self, method, path, body=None, who="ops", headers=None, raw=None):
        h = dict(self.auth(who) if who else {})
        h.update(headers or {})
        content = raw if raw is not None else (json.dumps(body).encode() if body is not None else None)
        if content is not None:
            h.setdefault("content-type", "application/json")
        return self.http.request(method, path, content=content, headers=h)

    def infer(self, connector):
        r = self.call("POST", f"/v1/infer/{connector}", {"model": "m1", "messages": [{"role": "user", "content": "hi"}]},
                      who="app")
        return r

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            assert self.proc.wait(timeout=60) == 0


@pytest.fixture
def model_upstream():
    from model_clients import ModelUpstream
    upstream = ModelUpstream()
    yield upstream
    upstream.stop()


def backend(bid, url, secret_ref="env://REGADMIN_UPSTREAM_KEY", **extra):
    return {"id": bid, "kind": "openai", "base_url": url, "auth": {"scheme": "bearer", "secret_ref": secret_ref},
            **extra}


def connector(cid, bid="b1", **extra):
    return {"id": cid, "backend_id": bid, "model": "m1", "wire": "openai-chat", "stream": False, **extra}


# (method, path, body, headers, who, status, expected body (dict: exact; str: prefix of the text), audit actions)
def route_table(upstream):
    url = upstream.url
    return [
        ("GET", "/admin/registry/backends", None, {}, None, 401, "unauthorized\n", []),
        ("GET", "/admin/registry/backends", None, {}, "app", 403,
         '{"error":"forbidden","message":"principal not authorized for admin:read"}', []),
        ("POST", "/admin/registry/backends", backend("b1", url), {}, "reader", 403,
         '{"error":"forbidden","message":"principal not authorized for admin:write"}', []),
        ("POST", "/admin/registry/backends", {"kind": "openai"}, {}, "ops", 400,
         '{"error":"invalid","message":"invalid JSON body: missing field `base_url`', []),
        ("POST", "/admin/registry/backends", backend("b1", url + "/v1"), {}, "ops", 400,
         '{"error":"invalid","message":"base_url is the host root', []),
        ("POST", "/admin/registry/backends", backend("b1", url + "/"), {}, "ops", 201, '{"backend":{"auth":',
         ["admin.registry.backend.create.attempt", "admin.registry.backend.create.success"]),
        ("POST", "/admin/registry/backends", backend("b1", url), {}, "ops", 409,
         {"error": "exists", "message": "backend b1 already exists"},
         ["admin.registry.backend.create.attempt", "admin.registry.backend.create.refused"]),
        ("PUT", "/admin/registry/backends/b1", backend("b1", url), {}, "ops", 400,
         {"error": "invalid", "message": "If-Match: <version> header is required on PUT"}, []),
        ("PUT", "/admin/registry/backends/b1", backend("b1", url), {"if-match": "W/\"1\""}, "ops", 400,
         {"error": "invalid", "message": "If-Match must be an integer version, got \"W/\\\"1\\\"\""}, []),
        ("PUT", "/admin/registry/backends/b1", backend("B1", url), {"if-match": "1"}, "ops", 400,
         {"error": "invalid", "message": "body id does not match the path"}, []),
        ("PUT", "/admin/registry/backends/b1", backend("b1", url), {"if-match": "\"1\""}, "ops", 200,
         '{"backend":{',
         ["admin.registry.backend.update.attempt", "admin.registry.backend.update.success"]),
        ("PUT", "/admin/registry/backends/b1", backend("b1", url), {"if-match": "1"}, "ops", 409,
         {"current_version": 2, "error": "version_conflict", "message": "backend b1 is at version 2, not 1"},
         ["admin.registry.backend.update.attempt", "admin.registry.backend.update.refused"]),
        ("POST", "/admin/registry/connectors", connector("c1", "nope"), {}, "ops", 400,
         {"error": "invalid", "message": "backend nope not found"}, []),
        ("POST", "/admin/registry/connectors", connector("c1"), {}, "ops", 201, '{"connector":{',
         ["admin.registry.connector.create.attempt", "admin.registry.connector.create.success"]),
        ("GET", "/admin/registry/connectors?catalog=TRUE", None, {}, None, 400,
         "Failed to deserialize query string: ", []),
        ("GET", "/admin/registry/connectors?catalog=true", None, {}, "reader", 200, '{"connectors":[{', []),
        ("PUT", "/admin/registry/connectors/c1", connector("c1", display_name="C one"), {"if-match": "1"}, "ops",
         200, '{"connector":{',
         ["admin.registry.connector.update.attempt", "admin.registry.connector.update.success"]),
        ("DELETE", "/admin/registry/backends/b1?hard=true", None, {}, "ops", 409,
         {"error": "referenced", "message": "backend b1 is referenced by connectors: c1", "referenced_by": ["c1"]},
         ["admin.registry.backend.remove.attempt", "admin.registry.backend.remove.refused"]),
        ("DELETE", "/admin/registry/backends/b1?hard=maybe", None, {}, None, 400,
         "Failed to deserialize query string: ", []),
        ("PUT", "/admin/registry/tiers/pro/connectors", {"connectors": ["c2", "c1", "c2"]}, {"if-match": "7"}, "ops",
         404, {"error": "not_found", "message": "tier pro does not exist; send If-Match: 0 to create it"},
         ["admin.registry.tier.update.attempt", "admin.registry.tier.update.refused"]),
        ("PUT", "/admin/registry/tiers/pro/connectors", {"connectors": ["c2", "c1", "c2"]}, {"if-match": "0"}, "ops",
         200, '{"snapshot":{"counts":',
         ["admin.registry.tier.update.attempt", "admin.registry.tier.update.success"]),
        ("PUT", "/admin/registry/tiers/%20/connectors", {"connectors": []}, {"if-match": "0"}, "ops", 400,
         {"error": "invalid", "message": "tier: id contains ' '; allowed: [A-Za-z0-9._:-]"}, []),
        ("GET", "/admin/registry/tiers", None, {}, "reader", 200,
         '{"tiers":[{"connectors":["c1","c2"],"name":"key:app","source":"toml","version":1},', []),
        ("GET", "/admin/registry/snapshot", None, {}, "reader", 200, '{"counts":{"backends":1,"connectors":1,', []),
        ("POST", "/admin/registry/backends/b1/probe", None, {}, "ops", 200, '{"backend":{',
         ["admin.registry.backend.probe.attempt", "admin.registry.backend.probe.success"]),
        ("POST", "/admin/registry/backends/nope/probe", None, {}, "ops", 404,
         {"error": "not_found", "message": "backend nope not found"}, []),
        ("POST", "/admin/registry/secrets", {"scheme": "db", "name": "tok", "value": "v1"}, {}, "ops", 201,
         '{"recovered":false,"ref":"db://tok","refresh":null,"version":"',
         ["admin.secrets.put.attempt", "admin.secrets.put.success"]),
        ("POST", "/admin/registry/secrets", {"scheme": "DB", "name": "tok", "value": "v1"}, {}, "ops", 400,
         '{"error":"invalid","message":"invalid JSON body: unknown variant `DB`', []),
        ("POST", "/admin/registry/secrets?recover=yes", {"scheme": "db", "name": "x"}, {}, None, 400,
         "Failed to deserialize query string: ", []),
        ("PUT", "/admin/registry/secrets/db/tok", {"value": "v2"}, {}, "ops", 200, '{"ref":"db://tok@',
         ["admin.secrets.rotate.attempt", "admin.secrets.rotate.success"]),
        ("PUT", "/admin/registry/secrets/db/never", {"value": "v2"}, {}, "ops", 404,
         {"error": "not_found", "message": "secret db://never not found"},
         ["admin.secrets.rotate.attempt", "admin.secrets.rotate.refused"]),
        ("GET", "/admin/registry/secrets", None, {}, "reader", 200,
         '{"providers":[{"read_only":true,"scheme":"env"},{"read_only":false,"scheme":"db"}],"secrets":[{', []),
        ("DELETE", "/admin/registry/secrets/vault/x", None, {}, "ops", 400,
         {"error": "invalid", "message": "unknown secret scheme \"vault\""}, []),
        ("DELETE", "/admin/registry/secrets/env/ZELM_ADMIN_TOKEN", None, {}, "ops", 400,
         {"error": "invalid", "message": "env://ZELM_ADMIN_TOKEN names a hub-internal environment variable"}, []),
        ("DELETE", "/admin/registry/secrets/db/tok?purge=true", None, {}, "ops", 405,
         '{"error":"unsupported","message":"purge is not supported by the db secret store"}',
         ["admin.secrets.delete.attempt", "admin.secrets.delete.refused"]),
        ("DELETE", "/admin/registry/secrets/db/tok", None, {}, "ops", 404, '{"error":"not_found"',
         ["admin.secrets.delete.attempt", "admin.secrets.delete.refused"]),
        ("DELETE", "/admin/registry/connectors/c1", None, {}, "ops", 200,
         '{"hard":false,"id":"c1","snapshot":{"counts":',
         ["admin.registry.connector.disable.attempt", "admin.registry.connector.disable.success"]),
        ("DELETE", "/admin/registry/connectors/c1?hard=true", None, {}, "ops", 200, '{"hard":true,"id":"c1",',
         ["admin.registry.connector.remove.attempt", "admin.registry.connector.remove.success"]),
        ("DELETE", "/admin/registry/backends/b1?hard=true", None, {}, "ops", 200, '{"hard":true,"id":"b1",',
         ["admin.registry.backend.remove.attempt", "admin.registry.backend.remove.success"]),
        ("DELETE", "/admin/registry/backends/" + "x" * 200, None, {}, "ops", 404,
         {"error": "not_found", "message": "backend " + "x" * 200 + " not found"}, []),
    ]


def run_table(hub, upstream):
    for method, path, body, headers, who, status, expected, actions in route_table(upstream):
        before = len(hub.audit())
        r = hub.call(method, path, body, who=who, headers=headers)
        where = f"{method} {path}: {r.status_code} {r.text[:300]}"
        assert r.status_code == status, where
        if isinstance(expected, dict):
            assert r.headers["content-type"] == "application/json; charset=utf-8", where
            assert r.text == json.dumps(expected, separators=(",", ":"), sort_keys=True, ensure_ascii=False), where
        else:
            assert r.text.startswith(expected), where
        # The outcome record is appended before the answer goes out.
        got = [m.split(" ", 1)[0] for m in hub.audit()[before:]]
        assert got == actions, where


@pytest.fixture(params=["embedded", "postgres"])
def database_url_or_none(request):
    if request.param == "embedded":
        return None
    return request.getfixturevalue("database_url")


def test_every_route_in_one_table(tmp_path, model_upstream, database_url_or_none):
    hub = RegHub(tmp_path, database_url=database_url_or_none)
    try:
        run_table(hub, model_upstream)
        success = [m for m in hub.audit() if m.startswith("admin.registry.backend.create.success ")]
        assert success and '"result"' not in success[0] and success[0].endswith('"status":201}')
        assert all("sk-from-env" not in m and "v1\"" not in m and "\"v2" not in m for m in hub.audit())
    finally:
        hub.stop()


def test_body_limit_comes_before_the_guard(tmp_path):
    hub = RegHub(tmp_path)
    try:
        body = b'{"connectors":[' + b" " * (2_097_152 - len(b'{"connectors":[]}')) + b"]}"
        assert len(body) == 2_097_152
        r = hub.call("PUT", "/admin/registry/tiers/t/connectors", raw=body, headers={"if-match": "0"})
        assert r.status_code == 200, r.text
        r = hub.call("PUT", "/admin/registry/tiers/t/connectors", raw=body + b" ", who=None)
        assert (r.status_code, r.text) == (413, "Failed to buffer the request body: length limit exceeded")
    finally:
        hub.stop()


def test_created_connectors_serve_calls_and_probes_store_every_outcome(tmp_path, model_upstream):
    hub = RegHub(tmp_path)
    try:
        assert hub.call("POST", "/admin/registry/backends", backend("b1", model_upstream.url)).status_code == 201
        assert hub.call("POST", "/admin/registry/connectors", connector("c1")).status_code == 201
        model_upstream.clear()
        r = hub.infer("c1")
        assert r.status_code == 200, r.text
        seen = [q for q in model_upstream.requests() if q["path"].endswith("/chat/completions")]
        assert seen and seen[-1]["headers"].get("authorization", seen[-1]["headers"].get("Authorization")) == \
            "Bearer sk-from-env"

        probed = hub.call("POST", "/admin/registry/backends/b1/probe").json()
        assert probed["probe"]["wire_detected"] == "openai-chat", probed
        assert probed["backend"]["last_probe"] == probed["probe"] and probed["backend"]["version"] == 2
        # A redirecting upstream is not followed; a closed port fails; both are stored.
        redirect = backend("b2", model_upstream.url + "/_mode/status-302")
        closed = backend("b3", "http://127.0.0.1:9")
        for row in (redirect, closed):
            assert hub.call("POST", "/admin/registry/backends", row).status_code == 201
            out = hub.call("POST", f"/admin/registry/backends/{row['id']}/probe").json()
            assert out["probe"]["ok"] is False and out["probe"]["error"], out
            listed = {b["id"]: b for b in hub.call("GET", "/admin/registry/backends", who="reader").json()["backends"]}
            assert listed[row["id"]]["last_probe"] == out["probe"]
    finally:
        hub.stop()


def test_two_replicas_on_one_database(tmp_path, model_upstream, database_url):
    env = {"ZELM_REGISTRY_REFRESH_SECS": "1"}
    one = RegHub(tmp_path / "one", database_url=database_url, env=env)
    two = RegHub(tmp_path / "two", database_url=database_url, env=env, keys=one.keys)
    try:
        r = one.call("POST", "/admin/registry/secrets", {"scheme": "db", "name": "up-key", "value": "first"})
        assert r.status_code == 201, r.text
        assert one.call("POST", "/admin/registry/backends",
                        backend("b1", model_upstream.url, "db://up-key")).status_code == 201
        assert one.call("POST", "/admin/registry/connectors", connector("c1")).status_code == 201

        def served_with(hub, value):
            deadline = time.monotonic() + 30
            last = None
            while time.monotonic() < deadline:
                model_upstream.clear()
                answer = hub.infer("c1")
                last = (answer.status_code, answer.text[:300])
                if answer.status_code == 200:
                    calls = [q for q in model_upstream.requests() if q["path"].endswith("/chat/completions")]
                    headers = {k.lower(): v for k, v in calls[-1]["headers"].items()}
                    last = (200, headers.get("authorization"))
                    if headers.get("authorization") == f"Bearer {value}":
                        return True
                time.sleep(0.2)  # the other replica's refresh interval is 1 s
            raise AssertionError(f"not served with {value}: {last}")

        assert served_with(two, "first")
        rotated = one.call("PUT", "/admin/registry/secrets/db/up-key", {"value": "second"})
        assert rotated.status_code == 200 and rotated.json()["refresh"]["referenced_by"] == ["b1"], rotated.text
        assert served_with(one, "second")
        assert served_with(two, "second"), "the rotation did not reach the other replica"

        # One version, two writers on two replicas: one wins.
        results = []
        barrier = threading.Barrier(2)

        def update(hub, name):
            barrier.wait()
            results.append(hub.call("PUT", "/admin/registry/connectors/c1", connector("c1", display_name=name),
                                    headers={"if-match": "1"}).status_code)

        threads = [threading.Thread(target=update, args=(h, n)) for h, n in ((one, "one"), (two, "two"))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert sorted(results) == [200, 409], results
    finally:
        two.stop()
        one.stop()


@pytest.fixture
def tls_cert(tmp_path):
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                    "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True)
    return cert, key


def start_fake(name, *args):
    proc = subprocess.Popen(["/usr/bin/python3", os.path.join(FAKES, name), *args], stdout=subprocess.PIPE,
                            stdin=subprocess.DEVNULL)
    line = proc.stdout.readline().decode().split()
    assert line and line[0] == "PORT", line
    return proc, [int(p) for p in line[1:]]


def test_secrets_against_the_key_vault_and_secrets_manager_fakes(tmp_path, tls_cert):
    akv, (vault_port, token_port) = start_fake("akv_fake.py", "--cert", str(tls_cert[0]), "--key", str(tls_cert[1]))
    asm, (asm_port,) = start_fake("asm_fake.py")
    extra = (f'\n[secrets.azure]\nvault_url = "https://localhost:{vault_port}/"\n'
             '\n[secrets.aws]\nregion = "eu-west-1"\nprefix = "zelm/"\n')
    env = {"SSL_CERT_FILE": str(tls_cert[0]), "IDENTITY_ENDPOINT": f"http://127.0.0.1:{token_port}/msi/token",
           "IDENTITY_HEADER": "id-header", "AWS_ENDPOINT_URL_SECRETS_MANAGER": f"http://127.0.0.1:{asm_port}",
           "AWS_ACCESS_KEY_ID": "AKIDFAKE", "AWS_SECRET_ACCESS_KEY": "fake-secret-key",
           "AWS_EC2_METADATA_DISABLED": "true", "HOME": str(tmp_path)}
    hub = RegHub(tmp_path / "hub", extra=extra, env=env)
    try:
        for scheme in ("akv", "asm"):
            made = hub.call("POST", "/admin/registry/secrets", {"scheme": scheme, "name": "api-key", "value": "one"})
            assert made.status_code == 201, made.text
            ref = made.json()["ref"]
            assert ref == ("akv://localhost/api-key" if scheme == "akv" else "asm://api-key")
            # A backend resolves it; the secret is then referenced and kept.
            bid = f"{scheme}-b"
            assert hub.call("POST", "/admin/registry/backends", backend(bid, "http://127.0.0.1:9", ref)).status_code == 201
            kept = hub.call("DELETE", f"/admin/registry/secrets/{scheme}/api-key")
            assert kept.status_code == 409 and kept.json()["referenced_by"] == [bid], kept.text
            rotated = hub.call("PUT", f"/admin/registry/secrets/{scheme}/api-key", {"value": "two"})
            assert rotated.status_code == 200, rotated.text
            assert rotated.json()["refresh"]["referenced_by"] == [bid]
            assert hub.call("DELETE", f"/admin/registry/backends/{bid}?hard=true").status_code == 200
        listed = hub.call("GET", "/admin/registry/secrets", who="reader").json()
        assert listed["providers"] == [{"read_only": True, "scheme": "env"},
                                       {"read_only": False, "scheme": "akv", "vault": "localhost"},
                                       {"read_only": False, "scheme": "asm"},
                                       {"read_only": False, "scheme": "db"}]
        assert [(s["scheme"], s["name"]) for s in listed["secrets"]] == [("akv", "api-key"), ("asm", "api-key")]

        # Key Vault: delete soft-deletes; the name is held until recovered or purged.
        assert hub.call("DELETE", "/admin/registry/secrets/akv/api-key").json() == \
            {"purged": False, "ref": "akv://localhost/api-key"}
        held = hub.call("POST", "/admin/registry/secrets", {"scheme": "akv", "name": "api-key", "value": "x"})
        assert held.status_code == 409 and held.json()["error"] == "soft_deleted", held.text
        restored = hub.call("POST", "/admin/registry/secrets?recover=true", {"scheme": "akv", "name": "api-key"})
        assert restored.status_code == 200 and restored.json()["recovered"] is True, restored.text
        again = hub.call("POST", "/admin/registry/secrets?recover=true", {"scheme": "akv", "name": "other"})
        assert again.status_code == 404, again.text
        gone = hub.call("DELETE", "/admin/registry/secrets/akv/api-key?purge=true")
        assert gone.json() == {"purged": True, "ref": "akv://localhost/api-key"}, gone.text
        fresh = hub.call("POST", "/admin/registry/secrets", {"scheme": "akv", "name": "api-key", "value": "new"})
        assert fresh.status_code == 201, fresh.text

        # Secrets Manager: "%2F" stays in one segment and names "team/key".
        made = hub.call("POST", "/admin/registry/secrets", {"scheme": "asm", "name": "team/key", "value": "v"})
        assert made.status_code == 201, made.text
        assert hub.call("PUT", "/admin/registry/secrets/asm/team%2Fkey", {"value": "w"}).status_code == 200
        assert hub.call("DELETE", "/admin/registry/secrets/asm/team%2Fkey").json() == \
            {"purged": False, "ref": "asm://team/key"}
        assert all('"one"' not in m and '"two"' not in m for m in hub.audit())
    finally:
        hub.stop()
        for proc in (akv, asm):
            proc.terminate()
            proc.wait(timeout=30)


def test_connector_listing_with_catalog_facts(tmp_path, model_upstream):
    fixture = tmp_path / "catalog.json"
    fixture.write_text(json.dumps({"acme": {"models": {"m1": {"limit": {"context": 1000},
                                                                "modalities": {"input": ["text"], "output": ["text"]}}}}}))
    override = {"model": "own", "context": 5, "modalities": [], "price_in_per_1m": None, "price_out_per_1m": None,
                "source": "admin"}
    for directory, env in ((tmp_path / "fixture", {"ZELM_CATALOG_FIXTURE": str(fixture)}), (tmp_path / "none", {})):
        hub = RegHub(directory, env=env)
        try:
            assert hub.call("POST", "/admin/registry/backends", backend("b1", model_upstream.url)).status_code == 201
            for row in (connector("c1"), connector("c2", model="unknown"), connector("c3", catalog_override=override)):
                assert hub.call("POST", "/admin/registry/connectors", row).status_code == 201
            plain = hub.call("GET", "/admin/registry/connectors?catalog=false", who="reader").json()
            assert [("catalog" in c) for c in plain["connectors"]] == [False, False, False]
            facts = {c["id"]: c["catalog"] for c in
                     hub.call("GET", "/admin/registry/connectors?catalog=true", who="reader").json()["connectors"]}
            assert facts["c3"] == override
            if env:
                assert facts["c1"] == {"model": "m1", "context": 1000, "modalities": ["text-to-text"],
                                       "price_in_per_1m": None, "price_out_per_1m": None, "source": "fixture:acme"}
                assert facts["c2"] is None
            else:
                # No catalog to fetch: every row without an override carries the same error.
                assert facts["c1"] == facts["c2"] and set(facts["c1"]) == {"error"}, facts
        finally:
            hub.stop()
