"""The web-search API over the real listener against a loopback fake of the
Messages API: the refusal order, the answers, the error mapping, the audit
event and the start-up texts of the provider registry."""
import json
import subprocess
import urllib.request

import pytest

from test_ingress import Hub, curl
from test_scan import make_key

FAKE = __import__("pathlib").Path(__file__).resolve().parent / "fakes" / "messages_api.py"
JSON = "Content-Type: application/json"
RID = r"[0-9a-f]{32}"


class MessagesApi:
    def __init__(self):
        self.proc = subprocess.Popen(["/usr/bin/python3", str(FAKE)], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        line = self.proc.stdout.readline().decode()
        assert line.startswith("PORT "), line
        self.url = f"http://127.0.0.1:{int(line.split()[1])}"

    def reply(self, status=200, body="", headers=None):
        data = json.dumps({"status": status, "body": body, "headers": headers or {}}).encode()
        urllib.request.urlopen(urllib.request.Request(self.url + "/_fake/reply", data=data, method="POST"), timeout=10)

    def requests(self):
        with urllib.request.urlopen(self.url + "/_fake/requests", timeout=10) as answer:
            return json.load(answer)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)


@pytest.fixture
def api():
    fake = MessagesApi()
    yield fake
    fake.stop()


PROVIDER = '\n[search]\n[[search.providers]]\nid = "web"\nbackend = "anthropic"\napi_key = "$SEARCH_KEY"\n'


@pytest.fixture
def search_hub(bin_dir, tmp_path, api):
    key = make_key(bin_dir, tmp_path, "demo")
    other = make_key(bin_dir, tmp_path, "bob")
    h = Hub(bin_dir, tmp_path, extra=PROVIDER, env={"ANTHROPIC_BASE_URL": api.url, "SEARCH_KEY": "sk-fake"})
    assert h.addr, h.output()
    h.key, h.other = key, other
    yield h
    h.stop()


def post(hub, body, *headers):
    args = ["-X", "POST", "--data-binary", "@-"]
    for h in headers:
        args += ["-H", h]
    _, status, head, out = curl(*args, f"http://{hub.addr}/v1/search", data=body)
    return status, head, out


def audit_messages(hub):
    hub.stop()
    out = subprocess.run(["strings", str(hub.config.parent / "data" / "audit.redb")], capture_output=True).stdout.decode()
    return out


@pytest.mark.parametrize("headers,body,status,answer", [
    ([], b'{"query":"x"}', 415, b"Expected request with `Content-Type: application/json`"),
    ([JSON], b'{"query":"x","freshness":"hour"}', 422,
     b"Failed to deserialize the JSON body into the target type: unknown variant `hour`, expected one of `day`, `week`, "
     b"`month`, `year`, `any` at line 1 column 31"),
    ([JSON], b'{"query":"x","max_results":4294967296}', 422,
     b"Failed to deserialize the JSON body into the target type: invalid value: integer `4294967296`, expected u32 at "
     b"line 1 column 37"),
    ([JSON], b'{"query":"x"}', 401, b"unauthorized\n"),
    ([JSON, "Authorization: Bearer nope"], b'{"query":""}', 401, b"unauthorized\n"),
    ([JSON, "KEY"], b'{"query":" \\n "}', 400, b'{"error":"missing_query","message":"`query` is required and non-empty"}'),
    ([JSON, "KEY"], b'{"query":"' + b"q" * 4097 + b'"}', 400,
     b'{"error":"query_too_long","message":"`query` must be <= 4096 bytes"}'),
    ([JSON, "OTHER"], b'{"query":"x"}', 403, b'{"error":"forbidden","message":"principal not authorized for search"}'),
])
def test_refusals_come_in_order(search_hub, headers, body, status, answer):
    headers = [f"Authorization: Bearer {search_hub.key}" if h == "KEY" else
               f"Authorization: Bearer {search_hub.other}" if h == "OTHER" else h for h in headers]
    got_status, head, got = post(search_hub, body, *headers)
    assert (got_status, got) == (status, answer)
    assert head["content-type"] == "text/plain; charset=utf-8"


def test_a_search_answers_with_sources_and_is_audited(search_hub, api):
    status, head, out = post(search_hub, b'{"query":"' + b"q" * 4096 + b'"}', JSON, f"Authorization: Bearer {search_hub.key}")
    assert status == 200, out
    assert head["content-type"] == "application/json"
    doc = json.loads(out)
    assert list(doc) == ["query", "results", "synthesized_answer", "backend", "cached", "latency_ms", "request_id"]
    assert doc["results"] == [{"title": "A", "snippet": "passage", "url": "https://example.test/a", "sourced": True,
                               "published_at": "1 day"}]
    assert doc["synthesized_answer"] == "Answer." and doc["backend"] == "anthropic" and doc["cached"] is False
    seen = api.requests()
    assert len(seen) == 1 and seen[0]["path"] == "/v1/messages"
    assert seen[0]["headers"]["x-api-key"] == "sk-fake"
    status, _, second = post(search_hub, b'["x","raw"]', JSON, f"Authorization: Bearer {search_hub.key}")
    assert status == 200
    assert "synthesized_answer" not in json.loads(second)
    assert json.loads(second)["request_id"] != doc["request_id"]
    audit = audit_messages(search_hub)
    assert f"search.dispatch query_hash=" in audit and "backend=anthropic results=1" in audit and "synth=true" in audit
    assert "synth=false" in audit


