"""Start-up of the tables the request pipeline dispatches with: the proxy
connector registry, the fallback chains and the passthrough registry. Each
is built in its own stage, in order; an environment reference that cannot
be resolved stops the hub with the whole error chain."""
import json
import os
import subprocess

import httpx

from conftest import HUB, create_key, write_hub_config

TABLES = """
[[proxy_connectors]]
id = "claude"
upstream_url = "http://127.0.0.1:9/v1/messages"
upstream_headers = { "x-api-key" = "$PIPELINE_TEST_KEY", "x-team" = "team-$PIPELINE_TEST_TEAM-$" }

[[proxy_connectors]]
id = "gpt"
upstream_url = "http://127.0.0.1:9/v1/chat/completions"
wire_format = "openai"
model = "gpt-x"

[[fallback_chains]]
name = "main"
connectors = ["claude", "gpt"]

[[proxies]]
id = "openai"
prefix = "/openai"
upstream = "http://127.0.0.1:9//"
token = "$PIPELINE_TEST_TOKEN"
"""

ENV = {"PIPELINE_TEST_KEY": "sk-1", "PIPELINE_TEST_TEAM": "blue", "PIPELINE_TEST_TOKEN": ""}


def run(config, env):
    base = {k: v for k, v in os.environ.items() if not k.startswith("PIPELINE_TEST_")}
    return subprocess.run([str(HUB), "--config", str(config)], stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=60, env={**base, **env})


def completed_stages(hub):
    return [e["fields"]["stage"] for e in hub.events() if e["fields"].get("message") == "start-up stage complete"]


def test_the_tables_are_built_in_order(hub_factory, tmp_path):
    hub = hub_factory(write_hub_config(tmp_path, TABLES), env=ENV)
    hub.wait_for_log("zelm-hub starting")
    stages = completed_stages(hub)
    for name in ("policy", "proxy connectors", "grant check", "fallback chains", "passthrough registry",
                 "shared state"):
        assert name in stages, stages
    order = [stages.index(n) for n in ("policy", "proxy connectors", "grant check", "fallback chains",
                                       "passthrough registry", "shared state")]
    assert order == sorted(order), stages
    hub.signal()
    assert hub.finish() == 0


def expect_startup_failure(tmp_path, extra, env, stage, report):
    done = run(write_hub_config(tmp_path, extra), env)
    assert done.returncode == 1, done.stderr
    assert done.stderr.decode() == report
    last = json.loads((tmp_path / "logs" / "hub.log").read_text().splitlines()[-1])
    assert last["fields"]["message"] == "start-up failed"
    assert last["fields"]["stage"] == stage


def test_an_unset_header_variable_stops_start_up(tmp_path):
    env = {k: v for k, v in ENV.items() if k != "PIPELINE_TEST_KEY"}
    expect_startup_failure(
        tmp_path, TABLES, env, "proxy connectors",
        "Error: build proxy connector registry\n\nCaused by:\n"
        "    0: proxy connector claude: header x-api-key\n"
        "    1: references $PIPELINE_TEST_KEY but it's not set\n")


def test_an_unset_passthrough_token_variable_stops_start_up(tmp_path):
    env = {k: v for k, v in ENV.items() if k != "PIPELINE_TEST_TOKEN"}
    expect_startup_failure(
        tmp_path, TABLES, env, "passthrough registry",
        "Error: build proxy passthrough registry\n\nCaused by:\n"
        "    proxy openai: token references $PIPELINE_TEST_TOKEN but it's not set\n")


SHARED_PREFIX = """
[[proxies]]
id = "zeta"
prefix = "/v1"
upstream = "http://127.0.0.1:9/z/"

[[proxies]]
id = "alpha"
prefix = "v1"
upstream = "http://127.0.0.1:9/a"

[[proxies]]
id = "other"
prefix = "/other"
upstream = "http://127.0.0.1:9/o"
"""


def test_the_model_list_names_every_proxy_on_the_shared_prefix(hub_factory, tmp_path):
    config = write_hub_config(tmp_path, SHARED_PREFIX)
    (tmp_path / "policy.toml").write_text('[principals."key:app"]\nconnectors = ["passthrough"]\n')
    key = create_key(tmp_path, "app")
    hub = hub_factory(config)
    addr = hub.wait_for_log("ingress listener bound")["fields"]["addr"]
    with httpx.Client(base_url=f"http://{addr}", timeout=20, trust_env=False) as client:
        r = client.get("/v1/models", headers={"Authorization": f"Bearer {key}"})
    assert r.status_code == 200, r.text
    proxies = [(m["id"], m["prefix"], m["upstream"]) for m in r.json() if m.get("mode") == "proxy"]
    assert proxies == [("alpha", "/v1", "http://127.0.0.1:9/a"), ("zeta", "/v1", "http://127.0.0.1:9/z")]
    hub.signal()
    assert hub.finish() == 0
