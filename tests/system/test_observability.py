"""The hub's observability against the real zelm-hub: the usage rollup and
the usage report (with its cost rule and the stream rule) on both
listeners, the billing summary, the two log pulls, the context limits that
a fake local model server reports reaching the telemetry report and the
pipeline's context check, and the log store rotating, compressing and
pruning its files. Keys are made with `zelm-hub keys` before each hub
starts; the policy file grants them."""
import datetime
import gzip
import json
import os
import pathlib
import stat
import time

import httpx
import pytest

from conftest import FakeServer, HubProcess, MINIMAL_HUB_CONFIG, write_hub_config
from test_admin import READ_FORBIDDEN, TEXT, make_key

FAKE = pathlib.Path(__file__).resolve().parent / "fakes" / "local_models.py"

POLICY = """\
[principals."key:reader"]
connectors = ["admin:read"]
[principals."key:app"]
connectors = ["up-chat", "priced-chat", "up-chat-stream"]
"""
PRINCIPALS = ("reader", "app")
PRICE_PER_REQUEST = 0.25
GROUP_BY_REFUSAL = "invalid `group_by`; expected principal|connector|agent|hub|vault_verdict|source_ip\n"


class LocalModels(FakeServer):
    """The fake local model server (tests/system/fakes/local_models.py)."""

    def __init__(self):
        super().__init__(FAKE)

    def configure(self, **answers):
        self.call("POST", "/_fake/config", answers)

    def requests(self):
        return json.loads(self.call("GET", "/_fake/requests"))


def answer(value, status=200):
    return {"status": status, "body": value if isinstance(value, str) else json.dumps(value)}


def hub_config(directory, upstream, local, retention="", database=None):
    base = MINIMAL_HUB_CONFIG
    if database:
        base = base.replace("[auth]\n", f'[auth]\ndatabase_url = "{database}"\n')
    base = base.replace('bind = "127.0.0.1:0"\n', 'bind = "127.0.0.1:0"\nadmin_bind = "127.0.0.1:0"\n')
    base = base.replace("log_file = ", 'models_dir = "{dir}/models"\nlog_file = ')
    base = base.replace('format = "json"\n', 'format = "json"\n' + retention)
    extra = f"""
[egress]
allow_hosts = ["127.0.0.1"]

[[proxy_connectors]]
id = "up-chat"
upstream_url = "{upstream}/v1/chat/completions"

[[proxy_connectors]]
id = "priced-chat"
upstream_url = "{upstream}/v1/chat/completions"

[[proxy_connectors]]
id = "up-chat-stream"
upstream_url = "{upstream}/v1/chat/completions"
stream_response = true

[[cost]]
connector = "priced-chat"
unit = "request"
price_per_request = {PRICE_PER_REQUEST}

[[local_backends]]
id = "ollama"
exec = "{directory}/ollama-not-installed"
health = "{local}/api/version"

[context_window]
refuse_over_limit = true
"""
    (directory / "models").mkdir(parents=True, exist_ok=True)
    config = write_hub_config(directory, extra, base=base)
    (directory / "policy.toml").write_text(POLICY)
    return config


class ObservedHub:
    def __init__(self, directory, upstream, local, retention="", before_start=None, rotates_at_start=False,
                 database=None):
        config = hub_config(directory, upstream, local, retention, database)
        self.keys = {p: make_key(directory / "data" / "keystore.redb", p) for p in PRINCIPALS}
        if before_start:
            before_start()
        self.proc = HubProcess(config, directory / "logs" / "hub.log")
        if rotates_at_start:
            self.proc.log_offset = 0  # the earlier content is rotated away before the first event
        admin_addr = self.proc.wait_for_log("admin listener up")["fields"]["addr"]
        main_addr = self.proc.wait_for_log("ingress listener bound")["fields"]["addr"]
        self.admin = httpx.Client(base_url=f"http://{admin_addr}", timeout=30)
        self.main = httpx.Client(base_url=f"http://{main_addr}", timeout=30)
        self.dir = directory

    def auth(self, who):
        return {"authorization": f"Bearer {self.keys[who]}"}

    def chat(self, connector, model="gpt-fake", content="hi", **more):
        body = {"model": model, "messages": [{"role": "user", "content": content}], **more}
        return self.main.post(f"/v1/infer/{connector}", json=body, headers=self.auth("app"))


