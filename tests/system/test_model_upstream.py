"""The fake model upstream and the SDK callers on their own: both official
SDKs, whole and streamed, against the fake directly, and the fake's failure
modes over plain HTTP. The hub's own SDK tests rely on both."""
import http.client
import json
import socket

import pytest

from model_clients import REPLY, run_sdk

# The texts the fake answers with (fakes/model_upstream.py).
INPUT_TOKENS, OUTPUT_TOKENS = 12, 5


@pytest.mark.parametrize("mode", ["whole", "stream"])
def test_openai_sdk_against_the_fake(model_upstream, mode):
    status, out = run_sdk("openai", mode, model_upstream.url + "/v1", "sk-test", model="gpt-fake")
    assert status == 0, out
    assert out["text"] == REPLY
    assert out["model"] == "gpt-fake"
    assert out["usage"]["prompt_tokens"] == INPUT_TOKENS
    assert out["usage"]["completion_tokens"] == OUTPUT_TOKENS
    seen = model_upstream.requests()[-1]
    assert seen["path"] == "/v1/chat/completions"
    assert seen["headers"]["authorization"] == "Bearer sk-test"
    assert json.loads(seen["body"]).get("stream", False) == (mode == "stream")


@pytest.mark.parametrize("mode", ["whole", "stream"])
def test_anthropic_sdk_against_the_fake(model_upstream, mode):
    status, out = run_sdk("anthropic", mode, model_upstream.url, "sk-ant-test", model="claude-fake")
    assert status == 0, out
    assert out["text"] == REPLY
    assert out["model"] == "claude-fake"
    assert out["usage"]["input_tokens"] == INPUT_TOKENS
    assert out["usage"]["output_tokens"] == OUTPUT_TOKENS
    seen = model_upstream.requests()[-1]
    assert seen["path"] == "/v1/messages"
    assert seen["headers"]["x-api-key"] == "sk-ant-test"


def test_sdk_reports_an_upstream_failure(model_upstream):
    model_upstream.script("status-503")
    status, out = run_sdk("openai", "whole", model_upstream.url + "/v1", "sk-test")
    assert status == 1
    assert out["status"] == 503


def post(url, path, body, timeout=10):
    host, port = url.removeprefix("http://").split(":")
    conn = http.client.HTTPConnection(host, int(port), timeout=timeout)
    conn.request("POST", path, json.dumps(body), {"Content-Type": "application/json"})
    return conn, conn.getresponse()


CHAT = {"model": "m", "messages": [{"role": "user", "content": "hi"}]}


@pytest.mark.parametrize("mode,status,retry_after", [
    ("status-500", 500, None), ("status-503", 503, None), ("throttle", 429, None), ("throttle-7", 429, "7"),
])
def test_failure_statuses(model_upstream, mode, status, retry_after):
    conn, answer = post(model_upstream.url, f"/_mode/{mode}/v1/chat/completions", CHAT)
    assert answer.status == status
    assert answer.getheader("Retry-After") == retry_after
    assert json.loads(answer.read())["error"]["message"] == f"fake upstream status {status}"
    conn.close()


def test_scripted_mode_applies_to_the_next_calls_only(model_upstream):
    model_upstream.script("status-502", times=2)
    statuses = []
    for _ in range(3):
        conn, answer = post(model_upstream.url, "/v1/messages", CHAT)
        statuses.append(answer.status)
        answer.read()
        conn.close()
    assert statuses == [502, 502, 200]


def test_hang_answers_nothing(model_upstream):
    conn, _ = None, None
    with pytest.raises(socket.timeout):
        post(model_upstream.url, "/_mode/hang/v1/chat/completions", CHAT, timeout=0.5)


def test_stream_stall_and_cut(model_upstream):
    conn, answer = post(model_upstream.url, "/_mode/cut/v1/chat/completions", dict(CHAT, stream=True))
    assert answer.status == 200
    with pytest.raises(http.client.IncompleteRead):
        answer.read()
    conn.close()
    conn, answer = post(model_upstream.url, "/_mode/stall/v1/messages", dict(CHAT, stream=True), timeout=0.5)
    assert answer.status == 200
    assert answer.getheader("Content-Type") == "text/event-stream"
    with pytest.raises(socket.timeout):
        answer.read()
    conn.close()


def test_other_paths_echo_the_request(model_upstream):
    conn, answer = post(model_upstream.url, "/api/tags?a=1", {"x": 1})
    echo = json.loads(answer.read())
    assert (echo["method"], echo["path"], echo["query"], echo["body"]) == ("POST", "/api/tags", "a=1", '{"x": 1}')
    conn.close()
