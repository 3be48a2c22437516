"""Streamed model answers over HTTP/2 (prior knowledge), through a
`[[proxies]]` prefix with stream_response and through the infer route on a
streaming proxy connector: the first events reach the client while the
upstream still holds the rest, and a client that resets its stream ends the
upstream transfer."""
import json
import socket
import subprocess
import time

import h2.config
import h2.connection
import h2.events
import httpx
import pytest

from model_clients import REPLY
from test_sdk_clients import sdk_hub  # noqa: F401 (the fixture)

CHAT = {"model": "fake-model", "stream": True, "messages": [{"role": "user", "content": "hi"}]}
ROUTES = ["/openai/chat/completions", "/v1/infer/up-chat-stream"]


def h2_client():
    return httpx.Client(http1=False, http2=True, timeout=30)


def read_until(chunks, got, marker):
    """Reads raw chunks into `got` until `marker` is in it; False at the end."""
    while marker not in got:
        try:
            got += next(chunks)
        except StopIteration:
            return got, False
    return got, True


@pytest.mark.parametrize("path", ROUTES)
def test_first_events_arrive_while_the_upstream_holds_the_rest(sdk_hub, model_upstream, path):
    model_upstream.script("gate")
    with h2_client() as client:
        headers = {"authorization": "Bearer " + sdk_hub.key}
        with client.stream("POST", sdk_hub.url + path, json=CHAT, headers=headers) as answer:
            assert answer.http_version == "HTTP/2"
            assert answer.status_code == 200
            assert answer.headers["content-type"].startswith("text/event-stream")
            chunks = answer.iter_raw()
            # The upstream sends two events, then waits for the gate.
            got, ok = read_until(chunks, b"", b'"content": ""')
            assert ok, got
            assert b"[DONE]" not in got
            model_upstream.open_gate()
            got, ok = read_until(chunks, got, b"data: [DONE]\n\n")
            assert ok, got
            assert b"".join(chunks) == b""
    text = "".join(piece.split(b'"content": "')[1].split(b'"')[0].decode()
                   for piece in got.split(b"\n\n") if b'"content": "' in piece)
    assert text == REPLY


class RawH2:
    """One HTTP/2 connection driven frame by frame (httpx never resets a
    stream it stops reading)."""

    def __init__(self, url):
        host, port = url.removeprefix("http://").rsplit(":", 1)
        self.sock = socket.create_connection((host, int(port)), timeout=30)
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        self.conn.initiate_connection()
        self.flush()

    def flush(self):
        self.sock.sendall(self.conn.data_to_send())

    def post(self, authority, path, headers, body):
        stream = self.conn.get_next_available_stream_id()
        self.conn.send_headers(stream, [(":method", "POST"), (":scheme", "http"), (":authority", authority),
                                        (":path", path), *headers])
        self.conn.send_data(stream, body, end_stream=True)
        self.flush()
        return stream

    def read_until(self, stream, marker):
        got = b""
        while marker not in got:
            data = self.sock.recv(65536)
            assert data, "the hub closed the connection"
            for event in self.conn.receive_data(data):
                if isinstance(event, h2.events.DataReceived) and event.stream_id == stream:
                    got += event.data
                    self.conn.acknowledge_received_data(event.flow_controlled_length, stream)
                if isinstance(event, (h2.events.StreamEnded, h2.events.StreamReset)) and event.stream_id == stream:
                    assert marker in got, got
            self.flush()
        return got


@pytest.mark.parametrize("path", ROUTES)
def test_reset_mid_stream_ends_the_upstream_transfer(sdk_hub, model_upstream, path):
    model_upstream.script("gate")
    client = RawH2(sdk_hub.url)
    authority = sdk_hub.url.removeprefix("http://")
    headers = [("authorization", "Bearer " + sdk_hub.key), ("content-type", "application/json")]
    stream = client.post(authority, path, headers, json.dumps(CHAT).encode())
    client.read_until(stream, b'"content": ""')
    client.conn.reset_stream(stream, error_code=8)  # CANCEL
    client.flush()
    deadline = time.monotonic() + 30
    while model_upstream.gone() == 0 and time.monotonic() < deadline:
        time.sleep(0.05)
    assert model_upstream.gone() == 1, "the hub ended its upstream transfer"
    # The connection goes on serving.
    model_upstream.open_gate()
    again = client.post(authority, path, headers, json.dumps(CHAT).encode())
    assert client.read_until(again, b"data: [DONE]\n\n").count(b"data: ") >= len(REPLY.split())
    client.sock.close()


def test_curl_over_http2_gets_the_same_stream_as_over_http11(sdk_hub, model_upstream):
    def call(*flags):
        out = subprocess.run(["curl", "-sS", "-N", "--max-time", "30", *flags, "-H",
                              "authorization: Bearer " + sdk_hub.key, "-H", "content-type: application/json",
                              "--data-binary", '{"model":"m","stream":true,"messages":[]}',
                              sdk_hub.url + "/openai/chat/completions"], capture_output=True, timeout=60)
        assert out.returncode == 0, out.stderr
        return out.stdout

    over_h2 = call("--http2-prior-knowledge")
    assert over_h2 == call("--http1.1")
    assert over_h2.endswith(b"data: [DONE]\n\n")
