"""Install telemetry, the load-balancer views and the metric view against the
real zelm-hub: the install feed (its secret, budget and body checks), the
install list, summary and detail over what the feed recorded, the
load-balancer views against the loopback S3 and CloudWatch fake (which
checks every signature), and two hubs on one PostgreSQL database that see
each other's heartbeats and install rows. Keys are made with `zelm-hub keys`
before each hub starts; the policy file grants them."""
import base64
import datetime
import gzip
import json
import pathlib
import subprocess

import httpx
import pytest

from conftest import HUB, HubProcess, MINIMAL_HUB_CONFIG, write_hub_config
from test_observability import eventually

FAKES = pathlib.Path(__file__).resolve().parent / "fakes"
TEXT = "text/plain; charset=utf-8"
SECRET = "feed-secret-9"
POLICY = """\
[principals."key:reader"]
connectors = ["admin:read"]
[principals."key:nobody"]
connectors = ["openai"]
"""
FEATURE_OFF = b"ALB observability feature off (ZELM_ALB_LOG_BUCKET unset)\n"


class Hub:
    def __init__(self, directory, env=None, database=None, extra="", server=""):
        base = MINIMAL_HUB_CONFIG.replace("[server]\n", "[server]\n" + server, 1)
        if database:
            base = base.replace("[auth]\n", f'[auth]\ndatabase_url = "{database}"\n')
        self.config = write_hub_config(directory, extra, base=base)
        (directory / "policy.toml").write_text(POLICY)
        (directory / "data").mkdir(parents=True, exist_ok=True)
        self.keys = {who: self.make_key(directory, who) for who in ("reader", "nobody")}
        self.proc = HubProcess(self.config, directory / "logs" / "hub.log", env=env)
        addr = self.proc.wait_for_log("ingress listener bound")["fields"]["addr"]
        self.main = httpx.Client(base_url=f"http://{addr}", timeout=30)
        self.hub_id = self.proc.wait_for_log("host heartbeat loop started")["fields"]["hub_id"]

    def make_key(self, directory, who):
        done = subprocess.run([str(HUB), "--config", str(self.config), "keys", "--keystore",
                               str(directory / "data" / "keystore.redb"), "create", "--principal", who],
                              capture_output=True, timeout=120)
        assert done.returncode == 0, done.stderr
        return done.stdout.decode().strip().splitlines()[-1]

    def auth(self, who="reader"):
        return {"authorization": f"Bearer {self.keys[who]}"}

    def feed(self, body, secret=SECRET):
        headers = {"x-zelm-feed-secret": secret} if secret is not None else {}
        data = body if isinstance(body, (bytes, str)) else json.dumps(body)
        return self.main.post("/v1/installs/seen", content=data, headers=headers)

    def kill(self):
        self.proc.kill()


@pytest.fixture
def hubs(tmp_path):
    started = []

    def start(name, **options):
        started.append(Hub(tmp_path / name, **options))
        return started[-1]

    yield start
    for hub in started:
        hub.kill()