@pytest.mark.parametrize("reply,status,doc,retry", [
    ({"status": 429, "body": "slow", "headers": {"Retry-After": "7"}}, 502,
     {"error": "backend_error", "message": "backend error: HTTP 429 Too Many Requests: slow", "retryable": True}, "7"),
    ({"status": 400, "body": "bad", "headers": {"Retry-After": "7"}}, 502,
     {"error": "backend_error", "message": "backend error: HTTP 400 Bad Request: bad", "retryable": False}, None),
    ({"status": 200, "body": {"content": [{"type": "web_search_tool_result", "content": {"error_code": "too_many_requests"}}]}},
     429, {"error": "upstream_rate_limited", "message": "upstream search error: too_many_requests", "retryable": True,
           "upstream_error_code": "too_many_requests"}, None),
    ({"status": 200, "body": {"stop_reason": "refusal", "content": []}}, 502,
     {"error": "search_incomplete", "message": "search did not complete (stop_reason=refusal)", "retryable": False}, None),
])
def test_search_errors_map_to_their_answers(search_hub, api, reply, status, doc, retry):
    api.reply(**reply)
    got_status, head, out = post(search_hub, b'{"query":"x"}', JSON, f"Authorization: Bearer {search_hub.key}")
    assert got_status == status
    assert head["content-type"] == "application/json"
    got = json.loads(out)
    assert list(got) == sorted(got)
    rid = got.pop("request_id")
    assert len(rid) == 32
    assert got == doc
    assert head.get("retry-after") == retry
    assert "ERROR=" + doc["message"] in audit_messages(search_hub)


def test_preferred_backend_other_than_anthropic_is_no_backend(search_hub):
    status, _, out = post(search_hub, b'{"query":"x","preferred_backend":"web"}', JSON,
                          f"Authorization: Bearer {search_hub.key}")
    assert status == 503
    got = json.loads(out)
    assert got["error"] == "no_backend" and got["retryable"] is False
    assert got["message"] == "no backend registered or matching `preferred_backend`"


def test_provider_rows(search_hub):
    _, status, head, out = curl("-H", f"Authorization: Bearer {search_hub.key}", f"http://{search_hub.addr}/v1/search/providers")
    assert (status, out) == (200, b'[{"id":"anthropic","supports":["integrated"],"estimated_cost_per_1k_usd":13.0,"is_default":true}]')
    assert head["content-type"] == "application/json"
    _, status, _, out = curl(f"http://{search_hub.addr}/v1/search/providers")
    assert (status, out) == (401, b"unauthorized\n")
    assert "search registry initialised providers=1" in search_hub.output()


def test_without_a_provider(bin_dir, tmp_path):
    key = make_key(bin_dir, tmp_path, "demo")
    extra = '\n[search]\n[[search.providers]]\nid = "web"\nbackend = "anthropic"\n'
    h = Hub(bin_dir, tmp_path, extra=extra)
    try:
        assert h.addr, h.output()
        assert "search provider api_key missing — skipping registration provider=\"web\"" in h.output()
        assert "search registry initialised" not in h.output()
        status, head, out = post(h, b'{"query":"x"}', JSON, f"Authorization: Bearer {key}")
        assert (status, out) == (503, b'{"error":"no_backend","message":"no search backend configured"}')
        assert head["content-type"] == "text/plain; charset=utf-8"
        _, status, _, out = curl("-H", f"Authorization: Bearer {key}", f"http://{h.addr}/v1/search/providers")
        assert (status, out) == (200, b"[]")
    finally:
        h.stop()


@pytest.mark.parametrize("extra,env,error", [
    ('\n[search]\n[[search.providers]]\nid = "web"\nbackend = "Anthropic"\n', {},
     "search provider web: unknown backend `Anthropic` (known: anthropic)"),
    ("", {"ANTHROPIC_BASE_URL": "http://example.test"},
     "ANTHROPIC_BASE_URL: plain http is allowed only to a loopback host (got host example.test)"),
])
def test_start_up_refusals(bin_dir, tmp_path, extra, env, error):
    h = Hub(bin_dir, tmp_path, extra=extra, env=env)
    try:
        assert h.proc.wait(timeout=60) == 1
        assert error in h.err.read_text()
    finally:
        h.stop()