@pytest.fixture(scope="module")
def local():
    server = LocalModels()
    server.configure(tags=answer({"models": [{"name": "tiny:latest"}, {"model": "big"}, {"name": 7}]}),
                     ps=answer({"models": [{"name": "tiny:latest", "context_length": 16},
                                           {"name": "big", "context_length": 8192.0}]}))
    yield server
    server.stop()


@pytest.fixture(scope="module")
def upstream():
    from model_clients import ModelUpstream
    server = ModelUpstream()
    yield server
    server.stop()


@pytest.fixture(scope="module")
def hub(tmp_path_factory, upstream, local):
    h = ObservedHub(tmp_path_factory.mktemp("observed"), upstream.url, local.url)
    yield h
    h.proc.kill()


def rfc3339(t):
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z"


def eventually(read, check, timeout=60):
    """read() once check(value) holds (audit events and usage rows land
    after the answer); the last value when the time runs out."""
    deadline = time.monotonic() + timeout
    while True:
        value = read()
        if check(value) or time.monotonic() > deadline:
            return value
        time.sleep(0.05)  # polling for the background writes, not synchronisation


def test_rollup_counts_the_calls_answered_before_it(hub):
    for _ in range(2):
        assert hub.chat("up-chat", model="rollup-model").status_code == 200
    r = hub.main.get("/admin/usage/rollup", params={"group_by": "principal_model"}, headers=hub.auth("reader"))
    assert r.status_code == 200, r.text
    assert r.headers["content-type"] == "application/json; charset=utf-8"
    body = r.json()
    assert body["durable"] is True and body["group_by"] == "principal_model"
    today = datetime.datetime.now(datetime.timezone.utc).date()
    assert body["to"] in (today.isoformat(), (today - datetime.timedelta(days=1)).isoformat())
    rows = [row for row in body["rows"] if row["model"] == "rollup-model"]
    assert len(rows) == 1, body
    assert rows[0]["principal"] == "key:app" and rows[0]["requests"] == 2 and rows[0]["errors"] == 0


def test_rollup_over_the_shared_store(tmp_path, upstream, local, database_url):
    hub = ObservedHub(tmp_path, upstream.url, local.url, database=database_url)
    try:
        for model in ("shared-a", "shared-a", "shared-b"):
            assert hub.chat("up-chat", model=model).status_code == 200
        r = hub.main.get("/admin/usage/rollup", params={"group_by": "model"}, headers=hub.auth("reader"))
        assert r.status_code == 200, r.text
        body = r.json()
        assert body["durable"] is True and body["group_by"] == "model"
        rows = [(row["key"], row["requests"]) for row in body["rows"] if row["model"].startswith("shared-")]
        assert rows == [("shared-a", 2), ("shared-b", 1)], body
        by_day = hub.main.get("/admin/usage/rollup", params={"group_by": "day"}, headers=hub.auth("reader")).json()
        to = datetime.date.fromisoformat(by_day["to"])
        assert {row["key"] for row in by_day["rows"]} <= {to.isoformat(), (to - datetime.timedelta(days=1)).isoformat()}
        assert sum(row["requests"] for row in by_day["rows"]) == by_day["totals"]["requests"] >= 3
    finally:
        hub.proc.signal()
        assert hub.proc.finish() == 0, hub.proc.stderr