def test_feed_records_installs_that_the_views_answer(hubs):
    hub = hubs("one", env={"INSTALLS_FEED_SECRET": f"  {SECRET}\t"})
    assert hub.feed({"install_id": "abcdefgh"}, secret="wrong").status_code == 401
    refused = hub.feed({"install_id": "abcdefgh"}, secret=None)
    assert (refused.status_code, refused.content, refused.headers["content-type"]) == (401, b"unauthorized\n", TEXT)
    bad = hub.feed({"install_id": "short"})
    assert (bad.status_code, bad.content) == (400, b"install_id must be 8-64 chars of [A-Za-z0-9._-]\n")
    too_long = hub.feed(b'{"install_id":"abcdefgh","pad":"' + b"x" * 991 + b'"}')
    assert too_long.status_code == 413, "1025 bytes meet the route's body limit first"
    assert too_long.content == b"Failed to buffer the request body: length limit exceeded"

    for body in ({"install_id": " inst-0001 ", "build": "v1.4.2+9f8e7d6", "platform": "macOS 14.4 arm64"},
                 ["inst-0002", "2.0.0 nightly", "Linux/6.8/X86_64", "bug-report"]):
        ok = hub.feed(body)
        assert ok.status_code == 200, ok.text
        assert ok.headers["content-type"] == "application/json"
        answer = json.loads(ok.content)
        assert list(answer) == ["install_id", "now", "ok"] and answer["ok"] is True and ok.content.endswith(b"}\n")
    assert answer["install_id"] == "inst-0002"

    listed = hub.main.get("/admin/installs", params={"sort": "first_seen"}, headers=hub.auth())
    assert listed.status_code == 200, listed.text
    body = listed.json()
    assert [row["install_id"] for row in body["installs"]] == ["inst-0002", "inst-0001"] or \
        [row["install_id"] for row in body["installs"]] == ["inst-0001", "inst-0002"]
    assert body["enabled"] is True and body["matched"] == 2 and "next_cursor" not in body
    first = next(row for row in body["installs"] if row["install_id"] == "inst-0001")
    assert (first["app_version"], first["build_sha"], first["channel"]) == ("1.4.2", "9f8e7d6", "unknown")
    assert first["platform"] == {"arch": "arm64", "os": "macos", "os_version": "14.4"}
    assert (first["last_source"], first["principal"], first["requests"]) == ("update-check", "", 1)
    assert "email" not in first
    summary = body["summary"]
    assert (summary["total"], summary["active_24h"], summary["derived_ids"]) == (2, 2, 0)
    assert summary["by_channel"] == [{"installs": 1, "key": "nightly"}, {"installs": 1, "key": "unknown"}]

    alone = hub.main.get("/admin/installs/summary", headers=hub.auth())
    assert alone.status_code == 200 and alone.json()["summary"] == summary
    detail = hub.main.get("/admin/installs/inst-0002", headers=hub.auth())
    assert detail.status_code == 200, detail.text
    assert detail.json()["install"]["last_source"] == "bug-report"
    assert detail.json()["recent_events"] == [] and isinstance(detail.json()["coverage"], dict)
    unknown = hub.main.get("/admin/installs/nothing-here", headers=hub.auth())
    assert (unknown.status_code, unknown.content) == (404, b'{"error":"unknown install_id","install_id":"nothing-here"}\n')

    assert hub.main.get("/admin/installs", headers=hub.auth("nobody")).status_code == 403
    assert hub.main.get("/admin/installs/summary").status_code == 401
    twice = hub.main.get("/admin/installs?limit=1&limit=2")
    assert (twice.status_code, twice.content) == (400, b"Failed to deserialize query string: duplicate field `limit`")
    since = hub.main.get("/admin/installs", params={"since": "soon"}, headers=hub.auth())
    assert (since.status_code, since.content) == \
        (400, b'invalid `since`: "soon"; expected unix seconds, RFC 3339 or YYYY-MM-DD\n')


def test_closed_feed_and_the_metric_view(hubs):
    hub = hubs("closed", env={"INSTALLS_FEED_SECRET": "   "})
    closed = hub.feed({"install_id": "abcdefgh"}, secret="any-value")
    assert (closed.status_code, closed.content) == (404, b"not found\n")
    for path in ("/admin/alb-logs", "/admin/alb-metrics"):
        off = hub.main.get(path, headers=hub.auth())
        assert (off.status_code, off.content, off.headers["content-type"]) == (503, FEATURE_OFF, TEXT), path
    assert hub.main.get("/admin/alb-logs", headers=hub.auth("nobody")).status_code == 403
    metrics = hub.main.get("/admin/metrics", headers=hub.auth())
    assert metrics.status_code == 200
    assert metrics.headers["content-type"] == "application/openmetrics-text; version=1.0.0; charset=utf-8"
    assert metrics.content.endswith(b"\n# EOF\n") and b"# TYPE " in metrics.content
    assert hub.main.get("/admin/metrics").status_code == 401


