"""The main listener against real clients: curl (HTTP/1.1, h2c, TLS with
HTTP/2), httpx over HTTP/2, and raw sockets for malformed input."""
import gzip
import os
import pathlib
import re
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
    """`tls` goes into the [server] section, `extra` (whole sections) after
    the configuration, `bind` replaces the listener address, `policy` (a
    text) is added to the fixture's policy."""

    def __init__(self, bin_dir, tmp_path, tls="", extra="", env=None, bind="127.0.0.1:0", policy=""):
        for d in ("data", "connectors", "plugins"):
            (tmp_path / d).mkdir(exist_ok=True)
        (tmp_path / "policy.toml").write_text((FIXTURES / "policy.toml").read_text() + policy)
        text = (FIXTURES / "hub.toml.in").read_text().replace("@DIR@", str(tmp_path)).replace("@TLS@", tls)
        text = text.replace('bind = "127.0.0.1:0"', f'bind = "{bind}"') + extra
        self.config = tmp_path / "hub.toml"
        self.config.write_text(text)
        self.log = tmp_path / "stdout.log"
        self.err = tmp_path / "stderr.log"
        self.proc = subprocess.Popen([str(bin_dir / "zelm-hub"), "--config", str(self.config)],
                                     stdout=open(self.log, "w"), stderr=open(self.err, "w"),
                                     env={**os.environ, **(env or {})})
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
    ("POST", "/v1/infer/c1", 401, b"unauthorized\n"),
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
    assert status == 401, body
    bomb = gzip.compress(b"\0" * 5_000_000)
    _, status, headers, body = curl("-X", "POST", "-H", "Content-Encoding: gzip", "--data-binary", "@-", url, data=bomb)
    assert status == 413 and body == b"decompressed request body exceeds the inflate guard\n"
    assert "content-type" not in headers
    warning = re.search(r"WARN zelm_hub::ingress: request inflate aborted mid-stream by bomb guard (.*)", hub.output())
    assert warning, hub.output()
    assert warning.group(1).startswith(f'path="/v1/infer/c1" coding="gzip" wire_bytes={len(bomb)} raw_bytes=')
    assert warning.group(1).endswith('cap="ratio"')
    _, status, headers, body = curl("-X", "POST", "-H", "Content-Encoding: compress", "--data-binary", "x", url)
    assert status == 415 and headers["accept-encoding"] == "zstd,gzip,deflate,br" and body == b""
    assert "content-type" not in headers
    _, status, headers, body = curl("-X", "POST", "-H", "Content-Encoding: gzip", "-H", "Content-Encoding: gzip",
                                    "--data-binary", "x", url)
    assert status == 415 and body == b"multiple content codings are not supported\n"
    assert headers["accept-encoding"] == "gzip, zstd, br, deflate" and "content-type" not in headers
    _, status, headers, body = curl("-X", "POST", "-H", "Content-Encoding: gzip", "--data-binary", "not gzip", url)
    assert status == 400 and body.startswith(b"Failed to buffer the request body: ")
    assert headers["content-type"] == "text/plain; charset=utf-8"
    # No body, nothing to decode: the route answers as usual.
    _, status, _, body = curl("-H", "Content-Encoding: gzip", f"http://{hub.addr}/healthz")
    assert status == 200 and body == b'{"status":"ok"}\n'


def test_negotiation_drops_zero_weight_elements(hub):
    # Selection reads the last gzip element (1.5 counts as 1); the final
    # negotiation ignores that malformed one, drops the zero-weight one, and
    # the plain "gzip" still names the coding.
    _, status, headers, body = curl("-H", "Accept-Encoding: gzip, gzip;q=0, gzip;q=1.5",
                                    f"http://{hub.addr}/healthz")
    assert status == 200 and headers.get("content-encoding") == "gzip"
    assert gzip.decompress(body) == b'{"status":"ok"}\n'
    _, _, headers, _ = curl("-H", "Accept-Encoding: gzip;q=0.5, identity", f"http://{hub.addr}/healthz")
    assert "content-encoding" not in headers and headers["vary"] == "accept-encoding"


def test_body_limit(hub):
    url = f"http://{hub.addr}/v1/infer/c1"
    _, status, _, body = curl("-X", "POST", "--data-binary", "@-", url, data=b"x" * 100_001)
    assert status == 413 and body == b"Failed to buffer the request body: length limit exceeded"
    _, status, _, _ = curl("-X", "POST", "--data-binary", "@-", url, data=b"x" * 100_000)
    assert status == 401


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
        assert 'zelm_hub::ingress: ingress listener (HTTPS) bind="127.0.0.1:0" max_body_bytes=100000' in h.output()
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