@pytest.mark.parametrize("query,who,status,text", [
    ("from=2026-01-01&from=2026-01-02", None, 400, "Failed to deserialize query string: duplicate field `from`"),
    ("", None, 401, "unauthorized\n"),
    ("", "app", 403, READ_FORBIDDEN.decode()),
    ("from=2026-1-5", "reader", 400, 'invalid `from`: "2026-1-5"; expected YYYY-MM-DD\n'),
])
def test_rollup_refusals(hub, query, who, status, text):
    r = hub.main.get("/admin/usage/rollup?" + query, headers=hub.auth(who) if who else {})
    assert (r.status_code, r.text) == (status, text)


def report_rows(hub, client, start):
    params = {"from": rfc3339(start), "to": rfc3339(time.time() + 60), "group_by": "connector"}
    r = client.get("/admin/usage", params=params, headers=hub.auth("reader"))
    assert r.status_code == 200, r.text
    assert r.headers["content-type"] == "application/json; charset=utf-8"
    body = r.json()
    assert body["group_by"] == "connector"
    return {row["key"]: row["buckets"] for row in body["rows"]}


def test_usage_report_prices_and_counts_a_streamed_call_once(hub):
    # Both connectors serve this test alone.
    start = time.time() - 60
    for _ in range(2):
        assert hub.chat("priced-chat").status_code == 200
    streamed = hub.chat("up-chat-stream", stream=True)
    assert streamed.status_code == 200
    # Both listeners give the same rows once the stream's end event is on the chain.
    expect = {"priced-chat": 2, "up-chat-stream": 1}

    def done(rows):
        counted = {k: b[0]["requests"] for k, b in rows.items() if k in expect} == expect
        return counted and rows["up-chat-stream"][0]["bytes_out"] > 0
    main_rows = eventually(lambda: report_rows(hub, hub.main, start), done)
    assert done(main_rows), main_rows
    whole, stream = main_rows["priced-chat"], main_rows["up-chat-stream"]
    assert len(whole) == 1 and len(stream) == 1
    assert whole[0]["cost_usd"] == 2 * PRICE_PER_REQUEST and whole[0]["unpriced_requests"] == 0
    assert whole[0]["errors"] == 0 and whole[0]["input_tokens"] >= 2 * 12
    assert stream[0]["cost_usd"] is None and stream[0]["unpriced_requests"] == 1
    assert stream[0]["bytes_out"] >= len(streamed.content)
    admin_rows = report_rows(hub, hub.admin, start)
    assert {k: admin_rows[k] for k in expect} == {k: main_rows[k] for k in expect}


@pytest.mark.parametrize("listener", ["main", "admin"])
@pytest.mark.parametrize("query,who,status,text", [
    ("group_by=a&group_by=b", None, 400, "Failed to deserialize query string: duplicate field `group_by`"),
    ("", None, 401, "unauthorized\n"),
    ("group_by=Principal", "reader", 400, GROUP_BY_REFUSAL),
    ("bucket=15m", "reader", 400, 'invalid `bucket`: 15m; expected 1m|5m|1h|1d\n'),
    # An unencoded "+" arrives as a space.
    ("from=2026-12-14T14:00:00+01:00", "reader", 400,
     'invalid `from`: 2026-12-14T14:00:00 01:00; expected RFC 3339\n'),
])
def test_usage_report_refusals(hub, listener, query, who, status, text):
    client = getattr(hub, listener)
    r = client.get("/admin/usage?" + query, headers=hub.auth(who) if who else {})
    assert (r.status_code, r.text) == (status, text)
    assert r.headers["content-type"] == TEXT


def test_usage_report_with_an_encoded_offset_and_ip_alias(hub):
    r = hub.admin.get("/admin/usage?from=2026-12-14T14:00:00%2B01:00&to=2026-12-14T13:00:00Z&group_by=ip",
                      headers=hub.auth("reader"))
    assert r.status_code == 200, r.text
    body = r.json()
    assert (body["from_ms"], body["to_ms"], body["group_by"], body["rows"]) == (
        1797253200000, 1797253200000, "source_ip", [])
    assert hub.main.get("/admin/usage", headers=hub.auth("app")).content == READ_FORBIDDEN


