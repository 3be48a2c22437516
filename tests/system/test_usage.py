"""Usage rollup rows written by real calls through the hub: whole and
streamed answers through proxy connectors, an upstream failure and a call
refused after authentication, read back from the shared PostgreSQL table
once the hub's background writes have landed, and once more after a clean
stop, which writes the rows still summed in memory."""
import datetime
import http.client
import json
import subprocess
import time

import pytest

from conftest import HUB, MINIMAL_HUB_CONFIG, write_hub_config

POLICY = """
[principals."key:meter"]
connectors = ["up-chat", "up-chat-stream"]
"""

INPUT_TOKENS, OUTPUT_TOKENS = 12, 5  # what the fake answers with


def config_extra(fake):
    return f"""
[egress]
allow_hosts = ["127.0.0.1"]

[[proxy_connectors]]
id = "up-chat"
upstream_url = "{fake}/v1/chat/completions"

[[proxy_connectors]]
id = "up-chat-stream"
upstream_url = "{fake}/v1/chat/completions"
stream_response = true
"""


def psql(url, sql):
    done = subprocess.run(["psql", url, "-At", "-q", "-c", sql], check=True, capture_output=True, text=True)
    return done.stdout


@pytest.fixture
def metered_hub(hub_factory, tmp_path, model_upstream, database_url):
    (tmp_path / "data").mkdir(exist_ok=True)
    made = subprocess.run([str(HUB), "keys", "--keystore", str(tmp_path / "data" / "keystore.redb"), "create",
                           "--principal", "meter"], capture_output=True, timeout=120)
    assert made.returncode == 0, made.stderr
    base = MINIMAL_HUB_CONFIG.replace("[auth]\n", f'[auth]\ndatabase_url = "{database_url}"\n')
    config = write_hub_config(tmp_path, config_extra(model_upstream.url), base=base)
    (tmp_path / "policy.toml").write_text(POLICY)
    hub = hub_factory(config)
    bound = hub.wait_for_log("ingress listener bound")
    hub.addr = bound["fields"]["addr"]
    hub.key = made.stdout.decode().strip()
    hub.database = database_url
    yield hub


def call(hub, path, body):
    host, port = hub.addr.split(":")
    conn = http.client.HTTPConnection(host, int(port), timeout=30)
    raw = json.dumps(body).encode()
    conn.request("POST", path, raw, {"Content-Type": "application/json", "Authorization": f"Bearer {hub.key}"})
    answer = conn.getresponse()
    out = answer.read()
    conn.close()
    return answer.status, len(raw), out


def rows_when(database, predicate, timeout=60):
    """The table's rows once `predicate` holds for them (the writes run in the
    background after each answer)."""
    deadline = time.monotonic() + timeout
    while True:
        text = psql(database, "SELECT day, principal, model, requests, errors, throttles, denials, input_tokens, "
                              "output_tokens, bytes_in, bytes_out, latency_ms >= 0 FROM usage_rollup "
                              "ORDER BY principal, model")
        rows = [line.split("|") for line in text.splitlines()]
        if predicate(rows) or time.monotonic() > deadline:
            return rows
        time.sleep(0.05)  # polling for the background writes, not synchronisation


def test_calls_are_counted_into_the_shared_rollup(metered_hub, model_upstream):
    day_before = datetime.datetime.now(datetime.timezone.utc).date().isoformat()
    chat = {"model": "gpt-fake", "messages": [{"role": "user", "content": "hi"}]}
    sent = 0
    received = 0
    for _ in range(2):
        status, size, out = call(metered_hub, "/v1/infer/up-chat", chat)
        assert status == 200, out
        sent += size
        received += len(out)
    status, size, _ = call(metered_hub, "/v1/infer/up-chat-stream", dict(chat, stream=True))
    assert status == 200
    stream_in = size
    model_upstream.script("status-500")
    status, size, _ = call(metered_hub, "/v1/infer/up-chat", dict(chat, model="failing"))
    assert status >= 500
    failed_in = size
    status, size, _ = call(metered_hub, "/v1/infer/not-granted", {"messages": []})
    assert status == 403
    denied_in = size

    expected_requests = {"gpt-fake": 3, "failing": 1, "(none)": 1}
    rows = rows_when(metered_hub.database,
                     lambda rows: {r[2]: int(r[3]) for r in rows} == expected_requests)
    day_after = datetime.datetime.now(datetime.timezone.utc).date().isoformat()
    by_model = {r[2]: r for r in rows}
    assert set(by_model) == set(expected_requests), rows
    for r in rows:
        assert r[0] in (day_before, day_after)
        assert r[1] == "key:meter"
        assert r[11] == "t"
    # day, principal, model | requests errors throttles denials | tokens in, out | bytes in, out
    none = by_model["(none)"]
    assert none[3:11] == ["1", "0", "0", "1", "0", "0", str(denied_in), "0"], none
    failing = by_model["failing"]
    assert failing[3:9] == ["1", "1", "0", "0", "0", "0"], failing
    assert failing[9] == str(failed_in)
    whole = by_model["gpt-fake"]
    assert whole[3:7] == ["3", "0", "0", "0"], whole
    assert int(whole[7]) >= 2 * INPUT_TOKENS and int(whole[8]) >= 2 * OUTPUT_TOKENS, whole
    assert whole[9] == str(sent + stream_in)
    assert int(whole[10]) >= received, whole


def test_calls_answered_before_a_clean_stop_are_all_counted(metered_hub):
    """Rows summed in memory between writes reach the table before the hub
    exits: read once after the stop, without waiting for the writer."""
    chat = {"model": "gpt-fake", "messages": [{"role": "user", "content": "hi"}]}
    sent = 0
    for _ in range(6):
        status, size, out = call(metered_hub, "/v1/infer/up-chat", chat)
        assert status == 200, out
        sent += size
    metered_hub.signal()
    assert metered_hub.finish() == 0, metered_hub.stderr
    text = psql(metered_hub.database, "SELECT principal, model, requests, bytes_in FROM usage_rollup")
    assert text.splitlines() == [f"key:meter|gpt-fake|6|{sent}"], text