@pytest.mark.parametrize("label", ["RSA PRIVATE KEY", "EC PRIVATE KEY"])
def test_tls_key_whose_label_does_not_match_its_body_fails_start(bin_dir, tmp_path, label):
    cert, key = make_cert(tmp_path, key_kind="rsa")
    pkcs8 = key.read_text()
    assert "-----BEGIN PRIVATE KEY-----" in pkcs8
    key.write_text(pkcs8.replace("PRIVATE KEY-----", f"{label}-----"))
    h = Hub(bin_dir, tmp_path, tls_line(cert, key))
    h.proc.wait(timeout=30)
    assert h.proc.returncode != 0
    assert "unknown or invalid key format" in h.output()


def test_traditional_rsa_key_serves(bin_dir, tmp_path):
    cert, key = make_cert(tmp_path, key_kind="rsa")
    subprocess.run(["openssl", "rsa", "-in", str(key), "-traditional", "-out", str(key)], check=True,
                   capture_output=True)
    assert "-----BEGIN RSA PRIVATE KEY-----" in key.read_text()
    h = Hub(bin_dir, tmp_path, tls_line(cert, key))
    try:
        assert h.addr, h.output()
        _, status, _, _ = curl("-k", f"https://{h.addr}/healthz")
        assert status == 200
    finally:
        h.stop()


def test_half_configured_tls_serves_plain_http(bin_dir, tmp_path):
    cert, _ = make_cert(tmp_path)
    h = Hub(bin_dir, tmp_path, f'tls_cert = "{cert}"')
    try:
        assert h.addr, h.output()
        assert "ingress listener (HTTP \u2014 no TLS)" in h.output()
        # The fixture policy grants connectors this test deployment lacks;
        # that warning is the grant check's, not the listener's.
        warnings = [line for line in h.output().splitlines()
                    if " WARN " in line and "policy grants name connectors" not in line]
        assert warnings == [], "no warning about the half-configured pair"
        assert ('zelm_hub::ingress: ingress listener (HTTP \u2014 no TLS) bind="127.0.0.1:0" max_body_bytes=100000'
                in h.output())
    finally:
        h.stop()


def test_sigterm_stops_the_hub(hub):
    hub.proc.terminate()
    assert hub.proc.wait(timeout=30) == 0


def provisioning(secret):
    return f'\n[provisioning]\nsecret = "{secret}"\ntoken_file = "tok"\nprincipal = "demo"\n'


@pytest.mark.parametrize("secret,env,message", [
    ("$ZELM_TEST_UNSET_SECRET", {},
     "provisioning.secret references $ZELM_TEST_UNSET_SECRET but it's not set; "
     "/v1/getQuorAuthTmpForDemo will NOT be registered"),
    ("   ", {}, "provisioning.secret resolved empty; refusing to register an unguarded token endpoint"),
    ("$ZELM_TEST_BLANK_SECRET", {"ZELM_TEST_BLANK_SECRET": " \t "},
     "provisioning.secret resolved empty; refusing to register an unguarded token endpoint"),
])
def test_provisioning_without_a_usable_secret_leaves_the_route_out(bin_dir, tmp_path, secret, env, message):
    env = {**env}
    os.environ.pop("ZELM_TEST_UNSET_SECRET", None)
    h = Hub(bin_dir, tmp_path, extra=provisioning(secret), env=env)
    try:
        assert h.addr, h.output()
        assert message in h.output()
        assert "provisioning endpoint /v1/getQuorAuthTmpForDemo registered" not in h.output()
        _, status, _, body = curl(f"http://{h.addr}/v1/getQuorAuthTmpForDemo")
        assert status == 501 and body == b"not implemented\n"
    finally:
        h.stop()


def test_provisioning_with_a_secret_registers_the_route(bin_dir, tmp_path):
    h = Hub(bin_dir, tmp_path, extra=provisioning("$ZELM_TEST_SECRET"), env={"ZELM_TEST_SECRET": " s3cret "})
    try:
        assert h.addr, h.output()
        assert "provisioning endpoint /v1/getQuorAuthTmpForDemo registered" in h.output()
        assert "provisioning.secret" not in h.output()
    finally:
        h.stop()


