"""The main listener against real clients: curl (HTTP/1.1, h2c, TLS with
HTTP/2), httpx over HTTP/2, and raw sockets for malformed input."""
import gzip
import os
import pathlib
import re
import shutil
import socket
import subprocess
import time
import zlib

import httpx
import pytest

FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "ingress"
BOUND = re.compile(r'ingress listener bound addr="([^"]+)"')
ANSI = re.compile(r"\x1b\[[0-9;]*m")


class Hub:
    def __init__(self, bin_dir, tmp_path, tls=""):
        for d in ("data", "connectors", "plugins"):
            (tmp_path / d).mkdir(exist_ok=True)
        shutil.copy(FIXTURES / "policy.toml", tmp_path / "policy.toml")
        text = (FIXTURES / "hub.toml.in").read_text().replace("@DIR@", str(tmp_path)).replace("@TLS@", tls)
        self.config = tmp_path / "hub.toml"
        self.config.write_text(text)
        self.log = tmp_path / "stdout.log"
        self.err = tmp_path / "stderr.log"
        self.proc = subprocess.Popen([str(bin_dir / "zelm-hub"), "--config", str(self.config)],
                                     stdout=open(self.log, "w"), stderr=open(self.err, "w"))
        self.addr = None
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and self.addr is None:
            if self.proc.poll() is not None:
                break
            m = BOUND.search(self.output())
            if m:
                self.addr = m.group(1)
            time.sleep(0.05)

    def output(self):
        return ANSI.sub("", self.log.read_text(errors="replace") + self.err.read_text(errors="replace"))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


@pytest.fixture
def hub(bin_dir, tmp_path):
    h = Hub(bin_dir, tmp_path)
    assert h.addr, h.output()
    yield h
    h.stop()


def curl(*args, data=None):
    out = subprocess.run(["curl", "-s", "-i", "--max-time", "20", *args], input=data, capture_output=True)
    head, _, body = out.stdout.partition(b"\r\n\r\n")
    while head.startswith(b"HTTP/1.1 100"):
        head, _, body = body.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    status = int(lines[0].split()[1]) if lines and lines[0] else 0
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers.setdefault(k.strip().lower(), v.strip())
    return lines[0] if lines else "", status, headers, body


ROUTES = [
    ("GET", "/healthz", 200, b'{"status":"ok"}\n'),
    ("HEAD", "/healthz", 200, b""),
    ("GET", "/nope", 501, b"not implemented\n"),
    ("GET", "/admin", 501, b"not implemented\n"),
    ("GET", "/v1/agents/", 501, b"not implemented\n"),
    ("POST", "/v1/infer/c1", 501, b"not implemented\n"),
    ("GET", "/v1/getQuorAuthTmpForDemo", 501, b"not implemented\n"),
]


@pytest.mark.parametrize("method,path,status,body", ROUTES)
def test_routes_over_http11(hub, method, path, status, body):
    args = ["-X", method] if method != "HEAD" else ["-I"]
    line, got_status, _, got_body = curl(*args, f"http://{hub.addr}{path}")
    assert line.startswith("HTTP/1.1")
    assert got_status == status
    if method != "HEAD":
        assert got_body == body


def test_unbound_method_gets_405_with_allow(hub):
    _, status, headers, _ = curl("-X", "POST", f"http://{hub.addr}/healthz")
    assert status == 405
    assert headers["allow"] == "GET, HEAD"


def test_h2c_prior_knowledge(hub):
    line, status, _, body = curl("--http2-prior-knowledge", f"http://{hub.addr}/healthz")
    assert line.startswith("HTTP/2")
    assert status == 200 and body == b'{"status":"ok"}\n'


def test_httpx_http2_prior_knowledge_many_streams(hub):
    with httpx.Client(http1=False, http2=True, base_url=f"http://{hub.addr}") as client:
        for _ in range(20):
            r = client.get("/healthz")
            assert r.http_version == "HTTP/2" and r.status_code == 200
        assert client.post("/healthz").status_code == 405


def test_answer_encoding_when_negotiated(hub):
    for coding, decode in (("gzip", gzip.decompress), ("deflate", zlib.decompress)):
        _, status, headers, body = curl("-H", f"Accept-Encoding: {coding}", "--http1.1",
                                        f"http://{hub.addr}/healthz")
        assert status == 200
        if coding == "deflate":
            # deflate is not in the default answer codings
            assert "content-encoding" not in headers
            continue
        assert headers["content-encoding"] == coding and headers["vary"] == "accept-encoding"
        assert decode(body) == b'{"status":"ok"}\n'
    _, _, headers, body = curl("--compressed", "-H", "Accept-Encoding: zstd", f"http://{hub.addr}/healthz")
    assert headers.get("content-encoding") == "zstd"


def test_compressed_requests_guard_and_refusals(hub):
    url = f"http://{hub.addr}/v1/infer/c1"
    _, status, _, body = curl("-X", "POST", "-H", "Content-Encoding: gzip", "--data-binary", "@-", url,
                              data=gzip.compress(b'{"a":1}'))
    assert status == 501, body
    bomb = gzip.compress(b"\0" * 5_000_000)
    _, status, _, body = curl("-X", "POST", "-H", "Content-Encoding: gzip", "--data-binary", "@-", url, data=bomb)
    assert status == 413 and body == b"decompressed request body exceeds the inflate guard\n"
    _, status, headers, body = curl("-X", "POST", "-H", "Content-Encoding: compress", "--data-binary", "x", url)
    assert status == 415 and headers["accept-encoding"] == "zstd,gzip,deflate,br" and body == b""
    _, status, headers, body = curl("-X", "POST", "-H", "Content-Encoding: gzip", "-H", "Content-Encoding: gzip",
                                    "--data-binary", "x", url)
    assert status == 415 and body == b"multiple content codings are not supported\n"
    _, status, _, body = curl("-X", "POST", "-H", "Content-Encoding: gzip", "--data-binary", "not gzip", url)
    assert status == 400 and body.startswith(b"request body could not be decoded: ")


