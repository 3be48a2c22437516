"""Request bodies on the main listener: read only for the handlers that read
them, after the route and the path are settled, with the framework's texts
for a body over the limit or one that cannot be read. The test hub's body
limit is 100,000 bytes."""
import gzip
import socket

import httpx
import pytest

from test_ingress import curl, hub  # noqa: F401 (hub is the fixture)

LIMIT_TEXT = b"Failed to buffer the request body: length limit exceeded"
INVALID_URL = b"Invalid URL: a path segment is not valid UTF-8 after percent-decoding"
HEALTHZ = b'{"status":"ok"}\n'
BOMB = gzip.compress(b"\0" * 5_000_000)


def post(url, data, *headers, http="--http1.1"):
    args = [http, "-X", "POST", "--data-binary", "@-"]
    for h in headers:
        args += ["-H", h]
    return curl(*args, url, data=data)


@pytest.mark.parametrize("http", ["--http1.1", "--http2-prior-knowledge"])
@pytest.mark.parametrize("extra", [[], ["Transfer-Encoding: chunked"]], ids=["length", "chunked"])
def test_body_over_the_limit_gets_the_framework_text(hub, http, extra):
    _, status, headers, body = post(f"http://{hub.addr}/v1/infer/c1", b"x" * 100_001, *extra, http=http)
    assert (status, body) == (413, LIMIT_TEXT)
    assert headers["content-type"] == "text/plain; charset=utf-8"


def test_corrupt_coded_body_is_a_body_read_error(hub):
    _, status, headers, body = post(f"http://{hub.addr}/v1/infer/c1", b"not gzip", "Content-Encoding: gzip")
    assert status == 400
    assert body.startswith(b"Failed to buffer the request body: ") and len(body) > 35, body
    assert headers["content-type"] == "text/plain; charset=utf-8"


# The path is settled before the body: whatever is wrong with the body, a
# bad path segment is what the client hears.
@pytest.mark.parametrize("data,headers", [
    (b"x" * 200_000, []),
    (b"not gzip", ["Content-Encoding: gzip"]),
    (BOMB, ["Content-Encoding: gzip"]),
    (b"x", ["Content-Encoding: compress-nothing"]),
], ids=["over-limit", "corrupt", "bomb", "unknown-coding"])
def test_path_refusal_comes_before_any_body_error(hub, data, headers):
    _, status, _, body = post(f"http://{hub.addr}/v1/infer/%ff", data, *headers)
    if headers == ["Content-Encoding: compress-nothing"]:
        # An unknown coding is the compression layer's own refusal, before
        # any route runs.
        assert status == 415
    else:
        assert (status, body) == (400, INVALID_URL)


# A handler that never reads a body answers as it would without one.
@pytest.mark.parametrize("http", ["--http1.1", "--http2-prior-knowledge"])
@pytest.mark.parametrize("data,headers", [
    (b"x" * 1_000_000, []),
    (b"x" * 1_000_000, ["Transfer-Encoding: chunked"]),
    (b"not gzip", ["Content-Encoding: gzip"]),
    (BOMB, ["Content-Encoding: gzip"]),
    (b"x", ["Content-Encoding: compress"]),
    (b"x", ["Content-Encoding: gzip", "Content-Encoding: br"]),
], ids=["large", "large-chunked", "corrupt", "bomb", "unknown-coding", "two-codings"])
def test_handler_that_reads_no_body_ignores_it(hub, http, data, headers):
    args = [http, "-X", "GET", "--data-binary", "@-"]
    for h in headers:
        args += ["-H", h]
    _, status, _, body = curl(*args, f"http://{hub.addr}/healthz", data=data)
    assert (status, body) == (200, HEALTHZ)
    assert "bomb guard" not in hub.output()


def test_discarded_body_keeps_the_connection(hub):
    host, port = hub.addr.rsplit(":", 1)
    big = b"y" * 3_000_000
    # Not /healthz: a connection that opens with a health check answers that one request and closes.
    first = (b"GET /version HTTP/1.1\r\nHost: x\r\nContent-Length: " + str(len(big)).encode() + b"\r\n\r\n" + big)
    second = b"GET /version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
    with socket.create_connection((host, int(port)), timeout=20) as s:
        s.sendall(first + second)
        chunks = []
        while True:
            c = s.recv(65536)
            if not c:
                break
            chunks.append(c)
    answer = b"".join(chunks)
    assert answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer[:200]
    assert answer.count(b"HTTP/1.1 200 OK\r\n") == 2, answer
    assert b'"name":"zelm-hub"' in answer


def test_http2_discarded_bodies_on_many_streams(hub):
    with httpx.Client(http1=False, http2=True, base_url=f"http://{hub.addr}") as client:
        for _ in range(3):
            r = client.request("GET", "/healthz", content=b"z" * 300_000)
            assert (r.status_code, r.content) == (200, HEALTHZ)
        r = client.post("/v1/infer/c1", content=b"z" * 100_001)
        assert (r.status_code, r.content) == (413, LIMIT_TEXT)


def test_declared_length_over_the_limit_is_refused_before_the_body(hub):
    # Only the head is sent: the answer comes without waiting for the body.
    host, port = hub.addr.rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=20) as s:
        s.sendall(b"POST /v1/infer/c1 HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\n\r\n")
        answer = b""
        while b"\r\n\r\n" not in answer or not answer.endswith(LIMIT_TEXT):
            c = s.recv(65536)
            if not c:
                break
            answer += c
    assert answer.startswith(b"HTTP/1.1 413 "), answer
    assert answer.endswith(LIMIT_TEXT)