@pytest.fixture
def taken_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen(1)
        yield s.getsockname()[1]


def test_plain_bind_in_use_fails_the_start(bin_dir, tmp_path, taken_port):
    h = Hub(bin_dir, tmp_path, bind=f"127.0.0.1:{taken_port}", extra=provisioning("s"))
    assert h.proc.wait(timeout=30) != 0
    out = h.output()
    assert "bind HTTP listener" in out and "ingress listener exited with error" not in out, out
    assert f"127.0.0.1:{taken_port}: Address already in use" in out, "the report names the address"
    assert "ingress listener (HTTP \u2014 no TLS)" in out
    # Plain HTTP binds before the route table is built.
    assert "provisioning endpoint /v1/getQuorAuthTmpForDemo registered" not in out, out


def test_tls_bind_in_use_fails_the_start(bin_dir, tmp_path, taken_port):
    cert, key = make_cert(tmp_path)
    h = Hub(bin_dir, tmp_path, tls_line(cert, key), bind=f"127.0.0.1:{taken_port}")
    assert h.proc.wait(timeout=30) != 0
    out = h.output()
    assert "ingress listener exited with error" in out and "bind HTTP listener" not in out, out
    assert f"127.0.0.1:{taken_port}: Address already in use" in out, "the report names the address"


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=cwd)


def test_tls_serves_the_whole_chain_in_file_order(bin_dir, tmp_path):
    d = tmp_path / "pki"
    d.mkdir()
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", "root.key", "-out", "root.pem", "-days", "2", "-subj", "/CN=test root",
            "-addext", "basicConstraints=critical,CA:TRUE", cwd=d)
    openssl("req", *ec, "-keyout", "mid.key", "-out", "mid.csr", "-subj", "/CN=test intermediate", cwd=d)
    (d / "ca.ext").write_text("basicConstraints=critical,CA:TRUE\n")
    openssl("x509", "-req", "-in", "mid.csr", "-CA", "root.pem", "-CAkey", "root.key", "-CAcreateserial",
            "-out", "mid.pem", "-days", "2", "-extfile", "ca.ext", cwd=d)
    openssl("req", *ec, "-keyout", "leaf.key", "-out", "leaf.csr", "-subj", "/CN=localhost", cwd=d)
    openssl("x509", "-req", "-in", "leaf.csr", "-CA", "mid.pem", "-CAkey", "mid.key", "-CAcreateserial",
            "-out", "leaf.pem", "-days", "2", cwd=d)
    chain = d / "chain.pem"
    chain.write_text("".join((d / n).read_text() for n in ("leaf.pem", "mid.pem", "root.pem")))
    h = Hub(bin_dir, tmp_path, tls_line(chain, d / "leaf.key"))
    try:
        assert h.addr, h.output()
        out = subprocess.run(["openssl", "s_client", "-connect", h.addr, "-showcerts"], input=b"",
                             capture_output=True, timeout=20).stdout.decode(errors="replace")
        subjects = re.findall(r"^ *(\d) s:.*?CN ?= ?([^,\n]+)", out, re.M)
        assert subjects == [("0", "localhost"), ("1", "test intermediate"), ("2", "test root")], out
    finally:
        h.stop()


def test_tls_key_file_without_a_key_or_with_a_broken_key_fails_start(bin_dir, tmp_path):
    cert, key = make_cert(tmp_path)
    for name, text, cause in (
            ("nokey.pem", cert.read_text(), "private key format not supported"),
            ("broken.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
             "unknown or invalid key format")):
        bad = tmp_path / name
        bad.write_text(text)
        run_dir = tmp_path / name.replace(".", "_")
        run_dir.mkdir()
        h = Hub(bin_dir, run_dir, tls_line(cert, bad))
        assert h.proc.wait(timeout=30) != 0
        out = h.output()
        assert "load TLS materials" in out and f"load cert={cert} key={bad}" in out and cause in out, out


def test_tls_unreadable_key_file_names_the_path(bin_dir, tmp_path):
    cert, _ = make_cert(tmp_path)
    missing = tmp_path / "missing.pem"
    h = Hub(bin_dir, tmp_path, tls_line(cert, missing))
    assert h.proc.wait(timeout=30) != 0
    out = h.output()
    assert "load TLS materials" in out and f"load cert={cert} key={missing}" in out
    assert f"read {missing}" in out and "No such file or directory" in out, out
