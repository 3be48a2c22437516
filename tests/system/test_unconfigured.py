"""Answers of features that are off or not configured on the main listener,
and the demo provisioning token route."""
import pytest

from test_ingress import Hub, curl, hub  # noqa: F401 (hub is the fixture)

NOT_FOUND = b"not found\n"
MODELS_UNSET = b"models_dir not configured\n"


@pytest.mark.parametrize("method,path", [
    ("GET", "/admin/login"), ("POST", "/admin/login"), ("POST", "/admin/password"), ("POST", "/admin/logout"),
])
def test_local_admin_off_answers_not_found(hub, method, path):
    _, status, headers, body = curl("-X", method, "--data-binary", "user=a&password=b", f"http://{hub.addr}{path}")
    assert (status, body) == (404, NOT_FOUND)
    assert headers["content-type"] == "text/plain; charset=utf-8"


@pytest.mark.parametrize("method,path", [
    ("GET", "/admin/models"), ("POST", "/admin/models"), ("POST", "/admin/models/install"),
    ("GET", "/admin/models/jobs"), ("POST", "/admin/models/jobs"), ("GET", "/admin/models/jobs/j1"),
    ("DELETE", "/admin/models/jobs/j1"), ("DELETE", "/admin/models/ollama/llama3"), ("GET", "/admin/telemetry"),
    ("POST", "/admin/backends/b1/restart"),
])
def test_models_dir_unset_answers_501_before_anything(hub, method, path):
    # No credentials and a body over the limit: the 501 comes first.
    _, status, headers, body = curl("-X", method, "--data-binary", "@-", f"http://{hub.addr}{path}",
                                    data=b"x" * 200_000)
    assert (status, body) == (501, MODELS_UNSET)
    assert headers["content-type"] == "text/plain; charset=utf-8"


JSON = "Content-Type: application/json"


@pytest.mark.parametrize("headers,data,status,body", [
    ([], b'{"query":"x"}', 415, b"Expected request with `Content-Type: application/json`"),
    (["Content-Type: text/plain"], b'{"query":"x"}', 415, b"Expected request with `Content-Type: application/json`"),
    ([JSON], b"", 400, b"Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"),
    ([JSON], b'{"query":"x"} x', 400,
     b"Failed to parse the request body as JSON: trailing characters at line 1 column 15"),
    ([JSON], b'{"mode":"raw"}', 422,
     b"Failed to deserialize the JSON body into the target type: missing field `query` at line 1 column 13"),
    (["Content-Type: application/vnd.x+json"], b'{"query":5}', 422,
     b"Failed to deserialize the JSON body into the target type: invalid type: integer `5`, expected a string "
     b"at line 1 column 10"),
    ([JSON], b'{"query":"  "}', 401, b"unauthorized\n"),
    ([JSON, "KEY"], b'{"query":"  "}', 400, b'{"error":"missing_query","message":"`query` is required and non-empty"}'),
    ([JSON, "KEY"], b'{"query":"' + b"q" * 4097 + b'"}', 400,
     b'{"error":"query_too_long","message":"`query` must be <= 4096 bytes"}'),
    ([JSON, "KEY"], b'{"query":"' + b"q" * 4096 + b'","other":1}', 503,
     b'{"error":"no_backend","message":"no search backend configured"}'),
    ([JSON], b"x" * 100_001, 413, b"Failed to buffer the request body: length limit exceeded"),
])
def test_search_without_a_backend(bin_dir, tmp_path, headers, data, status, body):
    # Refusals come in order: the body, the credential, the query, then the
    # missing backend. The fixture policy grants "search" to key:demo.
    from test_scan import make_key
    key = make_key(bin_dir, tmp_path, "demo")
    hub = Hub(bin_dir, tmp_path)
    assert hub.addr, hub.output()
    args = ["-X", "POST", "--data-binary", "@-"]
    for h in headers:
        args += ["-H", f"Authorization: Bearer {key}" if h == "KEY" else h]
    try:
        _, got_status, got_headers, got_body = curl(*args, f"http://{hub.addr}/v1/search", data=data)
    finally:
        hub.stop()
    assert (got_status, got_body) == (status, body)
    assert got_headers["content-type"] == "text/plain; charset=utf-8"


def provisioned(bin_dir, tmp_path, token_file):
    extra = f'\n[provisioning]\nsecret = "s3cret"\ntoken_file = "{token_file}"\nprincipal = "demo"\n'
    return Hub(bin_dir, tmp_path, extra=extra)


def test_demo_token_route(bin_dir, tmp_path):
    token = tmp_path / "token.txt"
    h = provisioned(bin_dir, tmp_path, token)
    try:
        assert h.addr, h.output()
        url = f"http://{h.addr}/v1/getQuorAuthTmpForDemo"
        secret = ["-H", "x-quor-provision-secret: s3cret"]
        for wrong in ([], ["-H", "x-quor-provision-secret: s3cre"], ["-H", "x-quor-provision-secret: other"]):
            _, status, headers, body = curl(*wrong, url)
            assert (status, body) == (401, b"unauthorized\n"), wrong
            assert headers["content-type"] == "text/plain; charset=utf-8"
        _, status, headers, body = curl(*secret, url)
        assert (status, body) == (503, b"token unavailable\n")
        assert headers["content-type"] == "text/plain; charset=utf-8"
        assert "provision: token file unreadable" in h.output()
        assert str(token) in h.output()
        token.write_bytes(b" \n\t")
        _, status, _, body = curl(*secret, url)
        assert (status, body) == (503, b"token unavailable\n")
        token.write_bytes(b"\xff\xfe")
        _, status, _, body = curl(*secret, url)
        assert (status, body) == (503, b"token unavailable\n")
        token.write_text("  tok-123\n")
        _, status, headers, body = curl(*secret, url)
        assert (status, body) == (200, b'{"principal":"demo","token":"tok-123"}')
        assert headers["content-type"] == "application/json"
        assert headers["cache-control"] == "no-store"
    finally:
        h.stop()