class AlbFake:
    def __init__(self):
        self.proc = subprocess.Popen(["/usr/bin/python3", str(FAKES / "alb_fake.py")], stdout=subprocess.PIPE,
                                     stdin=subprocess.DEVNULL)
        line = self.proc.stdout.readline().decode()
        assert line.startswith("PORT "), line
        self.url = f"http://127.0.0.1:{int(line.split()[1])}"

    def knob(self, name, value):
        assert httpx.post(f"{self.url}/_fake/{name}", json=value, timeout=30).status_code == 200

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)


@pytest.fixture
def alb():
    fake = AlbFake()
    yield fake
    fake.stop()


def log_line(when, status, agent="curl/8.0"):
    return (f'https {when} app/lb/1 10.0.0.9:5555 10.0.1.2:80 0.001 0.250 0.000 {status} 200 120 300 '
            f'"GET https://hub.example:443/v1/x HTTP/1.1" "{agent}" ECDHE-RSA-AES128-GCM-SHA256 TLSv1.2 '
            f'arn:aws:elasticloadbalancing:tg "Root=1-abc" "-" "-" 0')


def test_load_balancer_views_against_the_fake(hubs, alb):
    now = datetime.datetime.now(datetime.timezone.utc)
    day = f"pre/AWSLogs/111/elasticloadbalancing/eu-west-1/{now:%Y/%m/%d}/"
    stamp = now.strftime("%Y%m%dT%H%MZ")
    lines = [log_line(f"{now:%Y-%m-%d}T00:00:0{i}.000000Z", 200) for i in range(3)]
    lines.append(log_line(f"{now:%Y-%m-%d}T00:00:00.000000Z", 502, agent="say \\\"hi\\\""))
    alb.knob("object", {"key": f"{day}111_elasticloadbalancing_eu-west-1_app.lb_{stamp}_10.0.0.1_x.log.gz",
                        "base64": base64.b64encode(gzip.compress(("\n".join(lines) + "\n").encode())).decode()})
    alb.knob("metrics", {"status": 200, "body": json.dumps({"MetricDataResults": [
        {"Id": "e5xx", "Values": [5.0, 3.0, 0.0]}, {"Id": "req", "Values": [10, 2]},
        {"Id": "aconn", "Values": [7, 1]}, {"Id": "rconn", "Values": ["x", 1]}]})})
    hub = hubs("alb", env={"ZELM_ALB_LOG_BUCKET": "logs", "ZELM_ALB_LOG_PREFIX": "pre", "AWS_REGION": "eu-west-1",
                           "AWS_ENDPOINT_URL": alb.url, "AWS_ACCESS_KEY_ID": "AKIDFAKE",
                           "AWS_SECRET_ACCESS_KEY": "fake-secret-key", "ZELM_ALB_LB_DIMENSION": "app/lb/1"})
    metrics = hub.main.get("/admin/alb-metrics", headers=hub.auth())
    assert metrics.status_code == 200, metrics.text
    assert metrics.content == (b'{"elb_5xx":8.0,"target_5xx":0.0,"request_count":12.0,"target_time_p99_s":0.0,'
                               b'"target_time_avg_s":0.0,"active_conns":7.0,"rejected_conns":1.0,'
                               b'"series_5xx":[0.0,3.0,5.0]}\n')
    logs = hub.main.get("/admin/alb-logs", headers=hub.auth())
    assert logs.status_code == 200, logs.text
    assert logs.headers["content-type"] == "application/json"
    entries = logs.json()["entries"]
    assert [e["elb_status"] for e in entries] == [502, 200, 200, 200]
    assert entries[0]["user_agent"] == 'say "hi"' and entries[0]["target_proc_s"] == 0.25
    assert entries[0]["request_line"] == "GET https://hub.example:443/v1/x HTTP/1.1"
    assert [e["time"] for e in entries[1:]] == [f"{now:%Y-%m-%d}T00:00:0{i}.000000Z" for i in (2, 1, 0)]
    assert logs.content.startswith(b'{"entries":[{"client":"10.0.0.9:5555","elb_status":502,"request_line":')

    alb.knob("fail", {"match": "list-type", "status": 403, "body": "<Error><Code>AccessDenied</Code></Error>"})
    failed = hub.main.get("/admin/alb-logs", headers=hub.auth())
    assert failed.status_code == 502
    assert failed.content == (b"alb logs: s3 ListObjectsV2 pre/AWSLogs/: HTTP 403 Forbidden: "
                              b"<Error><Code>AccessDenied</Code></Error>\n")
    assert "alb access-log read failed" in hub.proc.messages()