def test_billing_summary(hub):
    r = hub.main.get("/admin/billing/summary", headers=hub.auth("reader"))
    assert r.status_code == 200
    assert r.headers["content-type"] == "application/json"
    assert r.content == (b'{"configured":false,"reason":"billing is a cloud-build feature (Stripe control plane); '
                         b'this hub has no subscription store"}')
    assert hub.main.get("/admin/billing/summary").status_code == 401


def log_lines(hub):
    return (hub.dir / "logs" / "hub.log").read_bytes().split(b"\n")[:-1]


def test_log_pulls(hub):
    r = hub.admin.get("/admin/logs", params={"target": "zelm_hub", "limit": "2"}, headers=hub.auth("reader"))
    assert r.status_code == 200, r.text
    assert r.headers["content-type"] == "application/jsonl; charset=utf-8"
    first = [line for line in log_lines(hub) if json.loads(line)["target"].startswith("zelm_hub")][:2]
    assert r.content == b"".join(line + b"\n" for line in first)

    future = rfc3339(time.time() + 3600)
    assert hub.admin.get("/admin/logs", params={"since": future}, headers=hub.auth("reader")).content == b""
    errors = hub.admin.get("/admin/logs", params={"level": "error"}, headers=hub.auth("reader"))
    assert all(json.loads(line)["level"] == "ERROR" for line in errors.content.splitlines())
    bad = hub.admin.get("/admin/logs", params={"level": "fatal"}, headers=hub.auth("reader"))
    assert (bad.status_code, bad.text) == (400, 'invalid `level`: "fatal"; expected trace|debug|info|warn|error\n')
    twice = hub.admin.get("/admin/logs?limit=1&limit=2")
    assert twice.status_code == 400 and twice.text.startswith("Failed to deserialize query string")
    assert hub.admin.get("/admin/logs").status_code == 401

    tail = hub.main.get("/logs", headers=hub.auth("reader"))
    assert tail.status_code == 200
    assert tail.headers["content-type"] == "application/json"
    events = tail.json()
    # The answer is the file's last lines (the file may have grown since).
    lines = [json.loads(line) for line in log_lines(hub)]
    starts = [i for i in range(len(lines)) if lines[i:i + len(events)] == events]
    assert starts and 0 < len(events) == min(200, starts[0] + len(events)), (len(events), starts)
    assert hub.main.get("/logs").status_code == 401
    assert hub.main.get("/logs", headers=hub.auth("app")).content == READ_FORBIDDEN


def telemetry(hub):
    r = hub.main.get("/admin/telemetry", headers=hub.auth("reader"))
    assert r.status_code == 200, r.text
    assert r.headers["content-type"] == "application/json"
    return r.json()


