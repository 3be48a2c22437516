"""The main listener against clients that try to smuggle a request past a
proxy or to make one connection hold more than its share. The test hub's
body limit is 100,000 bytes."""
import socket
import struct

import pytest

from test_ingress import curl, hub, raw  # noqa: F401 (hub is the fixture)

LIMIT_TEXT = b"Failed to buffer the request body: length limit exceeded"
SMUGGLED = b"GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n"


@pytest.mark.parametrize("head", [
    b"POST /v1/infer/c1 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
    b"POST /v1/infer/c1 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n",
    b"POST /v1/infer/c1 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n",
    b"POST /v1/infer/c1 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n",
    b"GET /healthz HTTP/1.1\r\n\r\n",
    b"GET /healthz HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n",
    b"POST /v1/infer/c1 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip,\r\n chunked\r\n\r\n0\r\n\r\n",
    b"POST /v1/infer/c1 HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n\tContent-Length: 0\r\n\r\n",
], ids=["gzip", "xchunked", "chunked-identity", "with-length", "no-host", "two-hosts", "folded-coding",
        "folded-length"])
def test_ambiguous_heads_are_refused_and_nothing_rides_behind_them(hub, head):
    answer = raw(hub.addr, head + SMUGGLED)
    assert answer.startswith(b"HTTP/1.1 400 Bad Request\r\n"), answer
    assert b"Connection: close\r\n" in answer
    assert answer.count(b"HTTP/1.1 ") == 1, "the request behind it is never answered"
    _, status, _, _ = curl(f"http://{hub.addr}/healthz")
    assert status == 200


def h2_frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def literal(name, value):
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value


def parse_frames(data):
    """The whole frames at the start of `data`, as (type, flags, stream, payload)."""
    frames = []
    while len(data) >= 9 and len(data) >= 9 + int.from_bytes(data[:3], "big"):
        length = int.from_bytes(data[:3], "big")
        frames.append((data[3], data[4], int.from_bytes(data[5:9], "big") & 0x7FFFFFFF, data[9:9 + length]))
        data = data[9 + length:]
    return frames


def h2_frames(sock):
    """Every frame the server sends until it closes."""
    data = b""
    while True:
        try:
            c = sock.recv(65536)
        except OSError:
            break
        if not c:
            break
        data += c
    return parse_frames(data)


def test_h2_declared_length_over_the_limit_is_answered_before_any_body(hub):
    host, port = hub.addr.rsplit(":", 1)
    block = (literal(b":method", b"POST") + literal(b":scheme", b"http") + literal(b":path", b"/v1/infer/c1")
             + literal(b":authority", b"x") + literal(b"content-length", b"200000000"))
    with socket.create_connection((host, int(port)), timeout=20) as s:
        s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(4, 0, 0) + h2_frame(1, 4, 1, block))
        # Not one body byte is sent; the whole answer comes anyway.
        got = b""
        frames = []
        while not any(f[0] == 0 and f[2] == 1 and f[1] & 1 for f in frames):
            c = s.recv(65536)
            assert c, "the server closed before answering"
            got += c
            frames = parse_frames(got)
    body = b"".join(f[3] for f in frames if f[0] == 0 and f[2] == 1)
    assert body == LIMIT_TEXT


def test_h2_ping_flood_ends_the_connection(hub):
    host, port = hub.addr.rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=20) as s:
        s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(4, 0, 0) + h2_frame(6, 0, 0, b"12345678") * 5000)
        frames = h2_frames(s)
    goaway = [f for f in frames if f[0] == 7]
    assert goaway and goaway[-1][3][4:8] == b"\0\0\0\x0b", "GOAWAY ENHANCE_YOUR_CALM"
    assert sum(1 for f in frames if f[0] == 6) < 2000, "the flood is not answered"
    _, status, _, _ = curl(f"http://{hub.addr}/healthz")
    assert status == 200
