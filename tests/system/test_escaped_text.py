"""What the vault and the deny patterns see of a JSON body over the real
binary: string values as a JSON reader decodes them, a lone surrogate
escape (which lenient readers turn into U+FFFD) hiding nothing of the rest
of its string, in every mode and rule kind and on the scan API."""
import json

import httpx
import pytest

from conftest import create_key, write_hub_config
from test_hostile_clients import proxy_connectors

RULES = """
[[vault.rules]]
id = "card"
pattern = '\\b(?:\\d[ -]?){13,19}\\b'
validator = "luhn"

[[vault.rules]]
id = "email"
pattern = '[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,}'

[[vault.rules]]
id = "ssn"
pattern = '\\b\\d{3}-\\d{2}-\\d{4}\\b'
validator = "ssn"
"""

POLICY = """
[principals."key:app"]
connectors = ["up"]
deny_patterns = ["secret project"]
"""

# (what, the prompt as it goes on the wire inside a JSON string, the rules
# it must meet, the plain value that must never reach the upstream)
FORMS = [
    ("high alone before an escaped card", r"lone \ud800 then \u0034111 1111 1111 1111", ["card"],
     "4111 1111 1111 1111"),
    ("low alone before an escaped address", r"\udfff alice\u0040example.com", ["email"], "alice@example.com"),
    ("low alone before an escaped ssn", r"\udfff 536\u002d22-1234", ["ssn"], "536-22-1234"),
    ("high then high then a pair", r"\ud800\ud800\udc00 \u0034111111111111111", ["card"], "4111111111111111"),
    ("pair reversed", r"\udc00\ud800 4111\u00201111\u00201111\u00201111", ["card"], "4111 1111 1111 1111"),
    ("high at the very end, card before", r"\u0034111 1111 1111 1111 \ud800", ["card"], "4111 1111 1111 1111"),
]


def body_with(prompt):
    """A messages body whose one prompt is `prompt` as written (escapes kept)."""
    return ('{"model":"m","max_tokens":8,"messages":[{"role":"user","content":"' + prompt + '"}]}').encode()


@pytest.fixture(params=["block", "mask"])
def vault_hub(request, hub_factory, tmp_path, model_upstream):
    key = create_key(tmp_path, "app")
    config = write_hub_config(tmp_path, f'\n[vault]\nmode = "{request.param}"\n' + RULES
                              + proxy_connectors(model_upstream, up=""))
    (tmp_path / "policy.toml").write_text(POLICY)
    hub = hub_factory(config)
    hub.addr = hub.wait_for_log("ingress listener bound")["fields"]["addr"]
    hub.key = key
    hub.mode = request.param
    return hub


def post(hub, path, content):
    return httpx.post(f"http://{hub.addr}{path}", headers={"authorization": f"Bearer {hub.key}"},
                      content=content, timeout=60)


@pytest.mark.parametrize("what,prompt,rules,plain", FORMS, ids=[f[0] for f in FORMS])
def test_a_lone_surrogate_hides_nothing_from_the_vault(vault_hub, model_upstream, what, prompt, rules, plain):
    model_upstream.clear()
    r = post(vault_hub, "/v1/infer/up", body_with(prompt))
    sent = [json.loads(q["body"]) for q in model_upstream.requests()]
    if vault_hub.mode == "block":
        assert r.status_code == 422, r.text
        assert r.json()["rules"] == rules
        assert sent == [], "a blocked call sends nothing upstream"
    else:
        assert r.status_code == 200, r.text
        assert len(sent) == 1
        content = sent[0]["messages"][0]["content"]
        # What any JSON reader makes of the body the upstream got.
        assert plain not in content, content
        assert "<VAULT:" in content, content


@pytest.mark.parametrize("prompt", [r"\ud800\u0020secret\u0020project", r"\udfffsecret\u0020project",
                                    r"secret\u0020project\ud800", r"\udc00\ud800secret\u0020pro\u006aect",
                                    r"secret\u0020pro\ud800ject secret\u0020project"])
def test_a_lone_surrogate_hides_nothing_from_a_deny_pattern(vault_hub, model_upstream, prompt):
    model_upstream.clear()
    r = post(vault_hub, "/v1/infer/up", body_with(prompt))
    assert (r.status_code, r.text) == (403, "forbidden\n")
    assert model_upstream.requests() == []


@pytest.mark.parametrize("what,prompt,rules,plain", FORMS, ids=[f[0] for f in FORMS])
def test_the_scan_api_matches_a_json_text_as_a_call_would(vault_hub, what, prompt, rules, plain):
    r = post(vault_hub, "/v1/scan", body_with(prompt))
    if vault_hub.mode == "block":
        assert r.status_code == 403, r.text
        assert r.json() == {"matches": 1, "rules": rules, "verdict": "block"}
    else:
        assert r.status_code == 200, r.text
        answer = r.json()
        assert answer["verdict"] == "mask" and answer["rules"] == rules
        masked = json.loads(answer["body"])
        assert plain not in masked["messages"][0]["content"]