def test_two_hubs_share_heartbeats_and_install_rows(hubs, database_url):
    env = {"INSTALLS_FEED_SECRET": SECRET}
    first = hubs("a", env=env, database=database_url)
    second = hubs("b", env=env, database=database_url)
    assert first.hub_id != second.hub_id

    def hub_ids(hub):
        r = hub.main.get("/admin/hosts", headers=hub.auth())
        assert r.status_code == 200, r.text
        return sorted(h["hub_id"] for h in r.json()["fleet"])

    both = sorted([first.hub_id, second.hub_id])
    assert eventually(lambda: hub_ids(first), lambda ids: ids == both) == both
    assert hub_ids(second) == both

    assert first.feed({"install_id": "shared-01", "build": "3.1 channel=Preview"}).status_code == 200
    seen = second.main.get("/admin/installs/shared-01", headers=second.auth())
    assert seen.status_code == 200, seen.text
    assert (seen.json()["install"]["app_version"], seen.json()["install"]["channel"]) == ("3.1", "preview")
    listed = second.main.get("/admin/installs", headers=second.auth()).json()
    assert [row["install_id"] for row in listed["installs"]] == ["shared-01"]


def test_beacon_records_inference_callers(hubs):
    hub = hubs("beacon")
    client = {"x-quor-install": "beacon-0001", "x-quor-build": "v2.1.0+abc1234 beta",
              "x-quor-platform": "Linux/6.8/X86_64", "user-agent": "quor-app/2.1"}
    chat = {"model": "m", "messages": [{"role": "user", "content": "hi"}]}

    def infer(headers):
        return hub.main.post("/v1/infer/not-granted", json=chat, headers=headers)

    assert infer({"x-quor-install": "refused-0001"}).status_code == 401, "no principal: nothing is recorded"
    assert infer({**hub.auth(), **client}).status_code == 403
    assert infer({**hub.auth(), "user-agent": "quor-app/2.1"}).status_code == 403

    rows = eventually(lambda: hub.main.get("/admin/installs", headers=hub.auth()).json()["installs"],
                      lambda found: len(found) >= 2)
    by_id = {row["install_id"]: row for row in rows}
    assert len(by_id) == 2 and "beacon-0001" in by_id, rows
    row = by_id.pop("beacon-0001")
    assert (row["principal"], row["app_version"], row["build_sha"], row["channel"]) == \
        ("key:reader", "2.1.0", "abc1234", "beta")
    assert (row["last_source"], row["install_id_source"]) == ("hub", "header")
    assert row["platform"] == {"arch": "x86_64", "os": "linux", "os_version": "6.8"}
    (derived_id, derived), = by_id.items()
    assert len(derived_id) == 16 and derived["install_id_source"] == "derived"
    assert (derived["app_version"], derived["platform"]["os"]) == ("unknown", "unknown")

    traced = eventually(lambda: hub.main.get("/admin/traces", params={"install_id": "beacon-0001", "all_events": "true"},
                                             headers=hub.auth()).json()["events"], lambda events: len(events) >= 1)
    assert traced, "the refusal's audit event carries the install fields"
    assert (traced[0]["install_id"], traced[0]["app_version"], traced[0]["build_sha"], traced[0]["channel"]) == \
        ("beacon-0001", "2.1.0", "abc1234", "beta")