def test_body_limit(hub):
    url = f"http://{hub.addr}/v1/infer/c1"
    _, status, _, body = curl("-X", "POST", "--data-binary", "@-", url, data=b"x" * 100_001)
    assert status == 413 and body == b"request body too large\n"
    _, status, _, _ = curl("-X", "POST", "--data-binary", "@-", url, data=b"x" * 100_000)
    assert status == 501


def raw(addr, payload, timeout=10):
    host, port = addr.rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=timeout) as s:
        s.sendall(payload)
        s.shutdown(socket.SHUT_WR)
        chunks = []
        while True:
            try:
                c = s.recv(65536)
            except OSError:
                break
            if not c:
                break
            chunks.append(c)
        return b"".join(chunks)


@pytest.mark.parametrize("payload,expect", [
    (b"GARBAGE\r\n\r\n", b"HTTP/1.1 400"),
    (b"GET / HTTP/1.1\r\nNo colon here\r\n\r\n", b"HTTP/1.1 400"),
    (b"GET / HTTP/1.1\r\nX: " + b"a" * 70000 + b"\r\n\r\n", b"HTTP/1.1 431"),
    (b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\x00\x00\x01\x09\x00\x00\x00\x00\x00junk", b""),
])
def test_malformed_input_and_listener_stays_up(hub, payload, expect):
    answer = raw(hub.addr, payload)
    assert answer.startswith(expect)
    _, status, _, _ = curl(f"http://{hub.addr}/healthz")
    assert status == 200


def make_cert(tmp_path, extra_key_block=False, key_kind="ec"):
    key = tmp_path / "key.pem"
    cert = tmp_path / "cert.pem"
    algo = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"] if key_kind == "ec" else ["-newkey", "rsa:2048"]
    subprocess.run(["openssl", "req", "-x509", *algo, "-nodes", "-keyout", str(key), "-out", str(cert),
                    "-days", "2", "-subj", "/CN=localhost"], check=True, capture_output=True)
    if extra_key_block:
        other = tmp_path / "other.pem"
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
                        str(other), "-outform", "PEM"], check=True, capture_output=True)
        subprocess.run(["openssl", "rsa", "-in", str(other), "-traditional", "-out", str(other)], check=True,
                       capture_output=True)
        key.write_text(key.read_text() + other.read_text())
    else:
        # A certificate block before the key is skipped.
        key.write_text(cert.read_text() + key.read_text())
    return cert, key


def tls_line(cert, key):
    return f'tls_cert = "{cert}"\ntls_key = "{key}"'


def test_tls_with_http2_and_http11(bin_dir, tmp_path):
    cert, key = make_cert(tmp_path)
    h = Hub(bin_dir, tmp_path, tls_line(cert, key))
    try:
        assert h.addr, h.output()
        assert "ingress listener (HTTPS)" in h.output()
        line, status, _, body = curl("-k", "--http2", f"https://{h.addr}/healthz")
        assert line.startswith("HTTP/2") and status == 200 and body == b'{"status":"ok"}\n'
        line, status, _, _ = curl("-k", "--http1.1", f"https://{h.addr}/healthz")
        assert line.startswith("HTTP/1.1") and status == 200
        with httpx.Client(http2=True, verify=False) as client:
            r = client.get(f"https://{h.addr}/nope")
            assert r.http_version == "HTTP/2" and r.status_code == 501 and r.text == "not implemented\n"
        # A client whose ALPN shares nothing with the listener is refused.
        out = subprocess.run(["openssl", "s_client", "-connect", h.addr, "-alpn", "spdy/3"],
                             input=b"", capture_output=True, timeout=20)
        assert b"no_application_protocol" in out.stdout + out.stderr or out.returncode != 0
        _, status, _, _ = curl("-k", f"https://{h.addr}/healthz")
        assert status == 200
    finally:
        h.stop()


def test_tls_key_file_with_two_keys_fails_start(bin_dir, tmp_path):
    cert, key = make_cert(tmp_path, extra_key_block=True)
    h = Hub(bin_dir, tmp_path, tls_line(cert, key))
    h.proc.wait(timeout=30)
    out = h.output()
    assert h.proc.returncode != 0
    assert "load TLS materials" in out and "private key format not supported" in out
    assert f"load cert={cert} key={key}" in out


def test_half_configured_tls_serves_plain_http(bin_dir, tmp_path):
    cert, _ = make_cert(tmp_path)
    h = Hub(bin_dir, tmp_path, f'tls_cert = "{cert}"')
    try:
        assert h.addr, h.output()
        assert "ingress listener (HTTP \u2014 no TLS)" in h.output()
    finally:
        h.stop()


def test_sigterm_stops_the_hub(hub):
    hub.proc.terminate()
    assert hub.proc.wait(timeout=30) == 0
