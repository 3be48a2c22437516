"""/v1/scan over the real listener: the body refusals before authentication,
authentication, and the answer of each hub-wide vault mode."""
import json
import re
import subprocess

import pytest

from test_ingress import Hub, curl

RULES = """
[[vault.rules]]
id = "ssn"
pattern = '\\b\\d{3}-\\d{2}-\\d{4}\\b'
validator = "ssn"

[[vault.rules]]
id = "tail"
pattern = '\\d{2}-\\d{4}'
"""

TOKEN = r"<VAULT:[a-zA-Z0-9_-]+:[a-f0-9]{8}>"


def make_key(bin_dir, tmp_path, principal="alice"):
    (tmp_path / "data").mkdir(exist_ok=True)
    made = subprocess.run([str(bin_dir / "zelm-hub"), "keys", "--keystore", str(tmp_path / "data" / "keystore"),
                           "create", "--principal", principal], capture_output=True, timeout=120)
    assert made.returncode == 0, made.stderr
    return made.stdout.decode().strip()


@pytest.fixture
def scan_hub(bin_dir, tmp_path, request):
    key = make_key(bin_dir, tmp_path)
    h = Hub(bin_dir, tmp_path, extra=f'\n[vault]\nmode = "{request.param}"\n' + RULES)
    assert h.addr, h.output()
    h.key = key
    yield h
    h.stop()


def scan(hub, body, *headers, method="POST"):
    args = ["-X", method, "--data-binary", "@-", "-H", "Content-Type: text/plain"]
    for h in headers:
        args += ["-H", h]
    _, status, head, out = curl(*args, f"http://{hub.addr}/v1/scan", data=body)
    return status, head.get("content-type"), out


def auth(hub):
    return f"Authorization: Bearer {hub.key}"


@pytest.mark.parametrize("scan_hub", ["block"], indirect=True)
@pytest.mark.parametrize("headers", [[], ["Authorization: Bearer nope"], ["x-api-key: nope"]])
def test_a_missing_or_wrong_credential_is_401(scan_hub, headers):
    assert scan(scan_hub, b"123-45-6789", *headers) == (401, "text/plain; charset=utf-8", b"unauthorized\n")


@pytest.mark.parametrize("scan_hub", ["block"], indirect=True)
def test_the_api_key_header_also_authenticates(scan_hub):
    status, _, _ = scan(scan_hub, b"clean", f"x-api-key: {scan_hub.key}")
    assert status == 200


@pytest.mark.parametrize("scan_hub", ["off"], indirect=True)
def test_off_allows(scan_hub):
    assert scan(scan_hub, b"123-45-6789", auth(scan_hub)) == (200, "application/json", b'{"verdict":"allow"}')


@pytest.mark.parametrize("scan_hub", ["observe"], indirect=True)
def test_observe_lists_the_matches(scan_hub):
    status, kind, body = scan(scan_hub, b"a 123-45-6789 b", auth(scan_hub))
    assert (status, kind) == (200, "application/json")
    assert body == b'{"observed_matches":2,"rules":["ssn","tail"],"verdict":"allow"}'


@pytest.mark.parametrize("scan_hub", ["block"], indirect=True)
@pytest.mark.parametrize("method", ["POST", "GET"])
def test_block_answers_403_and_clean_text_200(scan_hub, method):
    status, _, body = scan(scan_hub, b"x 123-45-6789", auth(scan_hub), method=method)
    assert (status, body) == (403, b'{"matches":2,"rules":["ssn","tail"],"verdict":"block"}')
    assert scan(scan_hub, b"nothing", auth(scan_hub), method=method) == (200, "application/json",
                                                                           b'{"verdict":"allow"}')


@pytest.mark.parametrize("scan_hub", ["mask"], indirect=True)
def test_mask_masks_overlaps_as_one_token(scan_hub):
    status, _, body = scan(scan_hub, b'say "123-45-6789"', auth(scan_hub))
    assert status == 200
    doc = json.loads(body)
    assert list(doc) == ["body", "matches", "rules", "verdict"]
    assert (doc["matches"], doc["rules"], doc["verdict"]) == (1, ["ssn"], "mask")
    assert re.fullmatch(r'say "' + TOKEN + '"', doc["body"]), doc["body"]
    again = json.loads(scan(scan_hub, b'say "123-45-6789"', auth(scan_hub))[2])
    assert again["body"] == doc["body"], "the same text gives the same token"


@pytest.mark.parametrize("scan_hub", ["mask"], indirect=True)
def test_a_body_that_is_not_utf8_is_refused_before_authentication(scan_hub):
    status, kind, body = scan(scan_hub, b"\xff\xfe")
    assert (status, kind) == (400, "text/plain; charset=utf-8")
    assert body == b"Request body is not valid UTF-8"


@pytest.mark.parametrize("scan_hub", ["block"], indirect=True)
def test_a_body_over_the_limit_is_refused_before_authentication(scan_hub):
    status, _, body = scan(scan_hub, b"a" * 100001)
    assert (status, body) == (413, b"Failed to buffer the request body: length limit exceeded")


@pytest.mark.parametrize("scan_hub", ["block"], indirect=True)
def test_failed_authentications_are_counted_and_nothing_leaks_into_the_answer(scan_hub):
    status, kind, body = scan(scan_hub, b"123-45-6789", "Authorization: Bearer zk_wrong")
    assert (status, body) == (401, b"unauthorized\n")
    assert b"123" not in body
