"""The official OpenAI and Anthropic SDKs against the hub in front of the
fake model upstream, each with only its base URL and API key changed: a
`[[proxies]]` prefix per dialect, proxy connectors of each dialect through
the infer route, and a chat-completions connector called in the messages
dialect (the request and the answer translated)."""

import pytest

from conftest import create_key, write_hub_config
from model_clients import REPLY, run_sdk

POLICY = """
[principals."key:sdk"]
connectors = ["passthrough", "up-chat", "up-chat-stream", "up-msg", "up-msg-stream", "up-trans"]
"""


def config_extra(fake):
    return f"""
[egress]
allow_hosts = ["127.0.0.1"]

[[proxies]]
id = "openai-route"
prefix = "/openai"
upstream = "{fake}/v1"
stream_response = true

[[proxies]]
id = "anthropic-route"
prefix = "/anthropic"
upstream = "{fake}"
stream_response = true

[[proxy_connectors]]
id = "up-chat"
upstream_url = "{fake}/v1/chat/completions"

[[proxy_connectors]]
id = "up-chat-stream"
upstream_url = "{fake}/v1/chat/completions"
stream_response = true

[[proxy_connectors]]
id = "up-msg"
upstream_url = "{fake}/v1/messages"

[[proxy_connectors]]
id = "up-msg-stream"
upstream_url = "{fake}/v1/messages"
stream_response = true

[[proxy_connectors]]
id = "up-trans"
upstream_url = "{fake}/v1/chat/completions"
wire_format = "open_ai"
"""


@pytest.fixture
def sdk_hub(hub_factory, tmp_path, model_upstream):
    key = create_key(tmp_path, "sdk")
    config = write_hub_config(tmp_path, config_extra(model_upstream.url))
    (tmp_path / "policy.toml").write_text(POLICY)
    hub = hub_factory(config)
    bound = hub.wait_for_log("ingress listener bound")
    hub.url = "http://" + bound["fields"]["addr"]
    hub.key = key
    yield hub


def check(out, status):
    assert status == 0, out
    assert out["text"] == REPLY


@pytest.mark.parametrize("mode", ["whole", "stream"])
def test_openai_sdk_through_a_proxies_prefix(sdk_hub, model_upstream, mode):
    status, out = run_sdk("openai", mode, sdk_hub.url + "/openai", sdk_hub.key)
    check(out, status)
    seen = model_upstream.requests()[-1]
    assert seen["path"] == "/v1/chat/completions"
    assert "authorization" not in seen["headers"], "the hub credential never reaches the upstream"


@pytest.mark.parametrize("mode", ["whole", "stream"])
def test_anthropic_sdk_through_a_proxies_prefix(sdk_hub, model_upstream, mode):
    status, out = run_sdk("anthropic", mode, sdk_hub.url + "/anthropic", sdk_hub.key)
    check(out, status)
    seen = model_upstream.requests()[-1]
    assert seen["path"] == "/v1/messages"
    assert "x-api-key" not in seen["headers"]


# The SDKs append their own path to the base URL; a "?" at the end of the
# base makes that path a query, so the call lands on the infer route itself.
@pytest.mark.parametrize("sdk,connector,mode", [
    ("openai", "up-chat", "whole"), ("openai", "up-chat-stream", "stream"),
    ("anthropic", "up-msg", "whole"), ("anthropic", "up-msg-stream", "stream"),
    ("anthropic", "up-trans", "whole"), ("anthropic", "up-trans", "stream"),
])
def test_sdks_through_the_infer_route(sdk_hub, model_upstream, sdk, connector, mode):
    status, out = run_sdk(sdk, mode, f"{sdk_hub.url}/v1/infer/{connector}?via=", sdk_hub.key)
    check(out, status)
    if connector == "up-trans":
        assert model_upstream.requests()[-1]["path"] == "/v1/chat/completions"