# An upstream that never answers: the passthrough call is refused before it.
BEACON_ROUTES_CONFIG = """
[vault]
mode = "observe"

[[proxies]]
id = "up"
prefix = "/up"
upstream = "http://127.0.0.1:9/"
"""
UPGRADE = {"connection": "Upgrade", "upgrade": "websocket", "sec-websocket-version": "13",
           "sec-websocket-key": "dGhlIHNhbXBsZSBub25jZQ=="}


def test_beacon_records_callers_of_every_route(hubs):
    hub = hubs("routes", extra=BEACON_ROUTES_CONFIG)
    client = {"x-quor-build": "3.0.1-rc.4 sha=0badc0de", "x-quor-platform": "Windows 11 ARM64",
              "user-agent": "quor-desktop/3.0.1"}
    mcp_list = {"jsonrpc": "2.0", "id": 1, "method": "tools/list"}
    routes = [  # install id, method, path, body, extra headers, status
        ("route-admin-1", "GET", "/admin/hosts", None, {}, 200),
        ("route-scan-01", "POST", "/v1/scan", b"nothing to see", {}, 200),
        ("route-mcp-001", "POST", "/mcp", json.dumps(mcp_list).encode(), {"content-type": "application/json"}, 200),
        ("route-agents1", "GET", "/v1/agents", None, {}, 200),
        ("route-stream1", "GET", "/v1/stream/openai", None, UPGRADE, 403),
        ("route-session", "GET", "/v1/agent/nobody-here/stream", None, UPGRADE, 404),
        ("route-passthr", "GET", "/up/models", None, {}, 403),
    ]
    for install_id, method, path, body, extra, status in routes:
        headers = {**hub.auth(), **client, **extra, "x-quor-install": install_id}
        answer = hub.main.request(method, path, content=body, headers=headers)
        assert answer.status_code == status, (path, answer.status_code, answer.text)
    # Refused before authentication, or an admin path without the client's
    # own id: nothing is recorded.
    assert hub.main.get("/v1/agents", headers={**client, "x-quor-install": "unauthent1"}).status_code == 401
    assert hub.main.get("/admin/hosts", headers={**hub.auth(), **client}).status_code == 200

    expected = {install_id for install_id, *_ in routes}
    rows = eventually(lambda: hub.main.get("/admin/installs", headers=hub.auth()).json()["installs"],
                      lambda found: {row["install_id"] for row in found} >= expected)
    seen = {row["install_id"]: {key: row.get(key) for key in ("principal", "app_version", "build_sha", "channel",
                                                               "platform", "install_id_source", "last_source")}
            for row in rows}
    row = {"principal": "key:reader", "app_version": "3.0.1-rc.4", "build_sha": "0badc0de", "channel": "rc",
           "platform": {"arch": "arm64", "os": "windows", "os_version": "11"}, "install_id_source": "header",
           "last_source": "hub"}
    assert seen == {install_id: row for install_id in expected}, seen


def test_fresh_install_ids_of_one_key_make_a_bounded_number_of_rows(hubs):
    hub = hubs("flood", server="installs_new_per_principal_per_day = 5\n")
    for i in range(20):
        answer = hub.main.get("/admin/hosts", headers={**hub.auth(), "x-quor-install": f"flood-{i:04}"})
        assert answer.status_code == 200, "past the day's new ids a request is still served"
    other = hub.main.get("/v1/agents", headers={**hub.auth("nobody"), "x-quor-install": "other-0001"})
    assert other.status_code == 200

    def rows():
        return hub.main.get("/admin/installs", params={"limit": 100}, headers=hub.auth()).json()["installs"]
    found = eventually(rows, lambda r: {"other-0001"} <= {row["install_id"] for row in r} and
                       len([row for row in r if row["install_id"].startswith("flood-")]) == 5)
    assert {row["principal"] for row in found if row["install_id"].startswith("flood-")} == {"key:reader"}
    # A known id is still counted.
    first = sorted(row["install_id"] for row in found if row["install_id"].startswith("flood-"))[0]
    assert hub.main.get("/admin/hosts", headers={**hub.auth(), "x-quor-install": first}).status_code == 200
    assert len([row for row in rows() if row["install_id"].startswith("flood-")]) == 5