def test_context_limits_reach_the_telemetry_report_and_the_context_check(hub, local):
    report = eventually(lambda: telemetry(hub), lambda t: "tiny:latest" in t["models"])
    assert list(report) == ["v", "jobs", "models", "backends", "host", "requests"]
    assert report["v"] == 1
    assert report["jobs"] == {"rows": [], "queue_depth": 0, "resume_count": 0, "bytes_per_sec": {}}
    # The backend's program is missing, so the hub runs nothing; the server
    # at its address answers, so it counts as one this hub does not run.
    [row] = report["backends"]
    assert list(row) == ["id", "running", "healthy", "child_healthy", "pid", "restarts", "waiting_for", "ownership",
                         "health", "resident"]
    assert {k: v for k, v in row.items() if k != "resident"} == {
        "id": "ollama", "running": False, "healthy": True, "child_healthy": False, "pid": None, "restarts": 0,
        "waiting_for": str(hub.dir / "ollama-not-installed"), "ownership": "external",
        "health": f"{local.url}/api/version"}
    tiny = report["models"]["tiny:latest"]
    assert (tiny["ctx_limit"], tiny["ctx_limit_source"]) == (16, "probed")
    # A context length written with a fraction is not a probed length.
    assert "big" not in report["models"]
    assert report["host"]["models_dir"] == str((hub.dir / "models").resolve())
    assert report["host"]["ram_total_bytes"] > 0
    paths = [(q["method"], q["path"]) for q in local.requests()]
    assert ("GET", "/api/tags") in paths and ("GET", "/api/ps") in paths
    assert ("POST", "/api/show") not in paths  # without a planned length nothing is asked

    # The pipeline reads the same limits ("tiny" finds "tiny:latest").
    refused = hub.chat("up-chat", model="tiny", content="x" * 400)
    assert refused.status_code == 413, refused.text
    body = refused.json()
    assert (body["error"], body["model"], body["limit_tokens"]) == ("context_overflow", "tiny", 16)
    assert body["estimated_tokens"] > 16
    assert hub.chat("up-chat", model="tiny").status_code == 200
    assert hub.main.get("/admin/telemetry").status_code == 401


MiB = 1 << 20
OLD_EVENT = {"timestamp": "2026-01-01T00:00:00Z", "level": "INFO", "fields": {"message": "earlier run"},
             "target": "zelm_hub::earlier"}


def test_log_store_rotates_compresses_and_prunes(tmp_path, upstream, local):
    logs = tmp_path / "logs"
    line = json.dumps(OLD_EVENT, separators=(",", ":")).encode() + b"\n"
    earlier = line * (MiB // len(line) + 1)  # just over the 1 MiB file limit

    def place_files():
        logs.mkdir(mode=0o700, exist_ok=True)
        (logs / "hub.log").write_bytes(earlier)
        os.chmod(logs / "hub.log", 0o600)
        # Two compressed files of earlier rotations, 1.2 MiB each and not
        # compressible: with the new one they pass the 2 MiB total, so the
        # oldest (by modification time) goes.
        for name, year in (("hub.log.20200101T000000.gz", 2020), ("hub.log.20210101T000000.gz", 2021)):
            (logs / name).write_bytes(gzip.compress(os.urandom(MiB + MiB // 5)))
            stamp = datetime.datetime(year, 1, 1, tzinfo=datetime.timezone.utc).timestamp()
            os.utime(logs / name, (stamp, stamp))

    retention = "\n[logging.retention]\nmax_file_mb = 1\nmax_total_mb = 2\nsweep_interval_seconds = 1\n"
    hub = ObservedHub(tmp_path, upstream.url, local.url, retention=retention, before_start=place_files,
                      rotates_at_start=True)
    try:

        def rotated():
            return sorted(p.name for p in logs.iterdir() if p.name != "hub.log")
        names = eventually(rotated, lambda n: len(n) == 2 and "hub.log.20200101T000000.gz" not in n)
        assert len(names) == 2 and names[0] == "hub.log.20210101T000000.gz", names
        fresh = logs / names[1]
        assert fresh.name.endswith(".gz") and len(fresh.name) == len("hub.log.20261217T000000.gz"), names
        with gzip.open(fresh) as f:
            assert f.read() == earlier
        assert stat.S_IMODE(fresh.stat().st_mode) == 0o600
        live = (logs / "hub.log").read_bytes()
        assert not live.startswith(line) and json.loads(live.split(b"\n")[0])["target"].startswith("zelm_hub")

        # The pull reads the compressed file before the live one.
        r = hub.admin.get("/admin/logs", params={"target": "zelm_hub::earlier", "limit": "3"},
                          headers=hub.auth("reader"))
        assert r.status_code == 200, r.text
        assert r.content == line * 3
    finally:
        hub.proc.signal()
        assert hub.proc.finish() == 0, hub.proc.stderr
