"""The admin listener against the real zelm-hub: its loopback address, the
gate on every route (credential, ban, grant) with its audit records, the
views and changes, and the main listener's administrative twins behind
their grants. Keys are made with `zelm-hub keys` before the hub starts (the
embedded keystore is locked while it runs); the policy file grants them."""
import json
import pathlib
import socket
import subprocess

import httpx
import pytest

from conftest import HUB, HubProcess, write_hub_config

POLICY = """\
[principals."key:ops"]
connectors = ["admin:read", "admin:write"]
[principals."key:reader"]
connectors = ["admin:read"]
[principals."key:writer"]
connectors = ["admin:write"]
[principals."key:app"]
connectors = ["openai"]
"""
PRINCIPALS = ("ops", "reader", "writer", "app")
TEXT = "text/plain; charset=utf-8"
READ_FORBIDDEN = b'{"error":"forbidden","message":"principal not authorized for admin:read"}'
WRITE_FORBIDDEN = b'{"error":"forbidden","message":"principal not authorized for admin:write"}'


def make_key(keystore: pathlib.Path, principal: str) -> str:
    done = subprocess.run([str(HUB), "keys", "--keystore", str(keystore), "create", "--principal", principal],
                          capture_output=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout.decode().strip()


class AdminHub:
    def __init__(self, directory: pathlib.Path, admin_bind="127.0.0.1:0", extra=""):
        config = write_hub_config(directory, extra)
        text = config.read_text().replace('bind = "127.0.0.1:0"\n', f'bind = "127.0.0.1:0"\nadmin_bind = "{admin_bind}"\n', 1)
        config.write_text(text)
        (directory / "policy.toml").write_text(POLICY)
        keystore = directory / "data" / "keystore.redb"
        self.keys = {p: make_key(keystore, p) for p in PRINCIPALS}
        self.dir = directory
        self.proc = HubProcess(config, directory / "logs" / "hub.log")
        up = self.proc.wait_for_log("admin listener up")
        self.admin_addr = up["fields"]["addr"]
        self.bind = up["fields"]["bind"]
        bound = self.proc.wait_for_log("ingress listener bound")
        self.main_addr = bound["fields"]["addr"]
        self.admin = httpx.Client(base_url=f"http://{self.admin_addr}", timeout=30)
        self.main = httpx.Client(base_url=f"http://{self.main_addr}", timeout=30)

    def auth(self, who):
        return {"authorization": f"Bearer {self.keys[who]}"}

    def metric(self, name):
        body = self.admin.get("/metrics", headers=self.auth("reader")).text
        for line in body.splitlines():
            if line.startswith(name + " "):
                return float(line.split()[1])
        return None

    def stop(self):
        self.proc.signal()
        assert self.proc.finish() == 0, self.proc.stderr


def raw_get(addr: str, path: str, header_lines: bytes) -> tuple:
    """One HTTP/1.1 GET with header lines exactly as given (clients trim
    what a hostile one would not); answers (status, body)."""
    host, port = addr.rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=30) as s:
        s.sendall(b"GET " + path.encode() + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + header_lines + b"\r\n")
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    return int(head.split()[1]), body


@pytest.fixture(scope="module")
def hub(tmp_path_factory):
    h = AdminHub(tmp_path_factory.mktemp("admin"))
    yield h
    h.proc.kill()


def test_listener_reports_its_bound_address(hub):
    assert hub.bind == "127.0.0.1:0"
    assert hub.admin_addr.startswith("127.0.0.1:") and hub.admin_addr != hub.bind


@pytest.mark.parametrize("headers,status,body,why", [
    ({}, 401, b"unauthorized\n", "no credential"),
    ({"authorization": "Bearer not-a-key"}, 401, b"unauthorized\n", "unknown key"),
    ("lowercase", 401, b"unauthorized\n", "lower-case scheme"),
    ("x-api-key", 401, b"unauthorized\n", "a key only in x-api-key"),
    ("app", 403, READ_FORBIDDEN, "authenticated without the grant"),
    ("writer", 403, READ_FORBIDDEN, "admin:write does not imply admin:read"),
])
def test_gate_refusals_on_a_read_route(hub, headers, status, body, why):
    if headers == "lowercase":
        headers = {"authorization": f"bearer {hub.keys['ops']}"}
    elif headers == "x-api-key":
        headers = {"x-api-key": hub.keys["ops"]}
    elif isinstance(headers, str):
        headers = hub.auth(headers)
    r = hub.admin.get("/admin/config", headers=headers)
    assert (r.status_code, r.content) == (status, body), why
    assert r.headers["content-type"] == TEXT


def test_gate_refuses_a_bare_scheme_and_bad_bytes(hub):
    assert raw_get(hub.admin_addr, "/admin/config", b"Authorization: Bearer \r\n") == (401, b"unauthorized\n")
    line = b"Authorization: Bearer " + hub.keys["ops"].encode() + b"\x80\r\n"
    assert raw_get(hub.admin_addr, "/admin/config", line) == (401, b"unauthorized\n")


def test_gate_refuses_a_change_without_admin_write(hub):
    r = hub.admin.post("/admin/cache/clear", headers=hub.auth("reader"), content=b"")
    assert (r.status_code, r.content) == (403, WRITE_FORBIDDEN)
    assert r.headers["content-type"] == TEXT


def test_unlisted_path_and_method(hub):
    missing = hub.admin.get("/admin/nothing")
    assert missing.status_code == 404
    wrong = hub.admin.put("/admin/keys", headers=hub.auth("ops"))
    assert wrong.status_code == 405
    assert "POST" in wrong.headers["allow"]


def test_loopback_alias_starts_the_listener(tmp_path):
    h = AdminHub(tmp_path, admin_bind="127.0.0.2:0")
    try:
        assert h.admin_addr.startswith("127.0.0.2:")
        assert h.admin.get("/admin/config").status_code == 401
    finally:
        h.stop()
    # After the stop no new connection is accepted.
    with pytest.raises(httpx.TransportError):
        h.admin.get("/admin/config")
