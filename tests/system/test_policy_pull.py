"""Remote policy pull against a local bundle server: the first pull, the
pull loop, fail-closed after the staleness threshold and its release, and
sources that fail, hang or serve garbage."""
import http.server
import os
import socket
import subprocess
import threading
import time

import pytest

from conftest import HUB, write_hub_config

BUNDLE = b'[principals."key:a"]\nconnectors = ["search"]\n'
PATH = "/bundles/policy.toml?v=1"


def run(args):
    return subprocess.run([str(HUB), *args], stdin=subprocess.DEVNULL, capture_output=True, timeout=60)


class BundleServer:
    """Serves `routes` (path -> (status, body)); `hang` makes every request
    wait without an answer until the server stops."""

    def __init__(self):
        self.routes = {}
        self.hang = False
        self.stopping = threading.Event()
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if owner.hang:
                    owner.stopping.wait()
                    return
                status, body = owner.routes.get(self.path, (404, b"no such bundle"))
                self.send_response(status)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server.server_address[1]}{PATH}"

    def stop(self):
        self.stopping.set()
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def server():
    s = BundleServer()
    yield s
    s.stop()


@pytest.fixture
def signer(tmp_path):
    seed = tmp_path / "seed.key"
    done = run(["policy", "keygen", "--out", str(seed)])
    assert done.returncode == 0

    def sign(content: bytes) -> bytes:
        bundle = tmp_path / "bundle.toml"
        bundle.write_bytes(content)
        assert run(["policy", "sign", "--bundle", str(bundle), "--key", str(seed)]).returncode == 0
        return (tmp_path / "bundle.toml.sig").read_bytes()

    sign.pubkey = done.stdout.decode().strip()
    return sign


def config_for(tmp_path, pubkey, url, interval=1, staleness=86400):
    config = write_hub_config(tmp_path)
    (tmp_path / "policy.toml").write_bytes(b"")
    (tmp_path / "policy.toml.sig").write_bytes(b"")  # replaced below
    text = config.read_text().replace("[policy]\n", (
        f'[policy]\nsigning_key_pubkey = "{pubkey}"\nremote_url = "{url}"\n'
        f"pull_interval_seconds = {interval}\nstaleness_threshold_seconds = {staleness}\n"))
    config.write_text(text)
    return config


def sign_file_policy(tmp_path, signer):
    (tmp_path / "policy.toml.sig").write_bytes(signer(b""))


def messages_from(hub, start=0):
    return [e for e in hub.events()[start:]]


def wait_for(hub, message, after=0, timeout=60.0):
    """The index of the first event with `message` at or after index `after`."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        events = hub.events()
        for i in range(after, len(events)):
            if events[i]["fields"].get("message") == message:
                return i, events[i]
        if hub.proc.poll() is not None:
            hub.finish()
            pytest.fail(f"hub exited before {message!r}: {hub.stderr.decode(errors='replace')}")
        time.sleep(0.05)  # polling interval, not synchronisation
    pytest.fail(f"no {message!r} within {timeout} s")


def test_pull_applies_fails_closed_and_recovers(hub_factory, tmp_path, server, signer):
    server.routes[PATH] = (200, BUNDLE)
    server.routes[PATH + ".sig"] = (200, signer(BUNDLE))
    config = config_for(tmp_path, signer.pubkey, server.url, interval=1, staleness=2)
    sign_file_policy(tmp_path, signer)
    hub = hub_factory(config)
    i, applied = wait_for(hub, "policy bundle pulled and applied")
    assert applied["fields"]["url"] == server.url
    wait_for(hub, "zelm-hub starting", after=i)
    i, _ = wait_for(hub, "policy bundle pulled and applied", after=i + 1)  # the loop pulls too

    server.routes[PATH] = (500, b"broken")
    i, failed = wait_for(hub, "policy pull failed", after=i + 1)
    assert failed["level"] == "WARN"
    assert failed["fields"]["error"] == "policy bundle status: HTTP status 500"
    i, closed = wait_for(hub, "policy stale beyond threshold; entering fail-closed mode", after=i)
    assert closed["level"] == "ERROR"
    assert closed["fields"]["staleness_s"] >= 2
    # Two more failed pulls: the switch is not logged again.
    j, _ = wait_for(hub, "policy pull failed", after=i + 1)
    j, _ = wait_for(hub, "policy pull failed", after=j + 1)
    switches = [e for e in hub.events() if e["fields"]["message"].startswith("policy stale beyond threshold")]
    assert len(switches) == 1

    server.routes[PATH] = (200, BUNDLE)
    wait_for(hub, "policy bundle pulled and applied", after=j + 1)
    hub.signal()
    assert hub.finish() == 0


@pytest.mark.parametrize("setup,error", [
    ("status", "policy bundle status: HTTP status 500"),
    ("no-signature", "policy signature status: HTTP status 404"),
    ("other-key", "policy signature verify: Ed25519 signature does not verify"),
    ("long-signature", "signature must be 64 bytes"),
    ("garbage", "parse policy bundle: "),
    ("huge", "read policy bundle body: "),
    ("hang", "fetch policy bundle: "),
])
def test_failed_first_pull_keeps_the_file_policy(hub_factory, tmp_path, server, signer, setup, error):
    if setup == "status":
        server.routes[PATH] = (500, b"")
    elif setup == "no-signature":
        server.routes[PATH] = (200, BUNDLE)
    elif setup == "other-key":
        server.routes[PATH] = (200, BUNDLE)
        server.routes[PATH + ".sig"] = (200, signer(BUNDLE + b"#"))
    elif setup == "long-signature":
        server.routes[PATH] = (200, BUNDLE)
        server.routes[PATH + ".sig"] = (200, signer(BUNDLE) + b"\n")
    elif setup == "garbage":
        server.routes[PATH] = (200, b"\x00garbage [[")
        server.routes[PATH + ".sig"] = (200, signer(b"\x00garbage [["))
    elif setup == "huge":
        server.routes[PATH] = (200, b"#" * (17 << 20))
    elif setup == "hang":
        server.hang = True
    config = config_for(tmp_path, signer.pubkey, server.url, interval=1)
    sign_file_policy(tmp_path, signer)
    hub = hub_factory(config)
    i, warned = wait_for(hub, "initial policy pull failed; serving file-bootstrap policy until next interval")
    assert warned["level"] == "WARN" and warned["target"] == "zelm_hub"
    assert warned["fields"]["url"] == server.url
    assert warned["fields"]["error"].startswith(error), warned["fields"]["error"]
    wait_for(hub, "zelm-hub starting", after=i)
    wait_for(hub, "policy pull failed", after=i)  # the loop keeps trying
    hub.signal()
    assert hub.finish() == 0, hub.stderr.decode(errors="replace")[-3000:]
